#pragma once
// Plays the daemons that send recording triggers to helmd and watches what
// helmd broadcasts on the signal interface.

#include <chrono>
#include <string>
#include <vector>

#include "common/testing/wait.h"
#include "control/tests/helmd_fixture.h"

namespace helmd_test {

// How a broadcast is compared in tests: the member, a blank and the body's log form.
inline std::string SignalText(const std::string& member, const Variant& body) {
    return member + " " + VariantToText(body);
}
inline std::string ChannelSignal(const std::string& member, long long channel) {
    return SignalText(member, MapVariant{{kRecordChannelId, channel}});
}

class SignalWatch {
public:
    // The channel whose audio detector serves as the end marker of Drain().
    static constexpr long long kMarkerChannel = 1;

    SignalWatch() {
        connection_.Connect();
        connection_.AddMatch(kSignalInterface);
    }

    void Emit(const std::string& interface, const std::string& member, const Variant& body) {
        BusMessage signal;
        ASSERT_TRUE(signal.NewSignal(kObjectPath, interface, member));
        AppendVariant(body, signal);
        ASSERT_EQ(connection_.SendSignal(signal), 0);
    }

    // Everything helmd broadcast since the last drain. helmd handles signals
    // in order, so a marker trigger sent now comes back after every
    // broadcast caused before it; nothing needs to wait for silence.
    std::vector<std::string> Drain() {
        Emit(kGstreamerInterface, kAcoustoStartMember, MapVariant{{kRecordChannelId, kMarkerChannel}});
        const std::string marker = ChannelSignal(kAcoustoStartMember, kMarkerChannel);
        std::vector<std::string> seen;
        const auto deadline = std::chrono::steady_clock::now() + kEventMargin;
        while (std::chrono::steady_clock::now() < deadline) {
            connection_.Wait(100);
            for (ReplyMessage m = connection_.PopMessage(); m.IsValid(); m = connection_.PopMessage()) {
                if (dbus_message_get_type(m.Raw()) != DBUS_MESSAGE_TYPE_SIGNAL || m.GetInterface() != kSignalInterface) {
                    continue;
                }
                const std::string text = SignalText(m.GetMember(), ReadVariant(m));
                if (text == marker) return seen;
                seen.push_back(text);
            }
        }
        ADD_FAILURE() << "the marker trigger did not come back";
        return seen;
    }

private:
    BusConnection connection_;
};

}  // namespace helmd_test
