#pragma once
// Which processes of this machine run a given program, judged by their
// command lines: a script's path is an argument of the shell that runs it,
// from the fork on. A process that has ended (a zombie too) has none.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace vorn::test {

inline bool SomeProcessNames(const std::string& text) {
    for (const auto& process : std::filesystem::directory_iterator("/proc")) {
        std::ifstream file(process.path() / "cmdline");
        const std::string arguments((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        if (arguments.find(text) != std::string::npos) return true;
    }
    return false;
}

}  // namespace vorn::test
