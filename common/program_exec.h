#pragma once
// Runs a platform tool without a shell: the arguments go to the program as
// they are, so text from a medium, a database row or a request can never
// become a second command. Every tool run whose command holds a value goes
// this way; SystemExec stays for the command lines of fixed text.

#include <sys/types.h>

#include <string>
#include <vector>

// The location text of a tool's failure: the signature the system has always
// printed for it, whichever way the tool ran.
#define SYSTEM_EXEC_WHERE \
    (std::string("std::string SystemExec(const string&, std::vector<int>)") + " at " + __FILE__ + ":" + \
     std::to_string(__LINE__))

namespace vorn {

// What a program gets besides its arguments.
struct ProgramOptions {
    // "NAME=value" entries set for the program on top of the daemon's own
    // environment.
    std::vector<std::string> environment{};
    // The file read as standard input; the null device when empty.
    std::string input{};
    // The working directory; the daemon's own when empty.
    std::string directory{};
    // The run as messages show it, e.g. the shell line an operator would
    // type; CommandText's line when empty.
    std::string shownAs{};
};

struct ProgramResult {
    std::string output{};  // standard output and standard error, as written
    int status = 0;      // the exit status; 127 when the program could not start
    bool exited = true;  // false when a signal ended it
};

// Runs argv[0] (looked up on PATH) with the arguments, standard error joined
// to standard output, and returns what it wrote and how it ended, whatever
// the status.
ProgramResult RunProgram(const std::vector<std::string>& argv, const ProgramOptions& options = {});

// The run as one line for messages: `shownAs` when given, else the
// environment entries, the arguments joined by blanks and " < " + the input
// file when there is one.
std::string CommandText(const std::vector<std::string>& argv, const ProgramOptions& options = {});

// Starts argv[0] (looked up on PATH) with the arguments, standard input as
// `options.input` gives it and standard output and error on the null device,
// and returns its pid at once: the caller collects its end. A program that
// cannot be started raises as ExecProgram (status 127).
pid_t StartProgram(const std::vector<std::string>& argv, const ProgramOptions& options = {});

// RunProgram, returning the output. A status outside `accepted`, a program
// that cannot be started or one ended by a signal raises the error triple
// {@Business, EXEC_COMMAND, CommandText + " : " + output + " result " +
// status} as SystemExec does (255 for a signal).
std::string ExecProgram(const std::vector<std::string>& argv, const std::vector<int>& accepted,
                        const ProgramOptions& options = {});

}  // namespace vorn
