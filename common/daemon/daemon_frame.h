#pragma once
// The frame every daemon's main() shares: one handler for signals 1 to 31,
// the crash-dump writer, and the guarded run of the module.
//
// The crash path runs inside the signal handler and is async-signal-safe: the
// dump and its log lines are written by a CrashDumper prepared at install
// time, with write-class calls only (no allocation, no lock, no log sink),
// on the thread's alternate signal stack when it has one (the main thread
// and every thread made by vorn::StartThread have).

#include <functional>
#include <string>
#include <thread>

#include "common/errors.h"

// The crash-dump callback: logs BREAKPAD_DUMP at critical with the dump's
// path under the daemon's source; returns the success flag it received.
bool OnMinidumpWritten(const std::string& dumpPath, bool succeeded);

// Writes a dump of the running process into /var/log/breakpad (signal,
// thread, backtrace) and reports it through OnMinidumpWritten. Returns the
// dump's path (empty when it could not be written).
std::string WriteMinidump(int signal);

// The signal policy of a daemon, one at a time: SIGINT, SIGQUIT and SIGTERM
// log OS_SIGNAL at notice and call `stop`; SIGILL, SIGABRT, SIGBUS, SIGFPE
// and SIGSEGV write a dump, log BREAKPAD_DUMP and OS_SIGNAL at critical
// straight to the system logger's socket and end the process with status 1;
// SIGUSR2 writes a dump and goes on; SIGUSR1 and SIGCHLD do nothing; SIGPIPE
// becomes ignored; any other signal gets its default action back. Apart from
// the crash signals, the actions run on the policy's own thread ("signals"),
// never inside the handler, so they cannot deadlock with the interrupted
// thread. Destroying the policy ends that thread and joins it; signals that
// come later stay unhandled (the daemon is ending).
class SignalPolicy {
public:
    SignalPolicy(ERRORS_SOURCE source, std::function<void()> stop);
    ~SignalPolicy();
    SignalPolicy(const SignalPolicy&) = delete;
    SignalPolicy& operator=(const SignalPolicy&) = delete;

private:
    std::thread thread_;
};

// main() of a daemon: holds the signal policy while it runs `run` guarded,
// and returns its result, or -1 (exit status 255) when it threw; the
// failure is logged. The policy's thread is joined before it returns.
int RunDaemon(ERRORS_SOURCE source, const std::function<int()>& run, std::function<void()> stop);
