#include "common/program_exec.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/errors.h"

extern char** environ;

namespace vorn {
namespace {

// A descriptor closed when it goes out of scope.
class Descriptor {
public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    ~Descriptor() { Close(); }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int Get() const { return fd_; }
    void Close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

class SpawnActions {
public:
    SpawnActions() { posix_spawn_file_actions_init(&actions_); }
    ~SpawnActions() { posix_spawn_file_actions_destroy(&actions_); }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;
    posix_spawn_file_actions_t* Get() { return &actions_; }

private:
    posix_spawn_file_actions_t actions_;
};

std::string ReadToEnd(int fd) {
    std::string output;
    char block[4096];
    while (true) {
        const ssize_t count = ::read(fd, block, sizeof block);
        if (count > 0) {
            output.append(block, static_cast<size_t>(count));
        } else if (count < 0 && errno == EINTR) {
            continue;
        } else {
            return output;
        }
    }
}

std::string JoinArguments(const std::vector<std::string>& argv) {
    std::string text;
    for (const auto& argument : argv) {
        if (!text.empty()) text += ' ';
        text += argument;
    }
    return text;
}

[[noreturn]] void Fail(const std::vector<std::string>& argv, const std::string& output, int code) {
    ThrowError(SOURCE_BUSINESS,
               ErrorDetails(EXEC_COMMAND, JoinArguments(argv) + " : " + output + " result " + std::to_string(code)),
               WHERE);
}

}  // namespace

std::string ExecProgram(const std::vector<std::string>& argv, const std::vector<int>& accepted) {
    if (argv.empty()) Fail(argv, "no program", 255);
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) Fail(argv, "pipe failed", 255);
    Descriptor reader(fds[0]);
    Descriptor writer(fds[1]);

    SpawnActions actions;
    posix_spawn_file_actions_addopen(actions.Get(), 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(actions.Get(), writer.Get(), 1);
    posix_spawn_file_actions_adddup2(actions.Get(), writer.Get(), 2);
    std::vector<char*> arguments;
    for (const auto& argument : argv) arguments.push_back(const_cast<char*>(argument.c_str()));
    arguments.push_back(nullptr);

    pid_t pid = -1;
    const int spawned = posix_spawnp(&pid, arguments[0], actions.Get(), nullptr, arguments.data(), environ);
    writer.Close();
    if (spawned != 0) Fail(argv, "cannot start", 255);

    const std::string output = ReadToEnd(reader.Get());
    int status = 0;
    pid_t waited;
    do {
        waited = ::waitpid(pid, &status, 0);
    } while (waited < 0 && errno == EINTR);
    if (waited != pid || !WIFEXITED(status)) Fail(argv, output, 255);
    const int code = WEXITSTATUS(status);
    if (std::find(accepted.begin(), accepted.end(), code) == accepted.end()) Fail(argv, output, code);
    return output;
}

}  // namespace vorn
