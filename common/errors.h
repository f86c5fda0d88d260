#pragma once
// One code space for the whole system, the error triple every throw carries,
// and the classifier that turns any exception in flight into a reply.

#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>

#include "common/variant.h"

// The sources of events and errors, printed as "@User" ... "@Unknown".
enum ERRORS_SOURCE : int {
    SOURCE_USER = 0,
    SOURCE_BUSINESS,
    SOURCE_DATABASE,
    SOURCE_GSTREAMER,
    SOURCE_ARCHIVE,
    SOURCE_TIMERS,
    SOURCE_FAST_CGI,
    SOURCE_HTTP,
    SOURCE_STORAGE,
    SOURCE_WATCHDOG,
    SOURCE_TEMPERATURE,
    SOURCE_MCFW,
    SOURCE_SNMP,
    SOURCE_UNKNOWN,
};
constexpr int kErrorsSourceCount = 14;

// Event codes (bit 15 set) and API result codes (bit 15 clear, one per command id).
enum ERRORS : int {
    OK = 0x8000, OS_SIGNAL, GST, GST_INIT, GST_SET_STATE, GST_LINK,
    GST_CREATE, GST_ADD, GST_NO_SOURCE, DBUS_INIT, DBUS_ADD_INTERFACE, DBUS_GET_RESPONSE,
    DBUS_GET_SIGNAL, DBUS_GET_METHOD, DBUS_SEND_SIGNAL, DBUS_SEND_METHOD, UNKNOWN, EXEC_COMMAND,
    FAST_CGI_INIT, FAST_CGI_EXPORT, SOCKET_INIT, REQUEST, ACCEPT, UNKNOWN_HTTP_METOD,
    UNKNOWN_JSON_TYPE, UNKNOWN_JSON_BODY, DOC_NOT_FIND, NO_FUNCTION, ARGUMENT, FILE_LOG,
    CHUNK_USE, PORT_USE, INTERNAL, LOGIN, UPGRADE, STORAGE_SQLITE,
    OK_STORAGE_FORMATING, OK_STORAGE_READY, STORAGE_FAILURE, STORAGE_BLOCKED, OK_STORAGE_READ_ONLY, OK_STORAGE_EMPTY,
    STORAGE_DATABASE_EMPTY, WTD_FILE_EMPTY, WTD_UPDATE, WTD_IOCTL, OK_TEMPERATURE_SYSTEM, OK_TEMPERATURE_HDD,
    OK_RESTORE_CHUNK, OK_RESTORE_RECORD, OK_DELETE_CHUNK, OK_DELETE_RECORD, OK_CREATE_CHUNK, NO_EXPORT_FILE,
    OK_TIMER_START, OK_TIMER_STOP, OK_ACOUSTO_START, OK_ACOUSTO_STOP, OK_MOTION_START, OK_MOTION_STOP,
    VARIANT_ERROR, MCFW_OSA_DEBUG, MCFW_OSA_ASSERT, MCFW_OSA_ERROR, OK_DEFAULT_KEY, OK_MODULE_STARTING,
    OK_MODULE_STOPPING, HIGHT_TEMPERATURE_SYSTEM, HIGHT_TEMPERATURE_HDD, AUDIO_HIGH, AUDIO_LOW, VIDEO_SYNC_OFF,
    BREAKPAD_DUMP, OK_MODULE_STARTED, WEB_CLIENT, OK_STORAGE_FSCK, DELETE_CHUNK, INTRUSION_SENSOR,

    // One API result code per command, named and numbered by the catalog.
#define VORN_COMMAND(id, code, ...) code = id,
#include "common/commands.def"
#undef VORN_COMMAND
};
constexpr int kEventCodeCount = INTRUSION_SENSOR - OK + 1;  // 78
// One per catalog line: 88.
constexpr int kApiCodeCount = 0
#define VORN_COMMAND(...) +1
#include "common/commands.def"
#undef VORN_COMMAND
    ;

// The largest result code: codes are 16 bits, the reply-kind flags sit above them.
constexpr long long kMaxResultCode = 0xFFFF;
// Flags above the low 16 bits of a JSON reply code.
constexpr long long kReplyFlag = 0x10000;
constexpr long long kDownloadFlag = 0x20000;
constexpr long long kExportListFlag = 0x40000;

// The error triple: source, details {"return_code"[, "return_message"]}, position.
using ThrowType = std::tuple<ERRORS_SOURCE, Variant, std::string>;

// What ThrowError throws: the triple, caught as a ThrowType as ever, that is
// also a std::runtime_error, so that whoever sees it as a standard exception
// (a test framework, std::terminate) reads its text: what() is the log line
// of the triple, "@Timers|32785|EXEC_COMMAND|message where". The text is
// made once; to change a caught triple, throw a new one.
// Code that tells standard exceptions apart from triples catches ThrowType
// first.
class TripleException : public std::runtime_error, public ThrowType {
public:
    TripleException(ERRORS_SOURCE source, const Variant& details, const std::string& where);
};

// Raised by the configuration database layer; classified apart from other
// standard exceptions. Carries SQLite's extended result code of the call that
// failed (ResultCode() & 0xff is the primary code, e.g. SQLITE_BUSY), or 0
// (SQLITE_OK) when the layer refused the request before SQLite saw it.
class DatabaseException : public std::runtime_error {
public:
    explicit DatabaseException(const std::string& message, int resultCode = 0)
        : std::runtime_error(message), resultCode_(resultCode) {}

    int ResultCode() const { return resultCode_; }

private:
    int resultCode_;
};

// Details map {"return_code": code[, "return_message": message]}.
Variant ErrorDetails(long long code, const std::string& message);
Variant ErrorDetails(long long code);

[[noreturn]] void ThrowError(ERRORS_SOURCE source, const Variant& details, const std::string& where);

// Only inside a catch block: classifies the exception in flight. Never throws.
ThrowType ExceptionHandler(bool log);

// Only inside a catch block: what() of the exception in flight when it is a
// standard exception other than an error triple; none for anything else.
std::optional<std::string> StandardExceptionText();

// The name of a code; bits 16 and above are ignored. Never null.
const char* CodeName(long long code);

// "@User" ... "@Unknown"; "@Unknown" for a value outside the enumeration.
const char* SourceName(ERRORS_SOURCE source);
