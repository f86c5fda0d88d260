#include "common/logging.h"

#include <mutex>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "common/paths.h"

namespace {

std::mutex& SinkMutex() {
    static std::mutex mutex;
    return mutex;
}

LogSink& CurrentSink() {
    static LogSink sink;
    return sink;
}

// On a simulated board the logger listens on <root>/dev/log; glibc's syslog()
// only knows /dev/log, so the datagram is framed here as syslog() frames it.
void SendToRootedLogger(int priority, const std::string& line) {
    // Never destroyed: daemons log from their static destructors too. A line
    // waits a while for room in the logger's queue rather than being lost
    // when the logger is slow to read, but a logger that reads nothing for
    // that long cannot hold the daemon.
    static const LoggerSocket& logger = *new LoggerSocket(std::chrono::seconds(5));
    char stamp[32];
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    std::strftime(stamp, sizeof(stamp), "%b %e %H:%M:%S", &local);
    const std::string frame = "<" + std::to_string(LOG_USER | priority) + ">" + stamp + " " +
                              program_invocation_short_name + "[" + std::to_string(getpid()) + "]: " + line;
    logger.Send(frame.data(), frame.size());
}

void Emit(int priority, const std::string& line) {
    {
        std::lock_guard<std::mutex> lock(SinkMutex());
        if (CurrentSink()) {
            CurrentSink()(priority, line);
            return;
        }
    }
    if (VornRoot().empty()) {
        syslog(priority, "%s", line.c_str());
    } else {
        SendToRootedLogger(priority, line);
    }
}

std::string Line(const char* source, int code, const char* text, bool withText) {
    std::string line = std::string(source) + "|" + std::to_string(code) + "|" + CodeName(code) + "|";
    if (withText) line += text;
    return line;
}

}  // namespace

std::string FormatLogLine(ERRORS_SOURCE source, int code, const std::string& text) {
    return Line(SourceName(source), code, text.c_str(), !text.empty());
}

LoggerSocket::LoggerSocket(std::chrono::milliseconds waitForRoom)
    : socket_(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    if (socket_.IsOpen() && waitForRoom > std::chrono::milliseconds::zero()) {
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(waitForRoom);
        const timeval wait{static_cast<time_t>(seconds.count()),
                           static_cast<suseconds_t>(
                               std::chrono::duration_cast<std::chrono::microseconds>(waitForRoom - seconds).count())};
        waits_ = setsockopt(socket_.Get(), SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof(wait)) == 0;
    }
    const std::string path = RootPath("/dev/log");
    if (path.size() >= sizeof(address_.sun_path)) return;
    address_.sun_family = AF_UNIX;
    std::memcpy(address_.sun_path, path.c_str(), path.size() + 1);
    addressed_ = true;
}

bool LoggerSocket::Send(const char* frame, std::size_t length) const {
    if (!socket_.IsOpen() || !addressed_) return false;
    ssize_t sent = -1;
    do {
        sent = sendto(socket_.Get(), frame, length, waits_ ? 0 : MSG_DONTWAIT,
                      reinterpret_cast<const sockaddr*>(&address_), sizeof(address_));
    } while (sent < 0 && errno == EINTR && waits_);
    return sent == static_cast<ssize_t>(length);
}

void LogEvent(int priority, ERRORS_SOURCE source, int code, const char* text) {
    Emit(priority, Line(SourceName(source), code, text == nullptr ? "" : text, true));
}

void LogEvent(int priority, ERRORS_SOURCE source, int code, const std::string& text) {
    Emit(priority, Line(SourceName(source), code, text.c_str(), !text.empty()));
}

void LogEvent(int priority, ERRORS_SOURCE source, int code) {
    Emit(priority, Line(SourceName(source), code, "", false));
}

void LogEvent(int priority, const std::string& source, int code, const std::string& text) {
    Emit(priority, Line(source.c_str(), code, text.c_str(), !text.empty()));
}

void LogEvent(int priority, const std::string& source, int code) {
    Emit(priority, Line(source.c_str(), code, "", false));
}

void SetLogSink(LogSink sink) {
    std::lock_guard<std::mutex> lock(SinkMutex());
    CurrentSink() = std::move(sink);
}
