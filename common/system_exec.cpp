/*
 * Runs shell lines through popen and raises the error triple for a status the caller did not
 * accept. FindFile goes through ExecProgram's argument list instead, and ShellQuote turns any text
 * into one shell word. The output is read to its end before pclose waits for the child, so a child
 * that writes more than the pipe holds does not stall.
 */
#include "common/system_exec.h"

#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <string_view>

#include "common/errors.h"
#include "common/program_exec.h"

namespace {

// Closes a pipe that is still open when ReadAll throws, so the child is still waited for.
struct PipeCloser {
    void operator()(FILE* pipe) const {
        if (pipe != nullptr) pclose(pipe);
    }
};
using Pipe = std::unique_ptr<FILE, PipeCloser>;

std::string ReadAll(FILE* pipe) {
    std::string output;
    char block[1024];
    while (true) {
        const std::size_t count = std::fread(block, 1, sizeof(block), pipe);
        output.append(block, count);
        // A full block means more may follow; a short block is either the end or an error.
        if (count == sizeof(block)) continue;
        // A signal handler installed without SA_RESTART may cut a read short.
        if (std::ferror(pipe) && errno == EINTR) {
            std::clearerr(pipe);
            continue;
        }
        break;
    }
    return output;
}

}  // namespace

std::string SystemExec(const std::string& command, std::vector<int> accepted) {
    // The "e" mode opens the stream close-on-exec, so later children do not inherit it.
    Pipe pipe(popen((command + " 2>&1").c_str(), "re"));
    if (!pipe) ThrowError(SOURCE_BUSINESS, ErrorDetails(EXEC_COMMAND, command), SYSTEM_EXEC_WHERE);

    const std::string output = ReadAll(pipe.get());
    const int status = pclose(pipe.release());
    // A failed pclose reports 255; a child ended by a signal reports 0 (its
    // wait status has no exit code) and is a failure whatever was accepted.
    const int code = status == -1 ? 255 : WEXITSTATUS(status);
    const bool endedNormally = status != -1 && WIFEXITED(status);
    if (endedNormally && std::find(accepted.begin(), accepted.end(), code) != accepted.end()) return output;

    ThrowError(SOURCE_BUSINESS, ErrorDetails(EXEC_COMMAND, command + " : " + output + " result " + std::to_string(code)),
               SYSTEM_EXEC_WHERE);
}

std::string FindFile(const std::string& directory, const std::string& name) {
    std::string found = vorn::ExecProgram({"find", directory + "/", "-maxdepth", "5", "-name", name}, {0});
    // find ends each path with a line feed; only the last one is dropped, so several matches stay
    // one per line.
    if (!found.empty() && found.back() == '\n') found.pop_back();
    return found;
}

std::string ShellQuote(const std::string& text) {
    const auto plain = [](unsigned char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               std::string_view("_@%+=:,./-").find(static_cast<char>(c)) != std::string_view::npos;
    };
    // The empty text is quoted as '' so it still stays one word.
    if (!text.empty() && std::all_of(text.begin(), text.end(), plain)) return text;

    std::string quoted = "'";
    for (const char c : text) {
        if (c == '\'') {
            // For example, it's becomes 'it'\''s'.
            quoted += "'\\''";  // close, an escaped quote, reopen
        } else {
            quoted += c;
        }
    }
    quoted += '\'';
    return quoted;
}
