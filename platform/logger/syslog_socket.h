#pragma once
// The logger's unix datagram socket. A socket file left by a logger that
// ended without cleaning up is replaced; one on which a logger still listens
// is not, so two loggers never share a database.

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "common/unique_fd.h"

namespace syslogd {

class SyslogSocket {
public:
    // Binds `path` (mode 0666, as /dev/log is); throws std::runtime_error.
    explicit SyslogSocket(std::string path);
    ~SyslogSocket();
    SyslogSocket(const SyslogSocket&) = delete;
    SyslogSocket& operator=(const SyslogSocket&) = delete;

    int Fd() const { return fd_.Get(); }

    // One waiting datagram, or nothing when none waits. A datagram longer
    // than the buffer comes back cut and counts in Truncated().
    std::optional<std::string> Receive();

    unsigned long long Truncated() const { return truncated_; }

private:
    void RemoveStaleSocket() const;

    std::string path_;
    UniqueFd fd_;
    ino_t inode_ = 0;
    std::vector<char> buffer_;
    unsigned long long truncated_ = 0;
};

}  // namespace syslogd
