// The socket daemons log through, against a logger that reads nothing: the
// crash path never waits, and a waiting line waits once, however often
// signals interrupt it. Runs with VORN_ROOT set to a test root.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "common/logging.h"
#include "common/paths.h"
#include "common/unique_fd.h"

namespace {

using namespace std::chrono_literals;

// A logger listening on <root>/dev/log that reads a datagram only when asked.
// Never the machine's own: without a test root it does not listen.
class StalledLogger {
public:
    StalledLogger() : path_(RootPath("/dev/log")), socket_(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        if (VornRoot().empty()) return;
        std::filesystem::create_directories(std::filesystem::path(path_).parent_path());
        std::filesystem::remove(path_);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        path_.copy(address.sun_path, sizeof(address.sun_path) - 1);
        listening_ = bind(socket_.Get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    }
    ~StalledLogger() {
        if (listening_) std::filesystem::remove(path_);
    }
    StalledLogger(const StalledLogger&) = delete;
    StalledLogger& operator=(const StalledLogger&) = delete;

    bool Listening() const { return listening_; }
    // The next datagram queued, or "" when none is.
    std::string Read() const {
        char buffer[512];
        const ssize_t got = recv(socket_.Get(), buffer, sizeof(buffer), MSG_DONTWAIT);
        return got > 0 ? std::string(buffer, static_cast<size_t>(got)) : std::string();
    }

private:
    std::string path_;
    UniqueFd socket_;
    bool listening_ = false;
};

// Fills the logger's queue through a socket that never waits; it would hang
// here if it did.
void FillQueue() {
    const LoggerSocket crashPath;
    int queued = 0;
    while (crashPath.Send("filler", 6)) ++queued;
    ASSERT_GT(queued, 0);
    EXPECT_FALSE(crashPath.Send("one more", 8));
}

extern "C" void IgnoreSignal(int) {}

TEST(LoggerSocket, SignalsDoNotLengthenTheWaitForRoom) {
    StalledLogger logger;
    ASSERT_TRUE(logger.Listening());
    const LoggerSocket waiting(300ms);
    FillQueue();

    // Every signal cuts the wait short (no restart, as any daemon handler).
    struct sigaction action {};
    action.sa_handler = IgnoreSignal;
    sigemptyset(&action.sa_mask);
    struct sigaction previous {};
    ASSERT_EQ(sigaction(SIGUSR2, &action, &previous), 0);

    std::atomic<pid_t> sender{0};
    std::atomic<bool> done{false};
    bool sent = true;
    std::thread line([&] {
        sender = gettid();
        sent = waiting.Send("the line", 8);
        done = true;
    });
    while (sender == 0) std::this_thread::yield();
    // Far more signals than fit into the wait, each well within it: a wait
    // that started again with each one would outlast them all.
    constexpr int kSignals = 200;
    int signals = 0;
    for (; signals < kSignals && !done; ++signals) {
        tgkill(getpid(), sender, SIGUSR2);
        std::this_thread::sleep_for(20ms);
    }
    line.join();
    sigaction(SIGUSR2, &previous, nullptr);
    EXPECT_FALSE(sent) << "the logger never made room";
    EXPECT_LT(signals, kSignals) << "the line waited until the signals stopped";
}

// A logger started anew listens on a new socket under the same name.
TEST(LoggerSocket, AWaitingSocketReachesALoggerStartedAnew) {
    std::optional<StalledLogger> logger(std::in_place);
    ASSERT_TRUE(logger->Listening());
    const LoggerSocket waiting(5s);
    EXPECT_TRUE(waiting.Send("first", 5));
    EXPECT_EQ(logger->Read(), "first");
    logger.reset();
    EXPECT_FALSE(waiting.Send("lost", 4)) << "no logger";
    logger.emplace();
    ASSERT_TRUE(logger->Listening());
    EXPECT_TRUE(waiting.Send("second", 6));
    EXPECT_EQ(logger->Read(), "second");
}

}  // namespace
