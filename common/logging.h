#pragma once
// Lines to the system logger in the fixed form "%s|%d|%s|%s" (source, code,
// code name, message) or "%s|%d|%s|" without a message.

#include <functional>
#include <string>

#include "common/errors.h"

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
