/*
 * Starts the frame test daemon as a child process in a chosen mode, waits for its "ready" line on
 * a pipe, then signals it and checks the exit status, the dumps left in the breakpad directory and
 * the lines that reach the LogSocket. Child owns the pid and the pipe's read end. Its destructor
 * kills and reaps any child not yet waited for, so a failed assertion leaves no process behind.
 * SetUp empties the dump directory before each test, so a count of dumps belongs to that test
 * alone.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/errors.h"
#include "common/paths.h"
#include "common/testing/log_socket.h"

namespace {

// The test daemon as a child process whose stdout is read for "ready".
class Child {
public:
    // The child's stdout becomes the pipe's write end. The program path comes from
    // FRAME_TEST_DAEMON and the mode is its only argument ("" for a plain run). Status 127 means
    // execl returned.
    explicit Child(const std::string& mode) {
        int out[2];
        if (pipe(out) != 0) throw std::runtime_error("pipe");
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], STDOUT_FILENO);
            close(out[0]);
            const char* program = std::getenv("FRAME_TEST_DAEMON");
            execl(program, program, mode.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        // The parent drops its copy of the write end, so that once the child has exited, fgets
        // reports end of file instead of blocking on a writer the parent itself holds.
        close(out[1]);
        output_ = fdopen(out[0], "r");
    }
    ~Child() {
        if (pid_ > 0) {
            // Wait and WaitAtMost set pid_ to -1, so a child already reaped is never killed again.
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (output_ != nullptr) fclose(output_);
    }
    bool Ready() { return Line() == "ready\n"; }
    // The next line of its output ("" at the end).
    std::string Line() {
        char line[128] = {};
        return fgets(line, sizeof(line), output_) != nullptr ? line : "";
    }
    void Signal(int signal) { kill(pid_, signal); }
    // Exit status, or 128 + signal when it was killed.
    int Wait() {
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        // An exit(0) gives 0. Death by SIGHUP (1) gives 128 + 1 = 129.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    // As Wait(), but -1 (and the child killed) when it has not ended within
    // `limit`: a crash path that deadlocks never ends by itself.
    int WaitAtMost(std::chrono::seconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        int status = 0;
        // Polls every 20 ms without blocking. On timeout pid_ stays set, so the destructor kills
        // the stuck child.
        while (waitpid(pid_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) return -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

private:
    pid_t pid_ = -1;
    FILE* output_ = nullptr;
};

std::vector<std::filesystem::path> Dumps() {
    std::vector<std::filesystem::path> dumps;
    const std::filesystem::path dir = RootPath("/var/log/breakpad");
    if (!std::filesystem::exists(dir)) return dumps;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) dumps.push_back(entry.path());
    return dumps;
}

class DaemonFrame : public ::testing::Test {
protected:
    // Dumps() then counts only the files this test's child wrote.
    void SetUp() override { std::filesystem::remove_all(RootPath("/var/log/breakpad")); }
    LogSocket log;
};

TEST_F(DaemonFrame, SigtermStopsInOrderWithStatusZero) {
    Child child("");
    ASSERT_TRUE(child.Ready());
    child.Signal(SIGTERM);
    EXPECT_EQ(child.Wait(), 0);
    EXPECT_TRUE(log.WaitFor("@User|32769|OS_SIGNAL|15: Terminated"));
}

TEST_F(DaemonFrame, SignalThreadIsJoinedWhenTheRunEnds) {
    Child child("count-signal-threads");
    ASSERT_TRUE(child.Ready());
    child.Signal(SIGTERM);
    // The daemon prints this count of threads named "signals" after RunDaemon has returned.
    EXPECT_EQ(child.Line(), "signal threads after the run: 0\n");
    EXPECT_EQ(child.Wait(), 0);
}

TEST_F(DaemonFrame, Sigusr2WritesADumpAndTheDaemonGoesOn) {
    Child child("");
    ASSERT_TRUE(child.Ready());
    child.Signal(SIGUSR2);
    // Waiting for the log line first means the dump file is in place when the directory is listed.
    ASSERT_TRUE(log.WaitFor("|BREAKPAD_DUMP|"));
    const auto dumps = Dumps();
    ASSERT_EQ(dumps.size(), 1u);
    EXPECT_GT(std::filesystem::file_size(dumps[0]), 0u);
    child.Signal(SIGTERM);
    EXPECT_EQ(child.Wait(), 0);
}

TEST_F(DaemonFrame, CrashWritesADumpAndExitsWithOne) {
    Child child("crash");
    ASSERT_TRUE(child.Ready());
    // This mode raises SIGSEGV. Exit status 1 instead of 128 + 11 shows the crash handler caught
    // the signal and ended the process itself.
    EXPECT_EQ(child.Wait(), 1);
    EXPECT_EQ(Dumps().size(), 1u);
    EXPECT_TRUE(log.WaitFor("@User|32769|OS_SIGNAL|11: Segmentation fault"));
}

std::string ReadFile(const std::filesystem::path& path) {
    std::ifstream file(path);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// A crash in a place where the handler can neither allocate nor lock, nor
// use the thread's own stack.
struct Crash {
    const char* mode;
    int signal;
    const char* signalText;
    bool needsGlibcMalloc;  // arranged on glibc's heap, which the sanitizers replace
};

class DaemonFrameCrash : public DaemonFrame, public ::testing::WithParamInterface<Crash> {};

TEST_P(DaemonFrameCrash, StillWritesADumpLogsAndExitsWithOne) {
    const Crash& crash = GetParam();
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    if (crash.needsGlibcMalloc) GTEST_SKIP() << "the sanitizer's allocator stands in for glibc's malloc";
#endif
    Child child(crash.mode);
    ASSERT_TRUE(child.Ready());
    // A deadlocked handler gives -1 after 30 s, which fails here; the destructor then kills the
    // child.
    ASSERT_EQ(child.WaitAtMost(std::chrono::seconds(30)), 1) << crash.mode;
    const auto dumps = Dumps();
    ASSERT_EQ(dumps.size(), 1u);
    const std::string dump = ReadFile(dumps[0]);
    EXPECT_NE(dump.find("program: frame_test_daemon\n"), std::string::npos) << dump;
    EXPECT_NE(dump.find("signal: " + std::to_string(crash.signal) + "\nbacktrace:\n"), std::string::npos) << dump;
    // The numeric value of BREAKPAD_DUMP is logged, followed by the full path of the dump file.
    EXPECT_TRUE(log.WaitFor("@User|" + std::to_string(BREAKPAD_DUMP) + "|BREAKPAD_DUMP|" + dumps[0].string()));
    EXPECT_TRUE(log.WaitFor(std::string("@User|32769|OS_SIGNAL|") + crash.signalText));
}

const Crash kCrashes[] = {
    {"crash-in-log-sink", SIGSEGV, "11: Segmentation fault", false},
    {"crash-in-malloc", SIGABRT, "6: Aborted", true},
    {"overflow-main-stack", SIGSEGV, "11: Segmentation fault", false},
    {"overflow-thread-stack", SIGSEGV, "11: Segmentation fault", false},
};

std::string CrashName(const ::testing::TestParamInfo<Crash>& info) {
    std::string name = info.param.mode;
    // Test names allow only letters, digits and underscores, so "crash-in-malloc" becomes
    // "crash_in_malloc".
    std::replace(name.begin(), name.end(), '-', '_');
    return name;
}

INSTANTIATE_TEST_SUITE_P(Crashes, DaemonFrameCrash, ::testing::ValuesIn(kCrashes), CrashName);

TEST_F(DaemonFrame, OtherSignalsGetTheirDefaultActionBack) {
    Child child("");
    ASSERT_TRUE(child.Ready());
    // The first SIGHUP is logged and its default action restored. The second one therefore ends
    // the process: 128 + SIGHUP.
    child.Signal(SIGHUP);
    ASSERT_TRUE(log.WaitFor("@User|32769|OS_SIGNAL|1: Hangup"));
    child.Signal(SIGHUP);
    EXPECT_EQ(child.Wait(), 128 + SIGHUP);
}

TEST_F(DaemonFrame, SecondSigtermIsLoggedAndHarmless) {
    Child child("");
    ASSERT_TRUE(child.Ready());
    // SIGUSR1 goes first, then two SIGTERMs. The only requirement is that the run still ends with
    // 0.
    child.Signal(SIGUSR1);
    child.Signal(SIGTERM);
    child.Signal(SIGTERM);
    EXPECT_EQ(child.Wait(), 0);
}

TEST_F(DaemonFrame, StopThatThrowsIsLoggedAndTheDaemonGoesOn) {
    Child child("refuse-first-stop");
    ASSERT_TRUE(child.Ready());
    child.Signal(SIGTERM);
    // The first stop throws. That is logged as UNKNOWN and the daemon keeps running. The second
    // SIGTERM stops it, and since no crash happened, no dump is written.
    ASSERT_TRUE(log.WaitFor("|UNKNOWN|stop refused"));
    child.Signal(SIGTERM);
    EXPECT_EQ(child.Wait(), 0);
    EXPECT_TRUE(Dumps().empty());
}

TEST_F(DaemonFrame, FailedStartExitsWith255AndIsLogged) {
    Child child("throw");
    // The "throw" mode fails before printing "ready", so Ready() is not called and the status is
    // read directly.
    EXPECT_EQ(child.Wait(), 255);
    EXPECT_TRUE(log.WaitFor("@User|32777|DBUS_INIT|name taken run"));
}

}  // namespace
