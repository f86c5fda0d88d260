#pragma once
// The gateway as a client meets it: a simulated board under $VORN_ROOT, the
// test's private bus, helmd (real or played by the stand-in), webd on a free
// loopback port and Debian's nginx in front of it on another; requests made
// with curl, or with a small FastCGI client straight to webd's FastCGI port.

#include <arpa/inet.h>
#include <strings.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <json/json.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/constants.h"
#include "common/dbus/bus_connection.h"
#include "common/dbus/dbus_wire.h"
#include "common/errors.h"
#include "common/paths.h"
#include "common/testing/bus_client.h"
#include "common/testing/child_process.h"
#include "common/testing/daemon_ready.h"
#include "common/testing/loopback_port.h"
#include "common/testing/log_socket.h"
#include "common/testing/wait.h"
#include "control/tests/helmd_fixture.h"
#include "fastcgi_client.h"

namespace webd_test {

inline std::string Binary(const std::string& name) { return std::string(VORN_BINARY_DIR) + "/bin/" + name; }

inline std::string ReadText(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

inline void WriteText(const std::string& path, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
}


inline bool Accepts(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool connected = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    close(fd);
    return connected;
}

using helmd_test::LayOutBoard;
using helmd_test::ReturnCode;

// A daemon started as a child and waited for until "initialization" says OK.
class DaemonProcess {
public:
    DaemonProcess(const std::vector<std::string>& argv, const std::string& busName, BusClient& client)
        : child_(std::make_unique<Child>(argv)) {
        ready_ = WaitInitialized(client, *child_, busName);
    }
    bool Ready() const { return ready_; }
    Child& Process() { return *child_; }
    // SIGTERM, then the outcome.
    Outcome Stop() {
        child_->Signal(SIGTERM);
        return child_->Finish();
    }

private:
    std::unique_ptr<Child> child_;
    bool ready_ = false;
};

// The helmd stand-in: see helmd_standin.cpp.
class HelmdStandin {
public:
    HelmdStandin() {
        directory_ = RootPath("/standin");
        std::filesystem::create_directories(directory_);
        setenv("HELMD_STANDIN_DIR", directory_.c_str(), 1);
        setenv("HELMD_STANDIN_LOG", LogPath().c_str(), 1);
        std::filesystem::remove(LogPath());
        child_ = std::make_unique<Child>(std::vector<std::string>{Binary("webd_helmd_standin")});
        ready_ = child_->ReadLine(10000) == "ready";
    }
    ~HelmdStandin() { Stop(); }
    void Stop() {
        if (!child_) return;
        child_->Signal(SIGTERM);
        child_->Finish();
        child_.reset();
    }
    bool Ready() const { return ready_; }
    // The reply to every command `act` from now on.
    void SetReply(const std::string& act, const std::string& json) { WriteText(directory_ + "/" + act + ".json", json); }
    void ClearReply(const std::string& act) { std::filesystem::remove(directory_ + "/" + act + ".json"); }
    std::string LogPath() const { return directory_ + "/calls.log"; }
    // The recorded calls: {received ms, in flight, request text}.
    struct Call {
        long long receivedMs;
        int inFlight;
        std::string request;
    };
    std::vector<Call> Calls() const {
        std::vector<Call> calls;
        std::istringstream lines(ReadText(LogPath()));
        for (std::string line; std::getline(lines, line);) {
            std::istringstream fields(line);
            Call call;
            fields >> call.receivedMs >> call.inFlight;
            std::getline(fields, call.request);
            calls.push_back(call);
        }
        return calls;
    }

private:
    std::string directory_;
    std::unique_ptr<Child> child_;
    bool ready_ = false;
};

// webd on a free FastCGI port.
class Webd {
public:
    explicit Webd(BusClient& client, int port = FreePort()) : port_(port) {
        setenv("VORN_WEBD_PORT", std::to_string(port_).c_str(), 1);
        process_ = std::make_unique<DaemonProcess>(std::vector<std::string>{Binary("webd")}, kWebdBusName, client);
        ready_ = process_->Ready() && WaitUntil([&] { return Accepts(port_); }, std::chrono::seconds(10));
    }
    ~Webd() {
        if (process_) Stop();
    }
    Outcome Stop() {
        Outcome outcome = process_->Stop();
        process_.reset();
        if (!outcome.err.empty()) std::cerr << "webd stderr:\n" << outcome.err << std::endl;
        return outcome;
    }
    bool Ready() const { return ready_; }
    int Port() const { return port_; }
    Child& Process() { return process_->Process(); }

private:
    int port_;
    std::unique_ptr<DaemonProcess> process_;
    bool ready_ = false;
};

// Debian's nginx with the project's site, as scripts/board-nginx-conf renders it.
class Nginx {
public:
    Nginx(int fastcgiPort, int httpPort = FreePort()) : port_(httpPort) {
        const std::string root = VornRoot();
        const std::string conf = root + "/etc/nginx";
        const std::string script = std::string(VORN_SOURCE_DIR) + "/scripts/board-nginx-conf '" + root + "' " +
                                   std::to_string(port_) + " " + std::to_string(fastcgiPort) + " >/dev/null";
        if (std::system(script.c_str()) != 0) return;
        child_ = std::make_unique<Child>(std::vector<std::string>{"nginx", "-p", conf + "/", "-c", conf + "/nginx.conf",
                                                                  "-e", root + "/var/log/nginx/error.log", "-g",
                                                                  "daemon off;"});
        ready_ = WaitUntil([&] { return Accepts(port_); }, std::chrono::seconds(10));
    }
    ~Nginx() {
        if (!child_) return;
        child_->Signal(SIGQUIT);
        child_->Finish();
    }
    bool Ready() const { return ready_; }
    int Port() const { return port_; }
    std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

private:
    int port_;
    std::unique_ptr<Child> child_;
    bool ready_ = false;
};

// The stand-in, webd and nginx, for the tests that need the whole road on a
// board of their own.
struct Road {
    explicit Road(::BusClient& client) : webd(client), nginx(webd.Port()) {}
    bool Ready() const { return helmd.Ready() && webd.Ready() && nginx.Ready(); }
    HelmdStandin helmd;
    Webd webd;
    Nginx nginx;
};

// A board with the whole road up: the logger socket, a bus client, helmd
// (its stand-in, or the real one), webd and nginx in front of it.
class GatewayBoard {
public:
    enum class Helmd { kStandin, kReal };

    explicit GatewayBoard(Helmd kind) {
        LayOutBoard();
        log_ = std::make_unique<LogSocket>();
        if (kind == Helmd::kStandin) {
            standin_ = std::make_unique<HelmdStandin>();
            if (!standin_->Ready()) return;
        } else {
            helmd_ = std::make_unique<helmd_test::HelmdProcess>();
            if (!helmd_->WaitReady(client_)) return;
        }
        webd_ = std::make_unique<Webd>(client_);
        if (!webd_->Ready()) return;
        nginx_ = std::make_unique<Nginx>(webd_->Port());
        ready_ = nginx_->Ready();
    }
    ~GatewayBoard() {
        nginx_.reset();
        webd_.reset();
        if (helmd_) {
            helmd_->Process().Signal(SIGTERM);
            helmd_->Finish();
        }
    }
    // Everything started; otherwise what nginx had to say.
    ::testing::AssertionResult Ready() const {
        if (ready_) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "the board did not start: "
                                             << ReadText(RootPath("/var/log/nginx/error.log"));
    }

    LogSocket& Log() { return *log_; }
    ::BusClient& Client() { return client_; }
    HelmdStandin& Standin() { return *standin_; }
    Webd& WebdProcess() { return *webd_; }
    Nginx& Web() { return *nginx_; }

private:
    std::unique_ptr<LogSocket> log_;
    helmd_test::BusClient client_;
    std::unique_ptr<HelmdStandin> standin_;
    std::unique_ptr<helmd_test::HelmdProcess> helmd_;
    std::unique_ptr<Webd> webd_;
    std::unique_ptr<Nginx> nginx_;
    bool ready_ = false;
};

// The tests of one program on one board, started once for them all.
template <GatewayBoard::Helmd kHelmd>
class BoardSuite : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        board_ = new GatewayBoard(kHelmd);
        ASSERT_TRUE(board_->Ready());
    }
    static void TearDownTestSuite() {
        delete board_;
        board_ = nullptr;
    }
    static GatewayBoard& Board() { return *board_; }

private:
    static inline GatewayBoard* board_ = nullptr;
};

// One curl run: exit status, HTTP status, header lines and body.
struct HttpAnswer {
    int curlStatus = -1;
    int httpStatus = 0;
    std::vector<std::string> headerLines;
    std::string body;

    // The value of the first header of that name (case-insensitive), or "".
    std::string Header(const std::string& name) const {
        for (const auto& line : headerLines) {
            const auto colon = line.find(':');
            if (colon == std::string::npos || colon != name.size()) continue;
            if (strncasecmp(line.c_str(), name.c_str(), colon) != 0) continue;
            std::string value = line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ') value.erase(0, 1);
            return value;
        }
        return {};
    }
    Json::Value Json() const {
        Json::Value root;
        Json::Reader().parse(body, root);
        return root;
    }
};

// curl <arguments> <url>, with the body into `bodyPath` (a scratch file when empty).
inline HttpAnswer Curl(const std::string& url, const std::vector<std::string>& arguments = {},
                       std::string bodyPath = {}) {
    static std::atomic<int> counter{0};
    const std::string scratch = (std::filesystem::temp_directory_path() /
                                 ("webd-curl." + std::to_string(getpid()) + "." + std::to_string(++counter)))
                                    .string();
    const bool keepBody = !bodyPath.empty();
    if (!keepBody) bodyPath = scratch + ".body";
    std::vector<std::string> argv{"curl", "-s", "-S", "-o", bodyPath, "-D", scratch + ".head", "-w", "%{http_code}",
                                  "--max-time", "200"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    argv.push_back(url);
    Child curl(argv);
    const Outcome outcome = curl.Finish();
    HttpAnswer answer;
    answer.curlStatus = outcome.status;
    answer.httpStatus = std::atoi(outcome.out.c_str());
    std::istringstream head(ReadText(scratch + ".head"));
    for (std::string line; std::getline(head, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty() && line.rfind("HTTP/", 0) != 0) answer.headerLines.push_back(line);
    }
    if (!keepBody) answer.body = ReadText(bodyPath);
    std::filesystem::remove(scratch + ".head");
    if (!keepBody) std::filesystem::remove(bodyPath);
    return answer;
}

// A download read at the test's pace, as a client that stops reading and
// goes on later: HTTP/1.0 over a socket with a small receive buffer, so that
// what the client has not read stays with nginx and webd.
class PacedDownload {
public:
    PacedDownload(int port, const std::string& target) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int small = 64 * 1024;
        setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) return;
        const std::string request = "GET " + target + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
        send(fd_, request.data(), request.size(), MSG_NOSIGNAL);
        // The header block, byte by byte so that no body byte is taken.
        std::string head;
        char c;
        while (head.find("\r\n\r\n") == std::string::npos && recv(fd_, &c, 1, 0) == 1) head += c;
        std::istringstream lines(head);
        std::string line;
        std::getline(lines, line);
        if (line.size() > 12) status_ = std::atoi(line.c_str() + 9);
        for (; std::getline(lines, line);) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (!line.empty()) answer_.headerLines.push_back(line);
        }
        answer_.httpStatus = status_;
    }
    ~PacedDownload() { close(fd_); }
    PacedDownload(const PacedDownload&) = delete;
    PacedDownload& operator=(const PacedDownload&) = delete;

    int Status() const { return status_; }
    std::string Header(const std::string& name) const { return answer_.Header(name); }
    uint64_t ContentLength() const { return std::strtoull(Header("Content-Length").c_str(), nullptr, 10); }
    uint64_t Received() const { return received_; }
    // Reads `count` more bytes of the body (fewer at its end).
    void Read(uint64_t count) {
        char buffer[65536];
        while (count > 0) {
            const ssize_t got = recv(fd_, buffer, std::min<uint64_t>(count, sizeof(buffer)), 0);
            if (got <= 0) return;
            received_ += static_cast<uint64_t>(got);
            count -= static_cast<uint64_t>(got);
        }
    }
    // Reads to the end of the connection.
    void ReadToEnd() { Read(UINT64_MAX); }

private:
    int fd_ = -1;
    int status_ = 0;
    HttpAnswer answer_;
    uint64_t received_ = 0;
};

}  // namespace webd_test
