/*
 * Runs external programs through posix_spawnp, either waiting for them or not. RunProgram sends
 * standard output and standard error into one pipe, reads it to end of file and then reaps the
 * child. ExecProgram turns a failed start, a death by signal, or an exit status the caller did not
 * accept into a thrown EXEC_COMMAND error. StartProgram discards the program's output and returns
 * its pid, leaving the reaping to the caller. Spawn sets the standard input, working directory and
 * environment for both.
 */
#include "common/program_exec.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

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
    // Close may be called early. Resetting the descriptor to -1 keeps the destructor from closing
    // the same number again after it may have been reused.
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

// Reads until end of file or an error other than EINTR. End of file arrives only once every copy
// of the write end is closed.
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

// The daemon's environment with the entries of `settings` in place of those
// of the same name.
std::vector<std::string> ProgramEnvironment(const std::vector<std::string>& settings) {
    // nameOf takes the text before the first '=', so PATH=/x and PATH=/y name the same variable.
    // Entries that a setting overrides are dropped, and the settings are added at the end.
    const auto nameOf = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
    std::vector<std::string> entries;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        const bool replaced = std::any_of(settings.begin(), settings.end(),
                                          [&](const std::string& setting) { return nameOf(setting) == nameOf(text); });
        if (!replaced) entries.push_back(text);
    }
    entries.insert(entries.end(), settings.begin(), settings.end());
    return entries;
}

// The null-terminated pointer array exec wants; `texts` must outlive it.
std::vector<char*> PointersTo(const std::vector<std::string>& texts) {
    std::vector<char*> pointers;
    // The exec interfaces take char* but do not change the strings. The pointers stay valid only
    // while texts stays unchanged.
    for (const auto& text : texts) pointers.push_back(const_cast<char*>(text.c_str()));
    pointers.push_back(nullptr);
    return pointers;
}

// Spawns the program with `actions`, which set its standard input, output
// and error; 0, or the error number of a program that cannot start.
int Spawn(pid_t& pid, const std::vector<std::string>& argv, const ProgramOptions& options, SpawnActions& actions) {
    // Standard input always comes from a file, /dev/null by default, so the child never reads the
    // daemon's own input.
    const std::string input = options.input.empty() ? "/dev/null" : options.input;
    posix_spawn_file_actions_addopen(actions.Get(), 0, input.c_str(), O_RDONLY, 0);
    if (!options.directory.empty()) posix_spawn_file_actions_addchdir_np(actions.Get(), options.directory.c_str());
    const std::vector<char*> arguments = PointersTo(argv);
    const std::vector<std::string> environment = ProgramEnvironment(options.environment);
    const std::vector<char*> variables = PointersTo(environment);
    // arguments and variables point into locals that live until posix_spawnp returns. The p form
    // searches PATH for argv[0].
    return posix_spawnp(&pid, arguments[0], actions.Get(), nullptr, arguments.data(), variables.data());
}

ProgramResult NotStarted(const std::vector<std::string>& argv, int error) {
    // Status 127 follows the shell's convention for a command that cannot run. exited is true, so
    // ExecProgram reports a failure unless 127 is among the accepted statuses.
    return {argv[0] + ": cannot start: " + std::strerror(error) + "\n", 127, true};
}

[[noreturn]] void RaiseFailure(const std::vector<std::string>& argv, const ProgramOptions& options,
                               const ProgramResult& result) {
    ThrowError(SOURCE_BUSINESS,
               ErrorDetails(EXEC_COMMAND, CommandText(argv, options) + " : " + result.output + " result " +
                                              std::to_string(result.status)),
               SYSTEM_EXEC_WHERE);
}

}  // namespace

std::string CommandText(const std::vector<std::string>& argv, const ProgramOptions& options) {
    if (!options.shownAs.empty()) return options.shownAs;
    std::string text;
    // Environment settings come first, as a shell command line would show them. With setting A=1
    // and argv ls -l, the text is A=1 ls -l.
    for (const auto* words : {&options.environment, &argv}) {
        for (const auto& word : *words) {
            if (!text.empty()) text += ' ';
            text += word;
        }
    }
    if (!options.input.empty()) text += " < " + options.input;
    return text;
}

ProgramResult RunProgram(const std::vector<std::string>& argv, const ProgramOptions& options) {
    if (argv.empty()) return {"no program", 127, true};
    int fds[2];
    // O_CLOEXEC keeps both pipe ends out of the child, except through the dup2 actions, which
    // clear the flag on descriptors 1 and 2.
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        ThrowError(SOURCE_BUSINESS, ErrorDetails(EXEC_COMMAND, CommandText(argv, options) + " : pipe failed"),
                   SYSTEM_EXEC_WHERE);
    }
    Descriptor reader(fds[0]);
    Descriptor writer(fds[1]);

    SpawnActions actions;
    posix_spawn_file_actions_adddup2(actions.Get(), writer.Get(), 1);
    posix_spawn_file_actions_adddup2(actions.Get(), writer.Get(), 2);
    pid_t pid = -1;
    const int spawned = Spawn(pid, argv, options, actions);
    // The parent's write end must be closed right after the spawn, or ReadToEnd would never see
    // end of file.
    writer.Close();
    if (spawned != 0) return NotStarted(argv, spawned);

    ProgramResult result;
    // The whole output is read before the wait, so a child that fills the pipe is never left
    // blocked with nobody reading.
    result.output = ReadToEnd(reader.Get());
    int status = 0;
    pid_t waited;
    do {
        waited = ::waitpid(pid, &status, 0);
    } while (waited < 0 && errno == EINTR);
    // A child killed by a signal, or a failed wait, counts as not exited, with status 255.
    result.exited = waited == pid && WIFEXITED(status);
    result.status = result.exited ? WEXITSTATUS(status) : 255;
    return result;
}

std::string ExecProgram(const std::vector<std::string>& argv, const std::vector<int>& accepted,
                        const ProgramOptions& options) {
    ProgramResult result = RunProgram(argv, options);
    if (!result.exited || std::find(accepted.begin(), accepted.end(), result.status) == accepted.end()) {
        RaiseFailure(argv, options, result);
    }
    return std::move(result.output);
}

pid_t StartProgram(const std::vector<std::string>& argv, const ProgramOptions& options) {
    // No pipe is read here, so standard output goes to /dev/null and standard error is copied from
    // it. The returned pid is left to the caller to reap.
    if (argv.empty()) RaiseFailure(argv, options, {"no program", 127, true});
    SpawnActions actions;
    posix_spawn_file_actions_addopen(actions.Get(), 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(actions.Get(), 1, 2);
    pid_t pid = -1;
    const int spawned = Spawn(pid, argv, options, actions);
    if (spawned != 0) RaiseFailure(argv, options, NotStarted(argv, spawned));
    return pid;
}

}  // namespace vorn
