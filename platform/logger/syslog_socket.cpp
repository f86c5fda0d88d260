/*
 * Sets up and reads the unix datagram socket. The constructor clears a stale socket file, binds a
 * nonblocking socket, opens its mode to all users and remembers the file's inode. The destructor
 * checks that inode before unlinking. Receive reads one datagram into a fixed 256 KiB buffer and
 * learns the true length through MSG_TRUNC, so longer datagrams are cut and counted. main polls
 * Fd() and calls Receive until it returns nothing.
 */
#include "platform/logger/syslog_socket.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace syslogd {

namespace {

// Above the largest datagram a sender's default socket buffer lets through.
constexpr std::size_t kMaxDatagram = 256 * 1024;

std::string SystemError(const std::string& what) { return what + ": " + std::strerror(errno); }

sockaddr_un AddressOf(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path must hold the path and its terminating NUL, so a path of exactly sizeof(sun_path)
    // bytes is refused as well.
    if (path.size() >= sizeof(address.sun_path)) throw std::runtime_error("socket path too long: " + path);
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return address;
}

}  // namespace

SyslogSocket::SyslogSocket(std::string path) : path_(std::move(path)), buffer_(kMaxDatagram) {
    // The address is built first, so a path that is too long throws before any file is touched.
    const sockaddr_un address = AddressOf(path_);
    // bind fails on an existing file, so a stale socket must be removed first; a live one makes
    // RemoveStaleSocket throw instead.
    RemoveStaleSocket();
    fd_.Reset(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd_.IsOpen()) throw std::runtime_error(SystemError("socket"));
    if (bind(fd_.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        throw std::runtime_error(SystemError("bind " + path_));
    }
    struct stat status{};
    if (chmod(path_.c_str(), 0666) != 0 || lstat(path_.c_str(), &status) != 0) {
        const std::string error = SystemError("chmod " + path_);
        // The just-bound file is removed again, so this failure leaves no socket file behind.
        unlink(path_.c_str());
        throw std::runtime_error(error);
    }
    inode_ = status.st_ino;
}

SyslogSocket::~SyslogSocket() {
    // Only our own socket file goes; a later logger's stays.
    struct stat status{};
    if (lstat(path_.c_str(), &status) == 0 && status.st_ino == inode_) unlink(path_.c_str());
}

void SyslogSocket::RemoveStaleSocket() const {
    struct stat status{};
    // When lstat cannot see a file at the path, there is nothing to clear.
    if (lstat(path_.c_str(), &status) != 0) return;
    if (!S_ISSOCK(status.st_mode)) throw std::runtime_error(path_ + " exists and is not a socket");
    UniqueFd probe(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!probe.IsOpen()) throw std::runtime_error(SystemError("socket"));
    const sockaddr_un address = AddressOf(path_);
    // A datagram connect succeeds only while some socket is bound to the path. ECONNREFUSED means
    // the file was left behind, and only then is it unlinked.
    if (connect(probe.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0) {
        throw std::runtime_error("another logger listens on " + path_);
    }
    if (errno != ECONNREFUSED) throw std::runtime_error(SystemError("connect " + path_));
    if (unlink(path_.c_str()) != 0) throw std::runtime_error(SystemError("unlink " + path_));
}

std::optional<std::string> SyslogSocket::Receive() {
    while (true) {
        // MSG_TRUNC makes recv return the datagram's full length even when only a buffer's worth
        // was copied; this is how truncation shows.
        const ssize_t length = recv(fd_.Get(), buffer_.data(), buffer_.size(), MSG_TRUNC);
        if (length >= 0) {
            const auto size = static_cast<std::size_t>(length);
            if (size > buffer_.size()) ++truncated_;
            return std::string(buffer_.data(), std::min(size, buffer_.size()));
        }
        // On this nonblocking socket EAGAIN means nothing is waiting, and any other error ends the
        // read the same way. A zero-length datagram still comes back as an empty string.
        if (errno != EINTR) return std::nullopt;
    }
}

}  // namespace syslogd
