/*
 * Judges another daemon's reply. RequireSuccess passes an invalid (empty) answer, or one whose
 * return code is OK, back unchanged. Any other answer raises a business error built from the
 * callee's own map, with its code and message filled in where they are missing. CalleeNotRunning
 * tells the bus's service-unknown reply apart from a callee's own failure.
 */
#include "control/callee_answer.h"

#include <dbus/dbus-protocol.h>

#include "common/constants.h"
#include "common/errors.h"

Variant RequireSuccess(const Variant& answer, const std::string& destination, const std::string& member,
                       const std::string& where) {
    if (!answer.valid()) return answer;
    const Variant code = GetFieldOr(kReturnCode, answer, Variant());
    if (code.is<long long>() && code.get<long long>() == OK) return answer;

    MapVariant details = answer.IsMap() ? answer.get<MapVariant>() : MapVariant{};
    // A code that is missing or not an integer is reported as UNKNOWN, while any integer code the
    // callee gave is kept.
    if (!code.is<long long>()) details[kReturnCode] = static_cast<long long>(UNKNOWN);
    const Variant message = GetFieldOr(kReturnMessage, answer, Variant());
    if (!message.is<std::string>() || message.get<std::string>().empty()) {
        // A missing or empty message becomes the destination and member joined by one space.
        details[kReturnMessage] = destination + " " + member;
    }
    ThrowError(SOURCE_BUSINESS, details, where);
}

bool CalleeNotRunning(const Variant& answer) {
    // Only the code used for bus method errors qualifies; the message must then also carry the
    // bus's service-unknown error name.
    if (GetFieldOr(kReturnCode, answer, Variant()) != Variant(static_cast<long long>(DBUS_GET_METHOD))) return false;
    const Variant message = GetFieldOr(kReturnMessage, answer, Variant());
    // The bus's own answer for a name nobody owns.
    return message.is<std::string>() &&
           message.get<std::string>().find(std::string("Name: ") + DBUS_ERROR_SERVICE_UNKNOWN + ".") != std::string::npos;
}
