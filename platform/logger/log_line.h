#pragma once
// What the logger reads from one datagram: the syslog frame
// "<PRI>Mmm dd hh:mm:ss tag[pid]: message" and, inside the message, the
// system's own line "source|code|code name|details".

#include <optional>
#include <string>
#include <string_view>

namespace syslogd {

struct SyslogFrame {
    int severity = 0;  // 0 (emergency) .. 7 (debug); the facility is dropped
    std::string tag;   // the sender's identity, empty when the frame has none
    std::string message;
};

// Never fails: a part that is missing gets what syslog receivers assume
// (severity notice, no time stamp, no tag).
SyslogFrame ParseSyslogFrame(std::string_view datagram);

struct LogFields {
    std::string source;
    long long code = 0;
    std::string details;  // everything after the third "|", "|" included
};

// The fields of a line "%s|%d|%s|%s" or "%s|%d|%s|"; nothing for any other text.
std::optional<LogFields> ParseLogFields(std::string_view message);

// What is stored for a frame whose message is not of that form: the whole
// text (after the sender's tag) under the source "@Unknown" and the code
// UNKNOWN, so that no line is lost and none passes for a user's line.
LogFields UnparsableFields(const SyslogFrame& frame);

// The table of a severity: "error_log" up to warning, "system_log" for
// notice, "user_log" for info and "debug_log" for debug.
const std::string& LogTableFor(int severity);

}  // namespace syslogd
