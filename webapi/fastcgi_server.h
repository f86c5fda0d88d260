#pragma once
// The FastCGI side of the gateway: a listening socket on the loopback
// address (only the local web server may speak FastCGI to it) and the worker
// threads that accept requests and answer them.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "webapi/http_exchange.h"

struct FCGX_Request;

namespace vorn {

class FastCgiServer {
public:
    static constexpr int kDefaultPort = 9000;
    // Connections wait in the listening queue while every worker is busy:
    // the web server opens one per request it forwards, and one refused for
    // a full queue is retried only seconds later, until the web server gives
    // up on it (nginx: a 504 after 60 s). The queue holds more connections
    // than nginx can open (2 workers of 256 connections each); the kernel
    // clamps it to net.core.somaxconn.
    static constexpr int kBacklog = 1024;
    static constexpr int kWorkers = 4;

    using Handler = std::function<void(HttpRequest& request, HttpOutput& out)>;

    // Listens on 127.0.0.1:port; raises SOCKET_INIT when the port cannot be
    // taken.
    explicit FastCgiServer(int port);
    // Stops and joins the workers, closes the socket.
    ~FastCgiServer();
    FastCgiServer(const FastCgiServer&) = delete;
    FastCgiServer& operator=(const FastCgiServer&) = delete;

    // Starts the "worker" threads; each answers one request at a time.
    void Start(Handler handler, int workers = kWorkers);
    // Any thread, idempotent: no new request is accepted, and the
    // connections of requests being answered are shut down, so that a
    // download to a client that stopped reading cannot hold up the end.
    void Stop();
    void Join();

private:
    void WorkerTask(FCGX_Request* request);
    // The connections of the requests being answered; false when stopping.
    bool Track(int connection);
    void Untrack(int connection);

    int socket_ = -1;
    std::mutex connectionsMutex_;
    std::set<int> connections_;
    Handler handler_;
    std::atomic<bool> stopping_{false};
    std::vector<std::unique_ptr<FCGX_Request>> requests_;
    std::vector<std::thread> workers_;
};

// The FastCGI port: VORN_WEBD_PORT when set to a port number, else 9000.
int ConfiguredFastCgiPort();

}  // namespace vorn
