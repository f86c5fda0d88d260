#pragma once
// Hands the workers' commands to helmd, one at a time: helmd runs its
// commands one after the other anyway, and a gateway that queued them would
// send a command whose client had long been told it timed out.

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "common/database/variant.h"

namespace vorn {

class CommandForwarder {
public:
    static constexpr std::chrono::milliseconds kReplyTimeout{65000};

    // Sends one request to helmd's "command" and waits at most `timeout` for
    // the reply: the reply, or nothing with the reason in `error`.
    using Transport =
        std::function<std::optional<Variant>(const Variant& request, std::chrono::milliseconds timeout, std::string& error)>;

    explicit CommandForwarder(Transport transport, std::chrono::milliseconds timeout = kReplyTimeout)
        : transport_(std::move(transport)), timeout_(timeout) {}

    // Waits for the commands of the other workers, then sends this one on the
    // calling thread. Its call ends when the client's wait ends: a command is
    // never sent, nor left waiting to be sent, after its client was answered.
    // No reply: {"return_code": DBUS_GET_RESPONSE, "return_message": the
    // request's log text and the reason}.
    Variant Forward(const Variant& request);

private:
    Transport transport_;
    std::chrono::milliseconds timeout_;
    std::mutex inFlight_;  // held from sending a command until its reply or time-out
};

}  // namespace vorn
