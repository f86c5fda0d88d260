#pragma once
// Test helper: a child process with its stdout and stderr on pipes.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "common/testing/wait.h"
#include "common/unique_fd.h"

extern char** environ;

struct Outcome {
    int status = -1;  // exit status, or -1 when it did not exit normally
    std::string out;
    std::string err;
};

// Reads both pipes to their ends (together, so that neither fills up) and
// closes them.
inline void DrainPipes(UniqueFd& outFd, std::string& out, UniqueFd& errFd, std::string& err) {
    UniqueFd* ends[2] = {&outFd, &errFd};
    std::string* texts[2] = {&out, &err};
    char buffer[4096];
    while (outFd.IsOpen() || errFd.IsOpen()) {
        pollfd fds[2] = {{outFd.Get(), POLLIN, 0}, {errFd.Get(), POLLIN, 0}};
        if (poll(fds, 2, -1) <= 0) break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            const ssize_t got = read(fds[i].fd, buffer, sizeof(buffer));
            if (got > 0) {
                texts[i]->append(buffer, static_cast<size_t>(got));
            } else {
                ends[i]->Reset();
            }
        }
    }
}

// Started at construction (argv[0] is looked up on PATH); killed when
// destroyed unless finished. Its stderr is read as it comes, on a thread of
// its own: a long-lived child that reports much there (a sanitizer's
// warnings) must not stall on a full pipe while the test still talks to it.
class Child {
public:
    explicit Child(const std::vector<std::string>& argv) {
        UniquePipe out = MakePipe(O_CLOEXEC);
        UniquePipe err = MakePipe(O_CLOEXEC);
        if (!out.read.IsOpen() || !err.read.IsOpen()) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out.write.Get(), 1);
        posix_spawn_file_actions_adddup2(&actions, err.write.Get(), 2);
        std::vector<char*> args;
        for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
        args.push_back(nullptr);
        if (posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        out_ = std::move(out.read);
        errReader_ = std::thread([this, errFd = std::move(err.read)]() mutable {
            UniqueFd none;
            std::string unused;
            DrainPipes(none, unused, errFd, errText_);
        });
    }
    ~Child() {
        if (pid_ > 0) kill(pid_, SIGKILL);
        Finish();
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // The first line of its output, waiting at most the longer of
    // `timeoutMs` and the kit's margin for each part of it.
    std::string ReadLine(int timeoutMs) {
        const int limit = std::max(timeoutMs, static_cast<int>(std::chrono::milliseconds(kEventMargin).count()));
        std::string line;
        pollfd ready{out_.Get(), POLLIN, 0};
        char c;
        while (poll(&ready, 1, limit) == 1 && read(out_.Get(), &c, 1) == 1 && c != '\n') line += c;
        return line;
    }
    pid_t Pid() const { return pid_; }
    void Signal(int signal) {
        if (pid_ > 0) kill(pid_, signal);
    }
    // True while the process has not ended (it is not reaped here).
    bool Running() const {
        if (pid_ <= 0) return false;
        siginfo_t info{};
        return waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
    }
    // Whether the process ends within the margin of an event (it is not
    // reaped here); prints how long it took. One that does not is killed, so
    // that Finish() does not wait for it.
    bool Ends() {
        const auto start = std::chrono::steady_clock::now();
        const bool ended = WaitUntil([this] { return !Running(); });
        std::cout
            << "ended after "
            << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count()
            << " ms\n";
        if (!ended) Signal(SIGKILL);
        return ended;
    }

    Outcome Finish() {
        Outcome outcome;
        UniqueFd none;
        DrainPipes(out_, outcome.out, none, outcome.err);
        if (errReader_.joinable()) errReader_.join();
        outcome.err = std::move(errText_);
        int status = 0;
        if (pid_ > 0 && waitpid(pid_, &status, 0) == pid_ && WIFEXITED(status)) outcome.status = WEXITSTATUS(status);
        pid_ = -1;
        return outcome;
    }

private:
    pid_t pid_ = -1;
    UniqueFd out_;
    std::thread errReader_;
    std::string errText_;  // the reader's until it is joined
};

