#include "common/daemon/daemon_frame.h"

#include <execinfo.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <thread>

#include "common/constants.h"
#include "common/logging.h"

namespace {

ERRORS_SOURCE gSource = SOURCE_BUSINESS;
std::function<void()> gStop;
int gSignalPipe[2] = {-1, -1};
std::atomic<unsigned> gDumpCounter{0};

bool IsCrashSignal(int signal) {
    return signal == SIGILL || signal == SIGABRT || signal == SIGBUS || signal == SIGFPE || signal == SIGSEGV;
}

std::string SignalText(int signal) { return std::to_string(signal) + ": " + strsignal(signal); }

void SetAction(int signal, void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(signal, &action, nullptr);
}

// Only async-signal-safe calls: the crash path runs inside the handler.
void WriteAll(int fd, const char* text, size_t length) {
    while (length > 0) {
        const ssize_t written = write(fd, text, length);
        if (written <= 0) return;
        text += written;
        length -= static_cast<size_t>(written);
    }
}

void WriteNumber(int fd, long long number) {
    char digits[24];
    int position = sizeof(digits);
    const bool negative = number < 0;
    unsigned long long value = negative ? 0ULL - static_cast<unsigned long long>(number) : number;
    do {
        digits[--position] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0 && position > 1);
    if (negative) digits[--position] = '-';
    WriteAll(fd, digits + position, sizeof(digits) - position);
}

// Builds "<dir>/<program>-<pid>-<seconds>-<n>.dmp" into `path`.
void DumpPath(char* path, size_t size, unsigned counter) {
    std::snprintf(path, size, "%s/%s-%d-%lld-%u.dmp", kBreakpadDir.c_str(), program_invocation_short_name,
                  static_cast<int>(getpid()), static_cast<long long>(std::time(nullptr)), counter);
}

// mkdir -p with async-signal-safe calls only.
void MakeDirectories(const std::string& directory) {
    char partial[512];
    const size_t length = std::min(directory.size(), sizeof(partial) - 1);
    for (size_t i = 1; i <= length; ++i) {
        if (i == length || directory[i] == '/') {
            std::memcpy(partial, directory.data(), i);
            partial[i] = '\0';
            mkdir(partial, 0755);
        }
    }
}

bool WriteDumpFile(const char* path, int signal) {
    MakeDirectories(kBreakpadDir);
    const int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    static const char kHeader[] = "minidump\nprogram: ";
    WriteAll(fd, kHeader, sizeof(kHeader) - 1);
    WriteAll(fd, program_invocation_short_name, std::strlen(program_invocation_short_name));
    WriteAll(fd, "\npid: ", 6);
    WriteNumber(fd, getpid());
    WriteAll(fd, "\nthread: ", 9);
    WriteNumber(fd, gettid());
    WriteAll(fd, "\nsignal: ", 9);
    WriteNumber(fd, signal);
    WriteAll(fd, "\nbacktrace:\n", 12);
    void* frames[64];
    const int depth = backtrace(frames, 64);
    backtrace_symbols_fd(frames, depth, fd);
    close(fd);
    return true;
}

void OnSignal(int signal) {
    if (IsCrashSignal(signal)) {
        char path[512];
        DumpPath(path, sizeof(path), gDumpCounter.fetch_add(1));
        OnMinidumpWritten(path, WriteDumpFile(path, signal));
        LogEvent(LOG_CRIT, gSource, OS_SIGNAL, SignalText(signal));
        _exit(1);
    }
    const int saved = errno;
    const unsigned char number = static_cast<unsigned char>(signal);
    (void)!write(gSignalPipe[1], &number, 1);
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

void SignalThread() {
    pthread_setname_np(pthread_self(), "signals");
    unsigned char number = 0;
    while (true) {
        const ssize_t got = read(gSignalPipe[0], &number, 1);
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
    char path[512];
    DumpPath(path, sizeof(path), gDumpCounter.fetch_add(1));
    const bool written = WriteDumpFile(path, signal);
    OnMinidumpWritten(path, written);
    return written ? path : "";
}

void InstallSignalHandlers(ERRORS_SOURCE source, std::function<void()> stop) {
    gSource = source;
    gStop = std::move(stop);
    if (gSignalPipe[0] < 0) {
        if (pipe2(gSignalPipe, O_CLOEXEC) != 0) return;
        std::thread(SignalThread).detach();
    }
    for (int signal = 1; signal <= 31; ++signal) SetAction(signal, OnSignal);
}

int RunDaemon(ERRORS_SOURCE source, const std::function<int()>& run, std::function<void()> stop) {
    InstallSignalHandlers(source, std::move(stop));
    try {
        return run();
    } catch (...) {
        ExceptionHandler(true);
        return -1;
    }
}
