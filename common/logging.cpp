#include "common/logging.h"

#include <mutex>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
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

// One wait that signals may cut into pieces: each piece gets only the time
// still left.
class Deadline {
public:
    using Clock = std::chrono::steady_clock;
    explicit Deadline(Clock::duration span) : end_(Clock::now() + span) {}

    // Milliseconds left, rounded up, as poll() takes them; 0 once past.
    int MillisecondsLeft() const {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(end_ - Clock::now());
        return left.count() > 0 ? static_cast<int>(left.count()) : 0;
    }

private:
    Clock::time_point end_;
};

// The errors of a send to a logger that went away or was never reached.
bool LostTheLogger(int error) {
    return error == ENOTCONN || error == ECONNREFUSED || error == ECONNRESET || error == EDESTADDRREQ;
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
    : socket_(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)),
      waitForRoom_(std::max(waitForRoom, std::chrono::milliseconds::zero())) {
    const std::string path = RootPath("/dev/log");
    if (path.size() >= sizeof(address_.sun_path)) return;
    address_.sun_family = AF_UNIX;
    std::memcpy(address_.sun_path, path.c_str(), path.size() + 1);
    addressed_ = true;
    // A logger that is not there yet is reached on the first line.
    if (waitForRoom_ > std::chrono::milliseconds::zero()) Connect();
}

bool LoggerSocket::Send(const char* frame, std::size_t length) const {
    if (!socket_.IsOpen() || !addressed_) return false;
    if (waitForRoom_ > std::chrono::milliseconds::zero()) return SendWaitingForRoom(frame, length);
    const ssize_t sent = sendto(socket_.Get(), frame, length, MSG_DONTWAIT,
                                reinterpret_cast<const sockaddr*>(&address_), sizeof(address_));
    return sent == static_cast<ssize_t>(length);
}

// Only a connected datagram socket learns from poll() when the logger has
// room; an unconnected one could only block in sendto(), and each signal
// would start that wait anew.
bool LoggerSocket::SendWaitingForRoom(const char* frame, std::size_t length) const {
    const Deadline deadline(waitForRoom_);
    bool reconnected = false;
    for (;;) {
        const ssize_t sent = send(socket_.Get(), frame, length, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent >= 0) return sent == static_cast<ssize_t>(length);
        const int error = errno;
        if (error == EINTR) continue;
        if (error == EAGAIN || error == EWOULDBLOCK) {
            const int left = deadline.MillisecondsLeft();
            if (left == 0) return false;
            // Woken by room, a signal or the deadline alike: the next send tells.
            pollfd room{socket_.Get(), POLLOUT, 0};
            poll(&room, 1, left);
            continue;
        }
        // A logger started anew listens on a new socket under the same name.
        if (!LostTheLogger(error) || reconnected || !Connect()) return false;
        reconnected = true;
    }
}

bool LoggerSocket::Connect() const {
    return connect(socket_.Get(), reinterpret_cast<const sockaddr*>(&address_), sizeof(address_)) == 0;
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
