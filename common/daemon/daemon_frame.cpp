#include "common/daemon/daemon_frame.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <syslog.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "common/constants.h"
#include "common/daemon/crash_dumper.h"
#include "common/daemon/daemon_thread.h"
#include "common/logging.h"
#include "common/unique_fd.h"

namespace {

ERRORS_SOURCE gSource = SOURCE_BUSINESS;
std::function<void()> gStop;
// The handler's hand-over to the signal thread. Never closed: a signal may
// come at any time, also after the thread ended or during static
// destruction. The handler's end never blocks.
const UniquePipe& SignalPipe() {
    static const UniquePipe& pipe = *new UniquePipe([] {
        UniquePipe made = MakePipe(O_CLOEXEC);
        if (made.write.IsOpen()) fcntl(made.write.Get(), F_SETFL, O_NONBLOCK);
        return made;
    }());
    return pipe;
}

// Written by the policy's end instead of a signal number: the thread ends.
constexpr unsigned char kStopThread = 0;

// Made before the first handler is installed and never destroyed: the crash
// path may run at any moment, static destruction included.
std::atomic<const vorn::CrashDumper*> gDumper{nullptr};

vorn::CrashDumper& Dumper() {
    static vorn::CrashDumper* const dumper = new vorn::CrashDumper;
    gDumper.store(dumper);
    return *dumper;
}

bool IsCrashSignal(int signal) {
    return signal == SIGILL || signal == SIGABRT || signal == SIGBUS || signal == SIGFPE || signal == SIGSEGV;
}

std::string SignalText(int signal) { return std::to_string(signal) + ": " + strsignal(signal); }

// On the alternate signal stack where the thread has one: a crash that used
// up the thread's stack still reaches the handler.
void SetAction(int signal, void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART | SA_ONSTACK;
    sigaction(signal, &action, nullptr);
}

// Inside the handler: write-class calls only. A crash writes its dump and
// log lines through the crash dumper, which prepared everything before;
// every other signal is handed to the signal thread.
void OnSignal(int signal) {
    if (IsCrashSignal(signal)) {
        if (const vorn::CrashDumper* dumper = gDumper.load()) dumper->ReportCrash(signal);
        _exit(1);
    }
    const int saved = errno;
    const unsigned char number = static_cast<unsigned char>(signal);
    (void)!write(SignalPipe().write.Get(), &number, 1);
    errno = saved;
}

void HandleSignal(int signal) {
    switch (signal) {
    case SIGINT:
    case SIGQUIT:
    case SIGTERM:
        LogEvent(LOG_NOTICE, gSource, OS_SIGNAL, SignalText(signal));
        if (gStop) gStop();
        break;
    case SIGUSR1:
    case SIGCHLD:
        break;
    case SIGUSR2:
        WriteMinidump(signal);
        break;
    case SIGPIPE:
        SetAction(SIGPIPE, SIG_IGN);
        LogEvent(LOG_ERR, gSource, OS_SIGNAL, SignalText(signal));
        break;
    default:
        SetAction(signal, SIG_DFL);
        LogEvent(LOG_ERR, gSource, OS_SIGNAL, SignalText(signal));
        break;
    }
}

// Until the signal pipe has a byte. ThreadSanitizer runs a handler late
// when its signal came while the thread it landed on was in another handler
// called from a blocking call: at that thread's next intercepted call, which
// a thread blocked in read() never makes, and the signal would be lost.
// Under it the wait wakes every 100 ms, so that a late handler runs.
void AwaitSignalByte() {
#if defined(__SANITIZE_THREAD__)
    pollfd pipe{SignalPipe().read.Get(), POLLIN, 0};
    while (poll(&pipe, 1, 100) == 0) {
    }
#endif
}

void SignalThread() {
    unsigned char number = 0;
    while (true) {
        AwaitSignalByte();
        const ssize_t got = read(SignalPipe().read.Get(), &number, 1);
        if (got == 1 && number == kStopThread) return;
        if (got == 1) {
            // The stop function is the daemon's; whatever it throws must
            // not end the process through this thread.
            try {
                HandleSignal(number);
            } catch (...) {
                ExceptionHandler(true);
            }
        } else if (got < 0 && errno == EINTR) {
            continue;
        } else {
            return;
        }
    }
}

}  // namespace

bool OnMinidumpWritten(const std::string& dumpPath, bool succeeded) {
    LogEvent(LOG_CRIT, gSource, BREAKPAD_DUMP, dumpPath);
    return succeeded;
}

std::string WriteMinidump(int signal) {
    vorn::SignalSafeText path;
    const bool written = Dumper().WriteDump(signal, path);
    OnMinidumpWritten(path.Data(), written);
    return written ? path.Data() : "";
}

SignalPolicy::SignalPolicy(ERRORS_SOURCE source, std::function<void()> stop) {
    gSource = source;
    gStop = std::move(stop);
    Dumper().SetSource(source);
    vorn::KeepAlternateSignalStack();
    if (!SignalPipe().read.IsOpen()) return;
    thread_ = vorn::StartThread("signals", SignalThread);
    for (int signal = 1; signal <= 31; ++signal) SetAction(signal, OnSignal);
}

SignalPolicy::~SignalPolicy() {
    if (!thread_.joinable()) return;
    // The byte must get in: a full pipe is emptied by the thread meanwhile.
    while (write(SignalPipe().write.Get(), &kStopThread, 1) != 1) {
        if (errno != EINTR && errno != EAGAIN) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    thread_.join();
}

int RunDaemon(ERRORS_SOURCE source, const std::function<int()>& run, std::function<void()> stop) {
    const SignalPolicy policy(source, std::move(stop));
    try {
        return run();
    } catch (...) {
        ExceptionHandler(true);
        return -1;
    }
}
