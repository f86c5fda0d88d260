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
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "common/logging.h"
#include "common/paths.h"
#include "common/testing/wait.h"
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

using Clock = std::chrono::steady_clock;

// The signals handled so far and when the last of them was.
std::atomic<int> handledSignals{0};
std::atomic<Clock::rep> lastSignalAt{0};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<Clock::rep>::is_always_lock_free);

extern "C" void NoteSignal(int) {
    lastSignalAt = Clock::now().time_since_epoch().count();
    ++handledSignals;
}

// How one line fared that waited for room while signals cut into its wait.
struct SignalledLine {
    bool ended = false;
    bool sent = true;
    Clock::duration took{};      // from the call to its return
    bool seenWaiting = false;    // a signal was sent while it waited
    bool spun = false;           // it neither waited nor ended within the margin
    int waitsAfterDeadline = 0;  // waits it began when its deadline had passed
};

// Where a line's thread is, seen from outside.
enum class LineState { kWaiting, kDone, kSpinning };

// Sends a line through a socket that waits up to `span` for room (the
// logger's queue full) on a thread of its own, and cuts each of the line's
// waits short with a signal as soon as the wait has begun (the thread sleeps
// in a system call: from its first one on, it is inside the send). A wait
// that started again with each signal would never end. The line's deadline
// was set before its first wait, so a wait begun after a signal that came
// later than `span` past the first wait's start is one begun past the
// deadline; the count stops at three.
SignalledLine SendWhileSignalled(std::chrono::milliseconds span) {
    // Shared with the line's thread, which a line that never ends outlives.
    struct Line {
        explicit Line(std::chrono::milliseconds span) : socket(span) {}
        const LoggerSocket socket;
        std::atomic<pid_t> sender{0};
        std::atomic<bool> done{false};
        std::atomic<bool> release{false};
        bool sent = true;
        Clock::duration took{};
    };
    const auto line = std::make_shared<Line>(span);
    std::thread sending([line] {
        line->sender = gettid();
        const auto called = Clock::now();
        line->sent = line->socket.Send("the line", 8);
        line->took = Clock::now() - called;
        line->done = true;
        // Stays until the last signal is handled, so none reaches another thread.
        WaitUntil([&] { return line->release.load(); });
    });
    // Watched without a pause, so that the signal comes as soon as the wait
    // has begun; a line that runs on without waiting or ending for the whole
    // margin spins, and the watch ends there.
    const auto stateOfLine = [&] {
        const auto spinning = Clock::now() + kEventMargin;
        for (;;) {
            if (line->done) return LineState::kDone;
            if (line->sender != 0 && BlocksInASystemCall(line->sender)) return LineState::kWaiting;
            if (Clock::now() > spinning) return LineState::kSpinning;
            std::this_thread::yield();
        }
    };
    SignalledLine result;
    LineState state = stateOfLine();
    if (state == LineState::kWaiting) {
        result.seenWaiting = true;
        const auto pastDeadline = Clock::now() + span;
        do {
            const int handled = handledSignals;
            tgkill(getpid(), line->sender, SIGUSR2);
            if (!WaitUntil([&] { return handledSignals > handled; })) break;
            const bool late = Clock::time_point(Clock::duration(lastSignalAt.load())) > pastDeadline;
            state = stateOfLine();
            if (state == LineState::kWaiting && late) ++result.waitsAfterDeadline;
        } while (state == LineState::kWaiting && result.waitsAfterDeadline < 3);
    }
    result.spun = state == LineState::kSpinning;
    result.ended = WaitUntil([&] { return line->done.load(); });
    line->release = true;
    if (!result.ended) {
        sending.detach();
        return result;
    }
    sending.join();
    result.sent = line->sent;
    result.took = line->took;
    return result;
}

TEST(LoggerSocket, SignalsDoNotLengthenTheWaitForRoom) {
    StalledLogger logger;
    ASSERT_TRUE(logger.Listening());
    FillQueue();

    // Every signal cuts the wait short (no restart, as any daemon handler).
    struct sigaction action {};
    action.sa_handler = NoteSignal;
    sigemptyset(&action.sa_mask);
    struct sigaction previous {};
    ASSERT_EQ(sigaction(SIGUSR2, &action, &previous), 0);

    // A line that ended before this thread saw it wait tells nothing: again
    // with a longer wait, a few times.
    SignalledLine line;
    std::chrono::milliseconds span = 300ms;
    Clock::duration spent{};
    for (int attempt = 0; attempt < 8 && spent < kEventMargin; ++attempt, span *= 2) {
        line = SendWhileSignalled(span);
        spent += line.took;
        if (line.seenWaiting || line.spun || !line.ended) break;
    }
    sigaction(SIGUSR2, &previous, nullptr);
    ASSERT_FALSE(line.spun) << "the line neither waited nor ended: it spun";
    ASSERT_TRUE(line.ended) << "the line waited on and on";
    ASSERT_TRUE(line.seenWaiting) << "the line never waited";
    EXPECT_FALSE(line.sent) << "the logger never made room";
    EXPECT_EQ(line.waitsAfterDeadline, 0) << "a signal started the wait again";
    EXPECT_GE(line.took, span) << "a signal ended the wait";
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
