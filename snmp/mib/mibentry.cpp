/*
 * Turns the exception in flight inside a catch block into one log line or an SNMP write status.
 * Each function rethrows it with a bare throw and picks its branch by the exception's type, so
 * each must run while a catch block is active.
 */
#include "snmp/mib/mibentry.h"

#include <syslog.h>

#include <exception>
#include <stdexcept>

#include "common/errors.h"
#include "common/logging.h"

namespace vorn {

void LogMibFailure(const char* unknownText) noexcept {
    try {
        // The bare throw rethrows the exception being handled, so each catch below sees its real
        // type; with no exception in flight it would call std::terminate.
        throw;
    } catch (const ThrowType& triple) {
        const auto& [source, details, where] = triple;
        LogEvent(LOG_WARNING, source, DBUS_SEND_METHOD, VariantToText(details) + ": " + where);
    } catch (const std::exception& error) {
        LogEvent(LOG_ERR, SOURCE_SNMP, DBUS_SEND_METHOD, error.what());
    } catch (...) {
        LogEvent(LOG_ERR, SOURCE_SNMP, DBUS_SEND_METHOD, unknownText);
    }
}

void LogSetterFailure() noexcept {
    LogEvent(LOG_ERR, SOURCE_SNMP, DBUS_SEND_METHOD, StandardExceptionText().value_or("unknown error"));
}

void LogStandardFailure(int priority) noexcept {
    if (const auto text = StandardExceptionText()) LogEvent(priority, SOURCE_SNMP, DBUS_SEND_METHOD, *text);
}

bool IsParseFailure() noexcept {
    try {
        throw;
    } catch (const std::invalid_argument&) {
        return true;
    } catch (const std::out_of_range& error) {
        // std::map::at also throws std::out_of_range ("map::at").
        const std::string text = error.what();
        // Only the failures of the std::stoll, std::stod and std::stol conversions count, so a
        // missing cell (map::at) is not treated as a text that is no number.
        return text == "stoll" || text == "stod" || text == "stol";
    } catch (...) {
        return false;
    }
}

int RefusedWriteStatus() noexcept {
    LogStandardFailure(LOG_WARNING);
    // Both calls rethrow the same exception in flight. For example, ParseInteger("abc") gives
    // std::invalid_argument, logged at warning and answered wrongValue.
    return IsParseFailure() ? kWrongValue : kBadValue;
}

}  // namespace vorn
