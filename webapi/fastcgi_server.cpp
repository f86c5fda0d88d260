#include "webapi/fastcgi_server.h"

#include <fcgiapp.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <mutex>
#include <string>

#include "common/daemon/daemon_thread.h"
#include "common/errors.h"
#include "common/logging.h"
#include "webapi/fastcgi_exchange.h"

namespace vorn {

namespace {

void CloseOnExec(int fd) {
    if (fd >= 0) fcntl(fd, F_SETFD, fcntl(fd, F_GETFD) | FD_CLOEXEC);
}

// The web server keeps a connection open between requests, and the worker
// waits on it for the next one; a connection idle this long is closed, so
// that the worker takes new connections again and sees a stop.
void LimitIdleWait(int fd) {
    const timeval idle{1, 0};
    if (fd >= 0) setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &idle, sizeof(idle));
}

// The library's global state, set up once before any worker accepts.
void InitFastCgiLibrary() {
    static std::once_flag once;
    static int result = 0;
    std::call_once(once, [] { result = FCGX_Init(); });
    if (result != 0) ThrowError(SOURCE_FAST_CGI, ErrorDetails(FAST_CGI_INIT), WHERE);
}

}  // namespace

FastCgiServer::FastCgiServer(int port) {
    InitFastCgiLibrary();
    // Opened here rather than by FCGX_OpenSocket, which ends the process when
    // the port is taken. Close-on-exec: children of the log export must not
    // keep the port.
    socket_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int reuse = 1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (socket_ < 0 || setsockopt(socket_, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof(reuse)) != 0 ||
        bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || listen(socket_, kBacklog) != 0) {
        const std::string text = "127.0.0.1:" + std::to_string(port) + " " + std::strerror(errno);
        if (socket_ >= 0) close(socket_);
        socket_ = -1;
        ThrowError(SOURCE_FAST_CGI, ErrorDetails(SOCKET_INIT, text), WHERE);
    }
}

FastCgiServer::~FastCgiServer() {
    Stop();
    Join();
    if (socket_ >= 0) close(socket_);
}

void FastCgiServer::Start(Handler handler, int workers) {
    handler_ = std::move(handler);
    for (int i = 0; i < workers; ++i) {
        requests_.push_back(std::make_unique<FCGX_Request>());
        if (FCGX_InitRequest(requests_.back().get(), socket_, FCGI_FAIL_ACCEPT_ON_INTR) != 0) {
            requests_.pop_back();
            LogEvent(LOG_ERR, SOURCE_FAST_CGI, REQUEST);
            continue;
        }
        workers_.push_back(StartThread("worker", [this, request = requests_.back().get()] { WorkerTask(request); }));
    }
}

void FastCgiServer::Stop() {
    std::lock_guard<std::mutex> lock(connectionsMutex_);
    if (stopping_.exchange(true)) return;
    // Ends the workers' waits in accept, and their writes to clients.
    if (socket_ >= 0) shutdown(socket_, SHUT_RD);
    for (const int connection : connections_) shutdown(connection, SHUT_RDWR);
}

bool FastCgiServer::Track(int connection) {
    std::lock_guard<std::mutex> lock(connectionsMutex_);
    if (stopping_) return false;
    connections_.insert(connection);
    return true;
}

// Before the connection is closed, so that Stop never shuts down a number
// that meanwhile belongs to another file.
void FastCgiServer::Untrack(int connection) {
    std::lock_guard<std::mutex> lock(connectionsMutex_);
    connections_.erase(connection);
}

void FastCgiServer::Join() {
    for (auto& worker : workers_) {
        if (worker.joinable()) worker.join();
    }
}

void FastCgiServer::WorkerTask(FCGX_Request* request) {
    while (!stopping_) {
        if (FCGX_Accept_r(request) < 0) {
            if (stopping_) break;
            LogEvent(LOG_DEBUG, SOURCE_FAST_CGI, ACCEPT, "FCGX_Accept error");
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        // Nor a client's connection.
        const int connection = request->ipcFd;
        CloseOnExec(connection);
        LimitIdleWait(connection);
        if (Track(connection)) {
            FastCgiRequest in(*request);
            FastCgiOutput out(request->out);
            try {
                handler_(in, out);
            } catch (...) {
                ExceptionHandler(true);
            }
            FCGX_FFlush(request->out);
            Untrack(connection);
        }
        FCGX_Finish_r(request);
    }
    FCGX_Free(request, 0);
}

int ConfiguredFastCgiPort() {
    const char* text = std::getenv("VORN_WEBD_PORT");
    if (text == nullptr || *text == '\0') return FastCgiServer::kDefaultPort;
    char* end = nullptr;
    const long port = std::strtol(text, &end, 10);
    return *end == '\0' && port > 0 && port < 65536 ? static_cast<int>(port) : FastCgiServer::kDefaultPort;
}

}  // namespace vorn
