#pragma once
// The crash dumper: dump files in /var/log/breakpad and their log lines,
// written from inside a crash-signal handler as well as on request.

#include <array>
#include <atomic>
#include <csignal>
#include <cstddef>
#include <string>

#include "common/errors.h"
#include "common/logging.h"

namespace vorn {

// Text built in a fixed buffer without allocating, as a signal handler may.
// What does not fit is cut off; the text is always NUL-terminated.
class SignalSafeText {
public:
    SignalSafeText& Append(const char* text);
    SignalSafeText& Append(const char* text, std::size_t length);
    SignalSafeText& AppendNumber(long long number);

    const char* Data() const { return buffer_; }
    std::size_t Size() const { return size_; }

private:
    static constexpr std::size_t kCapacity = 512;
    char buffer_[kCapacity] = {};
    std::size_t size_ = 0;
};

// Writes "<program>-<pid>-<seconds>-<n>.dmp" into /var/log/breakpad (the
// program, pid, thread, signal and a symbolised backtrace) and reports it.
//
// Everything the crash path needs is prepared by the constructor: the
// directory, the log lines' fixed parts for every source and signal, the
// logger's socket, and the unwinder (loaded by a first backtrace). WriteDump
// and ReportCrash then use async-signal-safe calls only (open, write, close,
// mkdir, sendto, getpid, time, backtrace_symbols_fd) and neither allocate
// nor lock, so they still work when the crash hit malloc or a log sink.
class CrashDumper {
public:
    CrashDumper();
    CrashDumper(const CrashDumper&) = delete;
    CrashDumper& operator=(const CrashDumper&) = delete;

    // The source the crash lines are logged under.
    void SetSource(ERRORS_SOURCE source) { source_.store(source); }
    ERRORS_SOURCE Source() const { return source_.load(); }

    // Writes a dump file; `path` receives its name, also when writing failed.
    bool WriteDump(int signal, SignalSafeText& path) const;

    // The crash path: the dump, then BREAKPAD_DUMP with its path and
    // OS_SIGNAL ("11: Segmentation fault") at critical, sent straight to the
    // logger's socket.
    void ReportCrash(int signal) const;

private:
    void SendCritical(const std::string& linePrefix, const char* text) const;

    std::atomic<ERRORS_SOURCE> source_{SOURCE_BUSINESS};
    mutable std::atomic<unsigned> dumpCounter_{0};
    std::string directory_;
    // "@Business|32836|BREAKPAD_DUMP|" and "@Business|32769|OS_SIGNAL|" per source.
    std::array<std::string, kErrorsSourceCount> dumpLines_;
    std::array<std::string, kErrorsSourceCount> signalLines_;
    // "11: Segmentation fault" per signal number.
    std::array<std::string, NSIG> signalTexts_;
    LoggerSocket logger_;
};

}  // namespace vorn
