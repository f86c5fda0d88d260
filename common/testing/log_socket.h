#pragma once
// Test helper: listens on $VORN_ROOT/dev/log like the board's system logger
// and collects the lines that daemons started by the test write.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/paths.h"

class LogSocket {
public:
    LogSocket() {
        path_ = RootPath("/dev/log");
        std::filesystem::create_directories(std::filesystem::path(path_).parent_path());
        std::filesystem::remove(path_);
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        path_.copy(address.sun_path, sizeof(address.sun_path) - 1);
        bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    }
    ~LogSocket() {
        close(fd_);
        std::filesystem::remove(path_);
    }
    LogSocket(const LogSocket&) = delete;
    LogSocket& operator=(const LogSocket&) = delete;

    // Every line received so far (the message part after "]: ").
    const std::vector<std::string>& Lines() {
        char buffer[8192];
        while (true) {
            const ssize_t got = recv(fd_, buffer, sizeof(buffer), MSG_DONTWAIT);
            if (got <= 0) break;
            std::string frame(buffer, static_cast<size_t>(got));
            const auto start = frame.find("]: ");
            lines_.push_back(start == std::string::npos ? frame : frame.substr(start + 3));
        }
        return lines_;
    }

    // Waits until a line containing `fragment` arrived.
    bool WaitFor(const std::string& fragment, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        do {
            for (const auto& line : Lines()) {
                if (line.find(fragment) != std::string::npos) return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        } while (std::chrono::steady_clock::now() < deadline);
        return false;
    }

private:
    std::string path_;
    int fd_ = -1;
    std::vector<std::string> lines_;
};
