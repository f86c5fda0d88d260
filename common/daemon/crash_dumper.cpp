/*
 * Writes a crash report from inside a signal handler, formatting with fixed buffers and text
 * prepared in advance. The constructor precomputes the log-line prefixes for each error source, a
 * description for each signal number, and runs one warm-up backtrace. ReportCrash() creates a dump
 * file named directory/program-pid-time-counter.dmp holding a header and the stack frames. It then
 * sends two critical syslog frames through `logger_`, one naming the dump path and one naming the
 * signal. SignalSafeText is the bounded, NUL-terminated buffer all of this text is assembled in.
 */
#include "common/daemon/crash_dumper.h"

#include <execinfo.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "common/constants.h"
#include "common/unique_fd.h"

namespace vorn {

namespace {

constexpr int kBacktraceDepth = 64;

// Resumes after EINTR and after partial writes; any other error, or a write of zero bytes, ends
// the loop silently.
void WriteAll(int fd, const char* text, std::size_t length) {
    while (length > 0) {
        const ssize_t written = write(fd, text, length);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return;
        text += written;
        length -= static_cast<std::size_t>(written);
    }
}

// mkdir -p, with a stack copy of the path.
void MakeDirectories(const std::string& directory) {
    char partial[512];
    const std::size_t length = std::min(directory.size(), sizeof(partial) - 1);
    for (std::size_t i = 1; i <= length; ++i) {
        // Creates every prefix that ends before a '/', then the full path: "/a/b" gives
        // mkdir("/a") and mkdir("/a/b"). Failures such as an existing directory are ignored.
        if (i == length || directory[i] == '/') {
            std::memcpy(partial, directory.data(), i);
            partial[i] = '\0';
            mkdir(partial, 0755);
        }
    }
}

}  // namespace

SignalSafeText& SignalSafeText::Append(const char* text, std::size_t length) {
    // Text beyond kCapacity - 1 bytes is cut off silently; the buffer always stays NUL-terminated.
    const std::size_t room = kCapacity - 1 - size_;
    const std::size_t taken = std::min(length, room);
    std::memcpy(buffer_ + size_, text, taken);
    size_ += taken;
    buffer_[size_] = '\0';
    return *this;
}

SignalSafeText& SignalSafeText::Append(const char* text) { return Append(text, std::strlen(text)); }

SignalSafeText& SignalSafeText::AppendNumber(long long number) {
    char digits[24];
    std::size_t position = sizeof(digits);
    const bool negative = number < 0;
    // Negating in unsigned arithmetic also handles the lowest long long value. 24 digits cover 20
    // decimal digits plus a sign.
    unsigned long long value =
        negative ? 0ULL - static_cast<unsigned long long>(number) : static_cast<unsigned long long>(number);
    do {
        // Digits are written from the end backwards: -105 stores '5', '0', '1', then '-', and the
        // tail "-105" is appended.
        digits[--position] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    if (negative) digits[--position] = '-';
    return Append(digits + position, sizeof(digits) - position);
}

CrashDumper::CrashDumper() : directory_(kBreakpadDir) {
    for (int source = 0; source < kErrorsSourceCount; ++source) {
        // Formatted now, because the crash path only copies text and never formats it.
        dumpLines_[source] = FormatLogLine(static_cast<ERRORS_SOURCE>(source), BREAKPAD_DUMP, "");
        signalLines_[source] = FormatLogLine(static_cast<ERRORS_SOURCE>(source), OS_SIGNAL, "");
    }
    for (int signal = 1; signal < NSIG; ++signal) {
        // strsignal is called here, so the crash path only indexes prepared strings.
        signalTexts_[signal] = std::to_string(signal) + ": " + strsignal(signal);
    }
    // The first backtrace loads the unwinder (dlopen, malloc); later ones
    // only walk the stack.
    void* frame = nullptr;
    backtrace(&frame, 1);
}

bool CrashDumper::WriteDump(int signal, SignalSafeText& path) const {
    const pid_t pid = getpid();
    path.Append(directory_.c_str(), directory_.size())
        .Append("/")
        .Append(program_invocation_short_name)
        .Append("-")
        .AppendNumber(pid)
        .Append("-")
        .AppendNumber(static_cast<long long>(std::time(nullptr)))
        .Append("-")
        .AppendNumber(dumpCounter_.fetch_add(1))
        .Append(".dmp");
    MakeDirectories(directory_);
    // O_EXCL refuses to overwrite an existing file; the pid, time and per-process counter in the
    // name keep repeated dumps apart.
    const UniqueFd fd(open(path.Data(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!fd.IsOpen()) return false;
    SignalSafeText header;
    header.Append("minidump\nprogram: ")
        .Append(program_invocation_short_name)
        .Append("\npid: ")
        .AppendNumber(pid)
        .Append("\nthread: ")
        .AppendNumber(gettid())
        .Append("\nsignal: ")
        .AppendNumber(signal)
        .Append("\nbacktrace:\n");
    WriteAll(fd.Get(), header.Data(), header.Size());
    void* frames[kBacktraceDepth];
    backtrace_symbols_fd(frames, backtrace(frames, kBacktraceDepth), fd.Get());
    return true;
}

void CrashDumper::SendCritical(const std::string& linePrefix, const char* text) const {
    SignalSafeText frame;
    // A syslog frame: LOG_USER | LOG_CRIT is 10, so "mediad" with pid 42 yields "<10>mediad[42]: "
    // followed by the prefix and the text.
    frame.Append("<")
        .AppendNumber(LOG_USER | LOG_CRIT)
        .Append(">")
        .Append(program_invocation_short_name)
        .Append("[")
        .AppendNumber(getpid())
        .Append("]: ")
        .Append(linePrefix.c_str(), linePrefix.size())
        .Append(text);
    logger_.Send(frame.Data(), frame.Size());
}

void CrashDumper::ReportCrash(int signal) const {
    SignalSafeText path;
    WriteDump(signal, path);
    // Clamped so that an out-of-range source still indexes the prepared lines.
    const int source = std::clamp(static_cast<int>(Source()), 0, kErrorsSourceCount - 1);
    SendCritical(dumpLines_[source], path.Data());
    const bool known = signal > 0 && signal < NSIG;
    // A signal number outside 1 to NSIG - 1 is reported with empty text.
    SendCritical(signalLines_[source], known ? signalTexts_[signal].c_str() : "");
}

}  // namespace vorn
