#pragma once
// The agent's one way to the control daemon: sends a command map to helmd's
// "command" method and waits for the reply map. One command of the process
// is outstanding at a time; callers wait their turn.

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "common/database/variant.h"
#include "common/errors.h"

namespace vorn {

// The error triple of a command helmd refused as not logged in (LOGIN): the
// session is unknown to it, or its user lacks the right. Caught as any other
// triple; told apart where the session is checked.
struct SessionRefusal : TripleException {
    using TripleException::TripleException;
};

// Carries one request to helmd and waits at most `timeout` for its reply.
// None when no reply came (time-out, bus failure), with the reason in `error`.
using CommandTransport =
    std::function<std::optional<Variant>(const Variant& request, std::chrono::milliseconds timeout, std::string& error)>;

class DBusSafeConnection {
public:
    static constexpr std::chrono::milliseconds kReplyTimeout{65000};

    explicit DBusSafeConnection(CommandTransport transport, std::chrono::milliseconds timeout = kReplyTimeout);
    DBusSafeConnection(const DBusSafeConnection&) = delete;
    DBusSafeConnection& operator=(const DBusSafeConnection&) = delete;

    // The reply map, or {"return_code": DBUS_GET_RESPONSE, "return_message":
    // the request's log text and the reason} when none came in time. A
    // request given up on is never sent later. Never throws for a missing
    // or failing reply. A request with a text holding a NUL byte is not sent:
    // {"return_code": ARGUMENT, "return_message": its key}.
    Variant Request(const Variant& request);

    // Send {"act", "session"}, or a prepared request map, and return the reply
    // of a successful command (bit 0x10000 in "return_code"). A reply without
    // a usable code throws FindException ("return_code No result code."); a
    // refusal throws the error triple {@Snmp, helmd's message, ": bad result"},
    // with the request's secrets blanked out of the message (a SessionRefusal
    // for the code LOGIN).
    MapVariant sendDBusMessage(const std::string& act, const std::string& session);
    MapVariant sendDBusMessage(const MapVariant& request);

private:
    MapVariant Checked(const MapVariant& request, const std::string& where);

    std::mutex requestMutex_;
    CommandTransport transport_;
    std::chrono::milliseconds timeout_;
};

// `text` with every value of a secret key of `request` ("session" and the
// "..._password" keys) replaced by "*****".
std::string RedactSecrets(std::string text, const Variant& request);

}  // namespace vorn
