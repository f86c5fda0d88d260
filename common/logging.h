#pragma once
// Lines to the system logger in the fixed form "%s|%d|%s|%s" (source, code,
// code name, message) or "%s|%d|%s|" without a message.

#include <sys/un.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

#include "common/errors.h"
#include "common/unique_fd.h"

void LogEvent(int priority, ERRORS_SOURCE source, int code, const char* text);
void LogEvent(int priority, ERRORS_SOURCE source, int code, const std::string& text);
void LogEvent(int priority, ERRORS_SOURCE source, int code);
void LogEvent(int priority, const std::string& source, int code, const std::string& text);
void LogEvent(int priority, const std::string& source, int code);

// Where finished lines go. The default hands them to the system logger (on a
// simulated board, to the logger socket under the root prefix). Tests install
// their own sink to capture lines; an empty function restores the default.
using LogSink = std::function<void(int priority, const std::string& line)>;
void SetLogSink(LogSink sink);

// The line LogEvent sends for these arguments, for a caller that sends it
// later by other means; an empty text gives the line without a message.
std::string FormatLogLine(ERRORS_SOURCE source, int code, const std::string& text);

// A datagram socket to the system logger (/dev/log under the root prefix),
// opened ahead of time for the one caller that may neither allocate nor lock
// when it logs: the crash path inside a signal handler. There, Send() makes
// one sendto() call and nothing else, so it is async-signal-safe. The caller
// frames the line as syslog() does ("<priority>program[pid]: line"); the
// logger stamps the time of arrival. The log sink is not used.
//
// The logger's queue holds a few lines only. By default a line that finds it
// full is dropped at once, as the crash path must never wait. Given a wait,
// Send() waits up to that long in all for the logger to make room, as
// syslog() waits, so that a busy logger loses no line; signals that cut the
// wait short do not lengthen it. Such a socket is connected to the logger
// (again to a logger started anew) so that poll() can tell it when there is
// room; several threads may send through it at once.
class LoggerSocket {
public:
    LoggerSocket() : LoggerSocket(std::chrono::milliseconds::zero()) {}
    explicit LoggerSocket(std::chrono::milliseconds waitForRoom);
    LoggerSocket(const LoggerSocket&) = delete;
    LoggerSocket& operator=(const LoggerSocket&) = delete;

    bool Send(const char* frame, std::size_t length) const;

private:
    bool SendWaitingForRoom(const char* frame, std::size_t length) const;
    bool Connect() const;

    UniqueFd socket_;
    sockaddr_un address_{};
    bool addressed_ = false;
    std::chrono::milliseconds waitForRoom_;
};
