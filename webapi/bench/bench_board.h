#pragma once
// The gateway's road for the benchmarks: a board laid out under a temporary
// root, helmd (or its stand-in), webd and nginx started as processes on the
// benchmark's private bus, and a keep-alive HTTP client.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/constants.h"
#include "common/dbus/bus_connection.h"
#include "common/dbus/dbus_wire.h"
#include "common/errors.h"
#include "common/testing/wait.h"

extern char** environ;

namespace webd_bench {

inline std::string Binary(const std::string& name) { return std::string(VORN_BINARY_DIR) + "/bin/" + name; }

// A child process, ended with SIGTERM (SIGQUIT for nginx) and reaped on destruction.
class Process {
public:
    explicit Process(const std::vector<std::string>& argv, int endSignal = SIGTERM) : endSignal_(endSignal) {
        std::vector<char*> args;
        for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
        args.push_back(nullptr);
        if (posix_spawnp(&pid_, args[0], nullptr, nullptr, args.data(), environ) != 0) pid_ = -1;
    }
    ~Process() {
        if (pid_ <= 0) return;
        kill(pid_, endSignal_);
        waitpid(pid_, nullptr, 0);
    }
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;
    pid_t Pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int endSignal_;
};

inline sockaddr_in Loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

inline int FreePort() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = Loopback(0);
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    socklen_t length = sizeof(address);
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
}

inline bool Accepts(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in address = Loopback(port);
    const bool connected = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
    close(fd);
    return connected;
}

inline Variant CallDaemon(BusConnection& client, const std::string& destination, const std::string& member,
                          const Variant& body, int timeoutMs = 65000) {
    BusMessage call;
    call.NewMethodCall(destination, kObjectPath, kCommandInterface, member);
    AppendVariant(body, call);
    ReplyMessage reply = client.CallBlocking(call, timeoutMs);
    if (reply.IsValid()) return ReadVariant(reply);
    client.GetLastError();  // a pending error would refuse the next calls
    return Variant();
}

inline bool WaitInitialized(const std::string& busName) {
    BusConnection client;
    client.Connect();
    return WaitUntil([&] {
        return GetFieldOr(kReturnCode, CallDaemon(client, busName, kInitializationMember, MapVariant{}, 1000),
                          Variant()) == Variant(OK);
    });
}

// A simulated board under a temporary root, removed at the end.
class Board {
public:
    Board() {
        char dir[] = "/tmp/vorn-webd-bench.XXXXXX";
        if (mkdtemp(dir) == nullptr) return;
        root_ = dir;
        const std::string layout = std::string(VORN_SOURCE_DIR) + "/scripts/lay-out-board '" + root_ + "' '" +
                                   VORN_BINARY_DIR + "' >/dev/null";
        if (std::system(layout.c_str()) != 0) return;
        setenv("VORN_ROOT", root_.c_str(), 1);
        setenv("PATH", (std::string(VORN_SOURCE_DIR) + "/platform/bin:" + std::getenv("PATH")).c_str(), 1);
        ready_ = true;
    }
    ~Board() {
        if (!root_.empty()) std::system(("rm -rf '" + root_ + "'").c_str());
    }
    bool Ready() const { return ready_; }
    const std::string& Root() const { return root_; }

private:
    std::string root_;
    bool ready_ = false;
};

// webd on a free FastCGI port and nginx with the board's site on another.
class Gateway {
public:
    explicit Gateway(const Board& board) : fastcgiPort_(FreePort()), httpPort_(FreePort()) {
        setenv("VORN_WEBD_PORT", std::to_string(fastcgiPort_).c_str(), 1);
        webd_ = std::make_unique<Process>(std::vector<std::string>{Binary("webd")});
        const std::string conf = board.Root() + "/etc/nginx";
        const std::string render = std::string(VORN_SOURCE_DIR) + "/scripts/board-nginx-conf '" + board.Root() +
                                   "' " + std::to_string(httpPort_) + " " + std::to_string(fastcgiPort_) + " >/dev/null";
        if (std::system(render.c_str()) != 0) return;
        extraConf_ = conf + "/conf.d";
        if (!WaitInitialized(kWebdBusName) || !WaitUntil([&] { return Accepts(fastcgiPort_); })) return;
        ready_ = true;
    }
    // Starts nginx once the site and any extra server are written.
    bool StartWebServer(const Board& board) {
        const std::string conf = board.Root() + "/etc/nginx";
        nginx_ = std::make_unique<Process>(
            std::vector<std::string>{"nginx", "-p", conf + "/", "-c", conf + "/nginx.conf", "-e",
                                     board.Root() + "/var/log/nginx/error.log", "-g", "daemon off;"},
            SIGQUIT);
        return ready_ && WaitUntil([&] { return Accepts(httpPort_); });
    }
    int HttpPort() const { return httpPort_; }
    int FastCgiPort() const { return fastcgiPort_; }
    pid_t WebdPid() const { return webd_->Pid(); }
    // Where another server block of nginx may be put before it starts.
    const std::string& ExtraConfDirectory() const { return extraConf_; }

private:
    int fastcgiPort_;
    int httpPort_;
    std::string extraConf_;
    std::unique_ptr<Process> webd_;
    std::unique_ptr<Process> nginx_;
    bool ready_ = false;
};

// HTTP/1.1 over a kept-alive connection, as a browser's API client talks.
// The server ends a connection now and then (nginx after 1000 requests, or
// one left idle): the client then connects anew, as a browser does, and sends
// a GET the server closed on unanswered once more.
class HttpClient {
public:
    explicit HttpClient(int port) : port_(port) { Connect(); }
    ~HttpClient() { Disconnect(); }
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // The body of a GET; empty when the answer is not a 200 with a length.
    std::string Get(const std::string& target) {
        for (int attempt = 0; attempt < 2; ++attempt) {
            if (fd_ < 0 && !Connect()) return {};
            const std::optional<Answer> answer = Exchange(target);
            if (!answer) {  // closed before a byte of the answer came
                Disconnect();
                continue;
            }
            if (answer->closes) Disconnect();
            return answer->body;
        }
        return {};
    }

private:
    struct Answer {
        std::string body;
        bool closes = false;  // the server ends the connection after it
    };

    bool Connect() {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_in address = Loopback(port_);
        if (fd_ >= 0 && connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0) return true;
        Disconnect();
        return false;
    }
    void Disconnect() {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
        buffer_.clear();
    }

    // None when the connection was closed before any of the answer came.
    std::optional<Answer> Exchange(const std::string& target) {
        const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        if (send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
            return std::nullopt;
        }
        size_t end;
        while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
            if (!Fill()) return buffer_.empty() ? std::nullopt : std::optional<Answer>(Answer{{}, true});
        }
        const std::string head = buffer_.substr(0, end);
        buffer_.erase(0, end + 4);
        Answer answer;
        size_t length = 0;
        std::istringstream lines(head);
        for (std::string line; std::getline(lines, line);) {
            if (strncasecmp(line.c_str(), "Content-Length:", 15) == 0) length = std::strtoul(line.c_str() + 15, nullptr, 10);
            if (strncasecmp(line.c_str(), "Connection: close", 17) == 0) answer.closes = true;
        }
        while (buffer_.size() < length) {
            if (!Fill()) return Answer{{}, true};
        }
        if (head.compare(0, 12, "HTTP/1.1 200") == 0) answer.body = buffer_.substr(0, length);
        buffer_.erase(0, length);
        return answer;
    }

    bool Fill() {
        char block[65536];
        const ssize_t got = recv(fd_, block, sizeof(block), 0);
        if (got <= 0) return false;
        buffer_.append(block, static_cast<size_t>(got));
        return true;
    }

    int port_;
    int fd_ = -1;
    std::string buffer_;
};

}  // namespace webd_bench
