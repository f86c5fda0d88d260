#pragma once
// Owns one file descriptor and closes it once. The one owner type for every
// descriptor the system opens; header-only, so that plug-ins can use it too.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() { Reset(); }
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) {
            Reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int Get() const { return fd_; }
    bool IsOpen() const { return fd_ >= 0; }
    // Closes the descriptor held (errors ignored) and takes `fd`.
    void Reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }
    // Closes the descriptor for a caller that must know whether the data
    // reached the file: 0, or the errno of close(). The descriptor is gone
    // either way (Linux frees it even when close fails, EINTR included).
    int Close() {
        if (fd_ < 0) return 0;
        const int result = ::close(std::exchange(fd_, -1));
        return result == 0 ? 0 : errno;
    }
    // Gives the descriptor up without closing it.
    int Release() { return std::exchange(fd_, -1); }

private:
    int fd_ = -1;
};

// The two ends of a pipe.
struct UniquePipe {
    UniqueFd read;
    UniqueFd write;
};

// A new pipe (pipe2 with `flags`, e.g. O_CLOEXEC); on failure both ends are
// closed and errno tells why.
inline UniquePipe MakePipe(int flags) {
    int ends[2] = {-1, -1};
    if (::pipe2(ends, flags) != 0) return {};
    return {UniqueFd(ends[0]), UniqueFd(ends[1])};
}
