#pragma once
// Helpers of the device, key and defaults tests: a listener for the signals
// helmd broadcasts, a writer of key events into the stand-in key device, the
// stand-in daemons' call log and the stand-in tools' call log.

#include <fcntl.h>
#include <linux/input.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "common/constants.h"
#include "common/dbus/bus_connection.h"
#include "common/dbus/dbus_wire.h"
#include "common/devices/key_reader.h"
#include "common/errors.h"
#include "common/paths.h"
#include "common/testing/wait.h"
#include "common/unique_fd.h"

namespace helmd_test {

// Collects the signals on the signal interface, in arrival order.
class SignalWatch {
public:
    SignalWatch() {
        bus_.Connect();
        bus_.AddMatch(kSignalInterface);
    }

    // Takes the first signal of `member` that arrived, waiting for it at most
    // `limit` (a short one says it must not come); the signals before it stay.
    std::optional<Variant> Take(const std::string& member, std::chrono::milliseconds limit = kEventMargin) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        do {
            Drain(20);
            for (auto it = signals_.begin(); it != signals_.end(); ++it) {
                if (it->first != member) continue;
                Variant body = std::move(it->second);
                signals_.erase(it);
                return body;
            }
        } while (std::chrono::steady_clock::now() < deadline);
        return std::nullopt;
    }

    // The members received within `settle` from now (and before), in order.
    std::vector<std::string> Members(std::chrono::milliseconds settle) {
        const auto deadline = std::chrono::steady_clock::now() + settle;
        do {
            Drain(20);
        } while (std::chrono::steady_clock::now() < deadline);
        std::vector<std::string> members;
        for (const auto& signal : signals_) members.push_back(signal.first);
        return members;
    }

    void Clear() {
        Drain(0);
        signals_.clear();
    }

    // Also plays the daemon `busName`: each call to it is answered
    // {"return_code": OK} and kept among the signals as "call <member>".
    // What one daemon sends arrives in the order it sent it, so the list
    // tells which of its steps came first.
    bool Answer(const std::string& busName) { return bus_.RequestName(busName) == 0; }
    static std::string CallOf(const std::string& member) { return "call " + member; }

    // The first of `members` to arrive, waiting for one at most `limit`; it
    // stays. Empty when none came.
    std::string FirstOf(const std::vector<std::string>& members, std::chrono::milliseconds limit = kEventMargin) {
        std::string first;
        WaitUntil(
            [&] {
                Drain(20);
                const auto found = std::find_if(signals_.begin(), signals_.end(), [&](const auto& signal) {
                    return std::find(members.begin(), members.end(), signal.first) != members.end();
                });
                if (found != signals_.end()) first = found->first;
                return !first.empty();
            },
            limit);
        return first;
    }
    // Whether `member` arrived, without waiting.
    bool Arrived(const std::string& member) {
        Drain(0);
        return std::any_of(signals_.begin(), signals_.end(),
                           [&](const auto& signal) { return signal.first == member; });
    }

private:
    void Drain(int waitMs) {
        bus_.Wait(waitMs);
        for (ReplyMessage message = bus_.PopMessage(); message.IsValid(); message = bus_.PopMessage()) {
            if (dbus_message_get_type(message.Raw()) == DBUS_MESSAGE_TYPE_METHOD_CALL) {
                signals_.emplace_back(CallOf(message.GetMember()), ReadVariant(message));
                BusMessage reply;
                if (reply.NewMethodReturn(message)) {
                    AppendVariant(MapVariant{{kReturnCode, static_cast<long long>(OK)}}, reply);
                    bus_.SendReply(reply);
                }
            } else if (message.GetInterface() == kSignalInterface) {
                signals_.emplace_back(message.GetMember(), ReadVariant(message));
            }
        }
    }

    BusConnection bus_;
    std::deque<std::pair<std::string, Variant>> signals_;
};

// The writing end of the stand-in key device, a FIFO: one host input_event
// record per key change. Open it only while helmd holds the reading end.
class KeyDevice {
public:
    KeyDevice() : fd_(::open(RootPath("/dev/input/event0").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) {}

    bool IsOpen() const { return fd_.IsOpen(); }
    bool Send(int code, int value) {
        input_event event{};
        event.type = EV_KEY;
        event.code = static_cast<decltype(event.code)>(code);
        event.value = value;
        return ::write(fd_.Get(), &event, sizeof event) == static_cast<ssize_t>(sizeof event);
    }

private:
    UniqueFd fd_;
};

inline std::string ReadFile(const std::string& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// The platform stand-ins' calls ("tool arguments" per line).
inline std::string ToolCalls() { return ReadFile(RootPath("/var/log/standin-calls.log")); }
// True when each of `lines` occurs as a whole line of `calls`, in this order.
inline bool CalledInOrder(const std::string& calls, const std::vector<std::string>& lines) {
    std::istringstream text(calls);
    std::string line;
    std::size_t next = 0;
    while (next < lines.size() && std::getline(text, line)) {
        if (line == lines[next]) ++next;
    }
    return next == lines.size();
}
inline void ClearToolCalls() { std::filesystem::remove(RootPath("/var/log/standin-calls.log")); }

// Makes a platform stand-in fail (exit status 1) until Restore().
inline void FailTool(const std::string& tool) {
    std::filesystem::create_directories(RootPath("/var/lib/standin/fail"));
    std::ofstream(RootPath("/var/lib/standin/fail/" + tool)) << "1\n";
}
inline void RestoreTool(const std::string& tool) { std::filesystem::remove(RootPath("/var/lib/standin/fail/" + tool)); }

// Where the stand-in daemons started by a test record their calls and find
// their canned replies; set before they start.
inline std::string StandinDirectory() { return RootPath("/var/lib/standin-daemons"); }
inline std::string StandinLogPath() { return StandinDirectory() + "/calls.log"; }
inline void PrepareStandinDaemons() {
    std::filesystem::create_directories(StandinDirectory());
    setenv("STANDIN_DAEMON_DIR", StandinDirectory().c_str(), 1);
    setenv("STANDIN_DAEMON_LOG", StandinLogPath().c_str(), 1);
}
inline std::string StandinCalls() { return ReadFile(StandinLogPath()); }
inline void ClearStandinCalls() { std::filesystem::remove(StandinLogPath()); }

}  // namespace helmd_test
