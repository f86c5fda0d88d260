#pragma once
// Runs a platform tool without a shell: the arguments go to the program as
// they are, so text from a medium, a database row or a request can never
// become a second command. Use it where an argument is not one of our own
// fixed words; SystemExec stays for the command lines of fixed text.

#include <string>
#include <vector>

namespace vorn {

// Runs argv[0] (looked up on PATH) with the arguments, standard input from
// /dev/null and standard error joined to standard output, and returns the
// whole output. A status outside `accepted`, a program that cannot be
// started or one ended by a signal raises the error triple
// {@Business, EXEC_COMMAND, the arguments joined by blanks + " : " + output +
// " result " + status} as SystemExec does.
std::string ExecProgram(const std::vector<std::string>& argv, const std::vector<int>& accepted);

}  // namespace vorn
