#pragma once
// Test helpers for a daemon's liveness on the test's bus: a watch that
// records when each heartbeat of one program arrives, and a peer that owns a
// bus name but never answers (calls to it wait for their time-out).

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "common/constants.h"
#include "common/dbus/bus_connection.h"
#include "common/dbus/dbus_wire.h"
#include "common/testing/signal_listener.h"
#include "common/testing/wait.h"

class HeartbeatWatch {
public:
    using Clock = std::chrono::steady_clock;

    explicit HeartbeatWatch(std::string program) : body_(MapVariant{{kModuleName, std::move(program)}}) {}

    // The longest silence between `from` and `to`, both ends counting as beats.
    Clock::duration LongestGap(Clock::time_point from, Clock::time_point to) const {
        std::lock_guard<std::mutex> lock(mutex_);
        Clock::duration gap{0};
        Clock::time_point previous = from;
        for (const auto beat : beats_) {
            if (beat < from || beat > to) continue;
            gap = std::max(gap, beat - previous);
            previous = beat;
        }
        return std::max(gap, to - previous);
    }
    int CountBetween(Clock::time_point from, Clock::time_point to) const {
        std::lock_guard<std::mutex> lock(mutex_);
        return static_cast<int>(
            std::count_if(beats_.begin(), beats_.end(), [&](auto beat) { return beat >= from && beat <= to; }));
    }
    // Waits until `count` beats came after `from`. A loop that keeps going
    // gives them however busy the machine is; a held one gives none.
    bool WaitForBeats(int count, Clock::time_point from) const {
        return WaitUntil([&] { return CountBetween(from, Clock::now()) >= count; });
    }
    // Whether the beats in [from, to] are no more than a loop gives that waits
    // a second for messages between them: one a second, one more at either
    // end. A busy machine only makes them fewer.
    bool NoFasterThanOnceASecond(Clock::time_point from, Clock::time_point to) const {
        return CountBetween(from, to) <= std::chrono::duration_cast<std::chrono::seconds>(to - from).count() + 2;
    }

private:
    void Seen(ReplyMessage& message) {
        if (!message.IsSignal(kWatchdogInterface, kModuleAliveMember) || ReadVariant(message) != body_) return;
        std::lock_guard<std::mutex> lock(mutex_);
        beats_.push_back(Clock::now());
    }

    const Variant body_;
    mutable std::mutex mutex_;
    std::vector<Clock::time_point> beats_;
    SignalListener listener_{{kWatchdogInterface}, [this](ReplyMessage& message) { Seen(message); }};
};

class SilentPeer {
public:
    explicit SilentPeer(std::string busName) : name_(std::move(busName)) { owned_ = bus_.RequestName(name_) == 0; }
    const std::string& Name() const { return name_; }
    bool Owned() const { return owned_; }

    // Waits until a call to it came (read, never answered); false when none
    // came within `limit`.
    bool WaitForCall(std::chrono::milliseconds limit = kEventMargin) {
        return WaitUntil(
            [&] {
                bus_.Wait(0);
                for (ReplyMessage message = bus_.PopMessage(); message.IsValid(); message = bus_.PopMessage()) {
                    if (dbus_message_get_type(message.Raw()) == DBUS_MESSAGE_TYPE_METHOD_CALL) called_ = true;
                }
                return called_;
            },
            limit);
    }

private:
    std::string name_;
    BusConnection bus_;
    bool owned_ = false;
    bool called_ = false;
};
