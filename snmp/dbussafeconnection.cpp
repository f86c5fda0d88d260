/*
 * Sends command maps to helmd through the given transport, one at a time under a mutex, and turns
 * the outcome into a reply map. Request refuses texts holding a NUL byte and turns a missing
 * reply, or a std::exception from the transport, into a DBUS_GET_RESPONSE map. Checked, and both
 * sendDBusMessage overloads through it, return the map only when the reply flag is set in its
 * code. Otherwise they throw an error triple whose message has the request's secrets masked.
 */
#include "snmp/dbussafeconnection.h"

#include <limits>

#include "common/constants.h"
#include "common/dbus/dbus_wire.h"

namespace vorn {

namespace {

constexpr const char* kRedacted = "*****";

bool IsSecretKey(const std::string& key) {
    static const std::string kPasswordSuffix = "_password";
    // "session" and "admin_password" are secret keys. "password" alone is not, being shorter than
    // the nine-character suffix.
    return key == kSession || (key.size() >= kPasswordSuffix.size() &&
                               key.compare(key.size() - kPasswordSuffix.size(), std::string::npos, kPasswordSuffix) == 0);
}

}  // namespace

std::string RedactSecrets(std::string text, const Variant& request) {
    if (!request.is<MapVariant>()) return text;
    for (const auto& [key, value] : request.get<MapVariant>()) {
        // Empty values are skipped, because find matches an empty string at every position.
        if (!IsSecretKey(key) || !value.is<std::string>() || value.get<std::string>().empty()) continue;
        const std::string& secret = value.get<std::string>();
        // The search resumes 5 past the match, the mask's length, so the inserted mask is never
        // searched again.
        for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 5)) {
            text.replace(at, secret.size(), kRedacted);
        }
    }
    return text;
}

DBusSafeConnection::DBusSafeConnection(CommandTransport transport, std::chrono::milliseconds timeout)
    : transport_(std::move(transport)), timeout_(timeout) {}

Variant DBusSafeConnection::Request(const Variant& request) {
    // The bus would carry such a text cut at its NUL byte: refused as helmd
    // refuses a bad argument, and never sent.
    if (const auto key = KeyWithNulText(request)) return ErrorDetails(ARGUMENT, *key);
    // Held through the transport call, so a second caller may wait up to the whole timeout.
    std::lock_guard<std::mutex> turn(requestMutex_);
    std::string error;
    std::optional<Variant> reply;
    try {
        reply = transport_(request, timeout_, error);
    } catch (const ThrowType&) {
        throw;
    } catch (const std::exception& failure) {
        error = failure.what();
    }
    // The reason is appended directly after the request's text.
    if (!reply) return ErrorDetails(DBUS_GET_RESPONSE, VariantToText(request) + error);
    return std::move(*reply);
}

MapVariant DBusSafeConnection::Checked(const MapVariant& request, const std::string& where) {
    const Variant reply = Request(request);
    const long long code =
        GetInt64Field(kReturnCode, reply, 0, std::numeric_limits<long long>::max(), "No result code.");
    // Only a set reply flag counts as success; every other code is treated as a refusal.
    if ((code & kReplyFlag) != 0) return reply.get<MapVariant>();
    const std::string message = RedactSecrets(GetStringField(kReturnMessage, reply, where), request);
    if (code == LOGIN) throw SessionRefusal(SOURCE_SNMP, message, ": bad result");
    ThrowError(SOURCE_SNMP, message, ": bad result");
}

MapVariant DBusSafeConnection::sendDBusMessage(const std::string& act, const std::string& session) {
    return Checked(MapVariant{{kAct, act}, {kSession, session}}, WHERE);
}

MapVariant DBusSafeConnection::sendDBusMessage(const MapVariant& request) { return Checked(request, WHERE); }

}  // namespace vorn
