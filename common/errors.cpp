/*
 * Names the system's codes and sources, and builds, logs and classifies error triples. The
 * code-name table holds the fixed event names followed by one name per command catalog line. A
 * compile-time check keeps catalog ids equal to their table positions, and CodeName maps either
 * kind of code into it. A triple's log text comes from its details map, falling back to UNKNOWN
 * when "return_code" is missing. The same text becomes what() of a TripleException when it is
 * built and is logged by ExceptionHandler. ExceptionHandler and StandardExceptionText rethrow the
 * exception in flight and tell triples, database errors and other exceptions apart.
 */
#include "common/errors.h"

#include <limits>
#include <syslog.h>

#include "common/logging.h"

namespace {

// Indexed by the ERRORS_SOURCE value, so the order must match the enumeration.
const char* const kSourceNames[kErrorsSourceCount] = {
    "@User", "@Business", "@Database", "@GStreamer", "@Archive", "@Timers", "@Fast_CGI",
    "@Http", "@Storage", "@Watchdog", "@Temperature", "@McFW", "@Snmp", "@Unknown",
};

// The event names first (index n for 0x8000 + n), then the API names (78 + n).
const char* const kCodeNames[kEventCodeCount + kApiCodeCount] = {
    "OK", "OS_SIGNAL", "GST", "GST_INIT", "GST_SET_STATE", "GST_LINK",
    "GST_CREATE", "GST_ADD", "GST_NO_SOURCE", "DBUS_INIT", "DBUS_ADD_INTERFACE", "DBUS_GET_RESPONSE",
    "DBUS_GET_SIGNAL", "DBUS_GET_METHOD", "DBUS_SEND_SIGNAL", "DBUS_SEND_METHOD", "UNKNOWN", "EXEC_COMMAND",
    "FAST_CGI_INIT", "FAST_CGI_EXPORT", "SOCKET_INIT", "REQUEST", "ACCEPT", "UNKNOWN_HTTP_METOD",
    "UNKNOWN_JSON_TYPE", "UNKNOWN_JSON_BODY", "DOC_NOT_FIND", "NO_FUNCTION", "ARGUMENT", "FILE_LOG",
    "CHUNK_USE", "PORT_USE", "INTERNAL", "LOGIN", "UPGRADE", "STORAGE_SQLITE",
    "OK_STORAGE_FORMATING", "OK_STORAGE_READY", "STORAGE_FAILURE", "STORAGE_BLOCKED", "OK_STORAGE_READ_ONLY",
    "OK_STORAGE_EMPTY",
    "STORAGE_DATABASE_EMPTY", "WTD_FILE_EMPTY", "WTD_UPDATE", "WTD_IOCTL", "OK_TEMPERATURE_SYSTEM",
    "OK_TEMPERATURE_HDD",
    "OK_RESTORE_CHUNK", "OK_RESTORE_RECORD", "OK_DELETE_CHUNK", "OK_DELETE_RECORD", "OK_CREATE_CHUNK",
    "NO_EXPORT_FILE",
    "OK_TIMER_START", "OK_TIMER_STOP", "OK_ACOUSTO_START", "OK_ACOUSTO_STOP", "OK_MOTION_START", "OK_MOTION_STOP",
    "VARIANT_ERROR", "MCFW_OSA_DEBUG", "MCFW_OSA_ASSERT", "MCFW_OSA_ERROR", "OK_DEFAULT_KEY", "OK_MODULE_STARTING",
    "OK_MODULE_STOPPING", "HIGHT_TEMPERATURE_SYSTEM", "HIGHT_TEMPERATURE_HDD", "AUDIO_HIGH", "AUDIO_LOW",
    "VIDEO_SYNC_OFF",
    "BREAKPAD_DUMP", "OK_MODULE_STARTED", "WEB_CLIENT", "OK_STORAGE_FSCK", "DELETE_CHUNK", "INTRUSION_SENSOR",

#define VORN_COMMAND(id, code, ...) #code,
#include "common/commands.def"
#undef VORN_COMMAND
};

constexpr const char* kUnknownName = "UNKNOWN";

// The names above are indexed by id: the catalog's ids must run from 0 without gaps.
constexpr bool CatalogIdsRunInOrder() {
    // Runs at compile time. Each VORN_COMMAND line expands to one id check in catalog order.
    int expected = 0;
#define VORN_COMMAND(id, ...) \
    if ((id) != expected++) return false;
#include "common/commands.def"
#undef VORN_COMMAND
    return expected == kApiCodeCount;
}
static_assert(CatalogIdsRunInOrder(), "command ids in common/commands.def must be 0, 1, 2, ...");

// A classified exception carries an empty position.
ThrowType Classified(ERRORS_SOURCE source, const Variant& details) { return {source, details, std::string()}; }

// The code and text a triple is logged with; a triple without a usable
// "return_code" is logged as UNKNOWN rather than letting the classifier throw.
struct TripleLine {
    int code = UNKNOWN;
    std::string text;
};

TripleLine LineOf(const Variant& details, const std::string& where) {
    TripleLine line;
    const Variant returned = GetFieldOr("return_code", details, Variant());
    // Only a non-negative integer is used as the code. A string, a negative number or a missing
    // field leaves UNKNOWN.
    if (returned.is<long long>() && returned.get<long long>() >= 0) {
        line.code = static_cast<int>(returned.get<long long>());
    }
    const Variant message = GetFieldOr("return_message", details, Variant());
    // Message, then a space, then the position; the position alone when there is no string
    // message.
    line.text = message.is<std::string>() ? message.get<std::string>() + " " + where : where;
    return line;
}

// Used once, at construction, to make what().
std::string TripleText(ERRORS_SOURCE source, const Variant& details, const std::string& where) {
    const TripleLine line = LineOf(details, where);
    return FormatLogLine(source, line.code, line.text);
}

void LogTriple(const ThrowType& triple) {
    const auto& [source, details, where] = triple;
    const TripleLine line = LineOf(details, where);
    LogEvent(LOG_ERR, source, line.code, line.text);
}

}  // namespace

Variant ErrorDetails(long long code, const std::string& message) {
    return MapVariant{{"return_code", code}, {"return_message", message}};
}

Variant ErrorDetails(long long code) { return MapVariant{{"return_code", code}}; }

// runtime_error is built first from the same three values that the ThrowType base then stores.
TripleException::TripleException(ERRORS_SOURCE source, const Variant& details, const std::string& where)
    : std::runtime_error(TripleText(source, details, where)), ThrowType(source, details, where) {}

void ThrowError(ERRORS_SOURCE source, const Variant& details, const std::string& where) {
    throw TripleException(source, details, where);
}

ThrowType ExceptionHandler(bool log) {
    try {
        // Rethrows the exception in flight. With none in flight, a bare throw calls
        // std::terminate.
        throw;
    } catch (const ThrowType& triple) {  // before std::exception: a thrown triple is one too
        if (log) LogTriple(triple);
        return triple;
    } catch (const DatabaseException& error) {
        if (log) LogEvent(LOG_ERR, SOURCE_DATABASE, UNKNOWN, error.what());
        // The triple repeats what() as the message, with code UNKNOWN.
        return Classified(SOURCE_DATABASE, ErrorDetails(UNKNOWN, error.what()));
    } catch (const std::exception& error) {
        if (log) LogEvent(LOG_ERR, SOURCE_UNKNOWN, UNKNOWN, error.what());
        return Classified(SOURCE_UNKNOWN, ErrorDetails(UNKNOWN, error.what()));
    } catch (...) {
        // Nothing is known about the object, so only the code is logged.
        if (log) LogEvent(LOG_ERR, SOURCE_UNKNOWN, UNKNOWN);
        return Classified(SOURCE_UNKNOWN, ErrorDetails(UNKNOWN));
    }
}

std::optional<std::string> StandardExceptionText() {
    try {
        throw;
    } catch (const ThrowType&) {
        return std::nullopt;
    } catch (const std::exception& error) {
        return error.what();
    } catch (...) {
        return std::nullopt;
    }
}

const char* CodeName(long long code) {
    // Event codes are indexed by their low 15 bits: 0x8011 (32785) gives index 17, EXEC_COMMAND.
    // Any negative code has this bit set and lands past the table as UNKNOWN.
    if (code & 0x8000) {
        const long long n = code & 0x7FFF;
        return n < kEventCodeCount ? kCodeNames[n] : kUnknownName;
    }
    // Reply flags above bit 15 are dropped, so 0x10003 names API code 3, found at kCodeNames[78 +
    // 3].
    const long long n = code & 0xFFFF;
    return n < kApiCodeCount ? kCodeNames[kEventCodeCount + n] : kUnknownName;
}

const char* SourceName(ERRORS_SOURCE source) {
    const int index = static_cast<int>(source);
    // Out-of-range values fall back to "@Unknown".
    return index >= 0 && index < kErrorsSourceCount ? kSourceNames[index] : kSourceNames[SOURCE_UNKNOWN];
}
