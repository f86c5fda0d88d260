#pragma once
// Which processes of this machine run a given program, judged by their
// command lines: a script's path is an argument of the shell that runs it,
// from the fork on. A process that has ended (a zombie too) has none.

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace vorn::test {

// The command line of the process at `process` (/proc/PID); empty once it
// is gone. A process that ends while its line is read makes the read fail
// (ESRCH): the stream's copy turns that into a short line, not a throw.
inline std::string CommandLineOf(const std::filesystem::path& process) {
    std::ifstream file(process / "cmdline", std::ios::binary);
    std::ostringstream arguments;
    arguments << file.rdbuf();
    return arguments.str();
}

inline bool SomeProcessNames(const std::string& text) {
    std::error_code error;
    for (const auto& process : std::filesystem::directory_iterator("/proc", error)) {
        if (CommandLineOf(process.path()).find(text) != std::string::npos) return true;
    }
    return false;
}

}  // namespace vorn::test
