#pragma once
// Test helper: listens on $VORN_ROOT/dev/log like the board's system logger
// and collects the lines that daemons started by the test write. A thread
// empties the socket as lines arrive: the kernel queues only a few datagrams,
// and a daemon whose line finds the queue full waits for room.

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/paths.h"
#include "common/testing/wait.h"
#include "common/unique_fd.h"

class LogSocket {
public:
    LogSocket() {
        path_ = RootPath("/dev/log");
        std::filesystem::create_directories(std::filesystem::path(path_).parent_path());
        std::filesystem::remove(path_);
        fd_.Reset(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        path_.copy(address.sun_path, sizeof(address.sun_path) - 1);
        bind(fd_.Get(), reinterpret_cast<sockaddr*>(&address), sizeof(address));
        reader_ = std::thread([this] { Read(); });
    }
    ~LogSocket() {
        stop_ = true;
        reader_.join();
        std::filesystem::remove(path_);
    }
    LogSocket(const LogSocket&) = delete;
    LogSocket& operator=(const LogSocket&) = delete;

    // Every line received so far (the message part after "]: ").
    std::vector<std::string> Lines() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }

    // Waits until a line containing `fragment` arrived.
    bool WaitFor(const std::string& fragment, std::chrono::milliseconds limit = kEventMargin) const {
        return WaitUntil(
            [&] {
                const std::vector<std::string> lines = Lines();
                return std::any_of(lines.begin(), lines.end(),
                                   [&](const std::string& line) { return line.find(fragment) != std::string::npos; });
            },
            limit);
    }

private:
    void Read() {
        char buffer[65536];
        while (!stop_) {
            pollfd ready{fd_.Get(), POLLIN, 0};
            if (poll(&ready, 1, 50) != 1) continue;
            const ssize_t got = recv(fd_.Get(), buffer, sizeof(buffer), MSG_DONTWAIT);
            if (got <= 0) continue;
            const std::string frame(buffer, static_cast<size_t>(got));
            const auto start = frame.find("]: ");
            std::lock_guard<std::mutex> lock(mutex_);
            lines_.push_back(start == std::string::npos ? frame : frame.substr(start + 3));
        }
    }

    std::string path_;
    UniqueFd fd_;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
    std::thread reader_;
};
