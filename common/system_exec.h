#pragma once
// SystemExec runs one shell command line of fixed text: its whole output,
// and the error triple when its exit status is not one the caller accepts.
// A command that holds a value (a name, a path, text from a request, a
// database row or a medium) runs from an argument list instead
// (common/program_exec.h), so no shell ever reads the value.

#include <string>
#include <vector>

// Runs `command` + " 2>&1" through /bin/sh, so that the standard error of the
// line (of its last command, when it holds several) joins its output, and
// returns everything read, unchanged. A status outside
// `accepted`, or a child ended by a signal, raises the error triple
// {@Business, EXEC_COMMAND, command + " : " + output + " result " + status}.
std::string SystemExec(const std::string& command, std::vector<int> accepted);

// The paths below `directory` (at most 5 levels deep) whose file name
// matches the find pattern `name` ("mmcblk?"), one per line, without the
// final line feed; empty when none matches. No shell reads either. Raises
// the error triple of a failed tool (a missing directory, for one).
std::string FindFile(const std::string& directory, const std::string& name);

// One shell word that stands for `text` exactly: plain words (letters,
// digits and _ @ % + = : , . / -) come back unchanged, anything else inside
// single quotes.
std::string ShellQuote(const std::string& text);
