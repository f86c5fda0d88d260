// ExecProgram hands its arguments to the program as they are: no shell reads
// them, so quotes, semicolons and substitutions stay text.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/errors.h"
#include "common/program_exec.h"

namespace {

using vorn::ExecProgram;

// Reads return_code, accepted within 0 to 0xFFFFF, and return_message from the triple's details.
long long CodeOf(const ThrowType& triple) { return GetInt64Field("return_code", std::get<1>(triple), 0, 0xFFFFF, WHERE); }
std::string MessageOf(const ThrowType& triple) { return GetStringField("return_message", std::get<1>(triple), WHERE); }

TEST(ExecProgram, ArgumentsReachTheProgramUnchanged) {
    const std::string marker = std::filesystem::temp_directory_path() / "vorn-exec-marker";
    std::filesystem::remove(marker);
    // The string holds a command separator, both forms of command substitution, quotes and a
    // newline; had any shell read it, the marker file would exist.
    const std::string tricky = "a b;touch " + marker + " $(touch " + marker + ") 'q\" \n`touch " + marker + "`";
    // printf repeats its format for each remaining argument, so the output is each argument
    // followed by '|'.
    EXPECT_EQ(ExecProgram({"printf", "%s|", tricky, "x"}, {0}), tricky + "|x|");
    EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(ExecProgram, JoinsStandardErrorAndAcceptsListedStatuses) {
    // Standard error is merged into the returned output, and status 1 passes because it is in the
    // accepted list; "ignored" only becomes $0 for sh -c.
    EXPECT_EQ(ExecProgram({"sh", "-c", "echo out; echo err >&2; exit 1", "ignored"}, {0, 1}), "out\nerr\n");
}

TEST(ExecProgram, RefusedStatusRaisesTheCommandError) {
    try {
        ExecProgram({"sh", "-c", "echo nope; exit 3"}, {0, 1});
        FAIL() << "no error";
    } catch (const ThrowType& triple) {
        EXPECT_EQ(std::get<0>(triple), SOURCE_BUSINESS);
        EXPECT_EQ(CodeOf(triple), EXEC_COMMAND);
        // The message is laid out as the arguments joined by spaces, then " : ", then the output,
        // then " result " and the exit status.
        EXPECT_EQ(MessageOf(triple), "sh -c echo nope; exit 3 : nope\n result 3");
    }
}

TEST(ExecProgram, MissingProgramOrSignalIsAnError) {
    EXPECT_THROW(ExecProgram({"/nonexistent/tool"}, {0}), ThrowType);
    // A program killed by a signal is refused even though status 0 is accepted.
    EXPECT_THROW(ExecProgram({"sh", "-c", "kill -9 $$"}, {0}), ThrowType);
    EXPECT_THROW(ExecProgram({}, {0}), ThrowType);
}

// Standard input is empty, so cat ends at once with no output.
TEST(ExecProgram, StandardInputIsEmpty) { EXPECT_EQ(ExecProgram({"cat"}, {0}), ""); }

}  // namespace

namespace {

using vorn::CommandText;
using vorn::ProgramOptions;
using vorn::RunProgram;

TEST(ExecProgram, EnvironmentInputAndDirectoryReachTheProgram) {
    const std::filesystem::path folder = std::filesystem::temp_directory_path() / "vorn-exec-settings";
    std::filesystem::create_directories(folder);
    const std::string input = folder / "input";
    std::ofstream(input) << "from the file";
    // The variable is set in this process, so the first case shows the child inheriting the
    // environment, and the second shows options.environment overriding it.
    setenv("VORN_EXEC_PROBE", "the daemon's", 1);

    struct Case {
        std::vector<std::string> argv;
        ProgramOptions options;
        std::string output;
        std::string text;  // CommandText
    };
    // CommandText prefixes the environment entries and appends "< file" for input. It leaves out
    // the directory, and shows shownAs in place of the arguments when that is given.
    const Case cases[] = {
        {{"sh", "-c", "printf %s \"$VORN_EXEC_PROBE\""}, {}, "the daemon's", "sh -c printf %s \"$VORN_EXEC_PROBE\""},
        {{"sh", "-c", "printf %s \"$VORN_EXEC_PROBE\""},
         {.environment = {"VORN_EXEC_PROBE=the program's"}},
         "the program's",
         "VORN_EXEC_PROBE=the program's sh -c printf %s \"$VORN_EXEC_PROBE\""},
        {{"cat"}, {.input = input}, "from the file", "cat < " + input},
        {{"pwd"}, {.directory = folder}, folder.string() + "\n", "pwd"},
        {{"echo", "Mic PGA,0", "on"}, {.shownAs = "echo 'Mic PGA',0 on"}, "Mic PGA,0 on\n", "echo 'Mic PGA',0 on"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(ExecProgram(c.argv, {0}, c.options), c.output);
        EXPECT_EQ(CommandText(c.argv, c.options), c.text);
    }
    unsetenv("VORN_EXEC_PROBE");
    std::filesystem::remove_all(folder);
}

TEST(RunProgram, ReportsHowTheProgramEndedWithoutRaising) {
    struct Case {
        std::vector<std::string> argv;
        std::string output;
        int status;
        bool exited;
    };
    const Case cases[] = {
        {{"sh", "-c", "echo out; echo err >&2; exit 5"}, "out\nerr\n", 5, true},
        {{"/nonexistent/tool"}, "/nonexistent/tool: cannot start: No such file or directory\n", 127, true},
        {{"sh", "-c", "echo before; kill -9 $$"}, "before\n", 255, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(CommandText(c.argv));
        // RunProgram reports the status and whether the program exited, without throwing. A start
        // failure looks like exit 127 with the reason in the output, and a kill by signal gives
        // exited false with status 255.
        const auto result = RunProgram(c.argv);
        EXPECT_EQ(result.output, c.output);
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.exited, c.exited);
    }
}

TEST(ExecProgram, FailuresCarryTheToolErrorLocation) {
    try {
        ExecProgram({"false"}, {0});
        FAIL() << "no error";
    } catch (const ThrowType& triple) {
        // With empty output, the message has two spaces between ':' and "result".
        EXPECT_EQ(MessageOf(triple), "false :  result 1");
        // The location field is expected to start with the SystemExec signature followed by " at
        // ".
        EXPECT_EQ(std::get<2>(triple).rfind("std::string SystemExec(const string&, std::vector<int>) at ", 0), 0u)
            << std::get<2>(triple);
    }
}

}  // namespace

namespace {

using vorn::StartProgram;

// StartProgram leaves the program running, its output on the null device,
// for the caller to collect.
TEST(StartProgram, ReturnsWhileTheProgramRunsItsOutputNowhere) {
    // StartProgram returns the child's pid without waiting for it; reaping is left to the caller,
    // as the waitpid below does.
    const pid_t pid = StartProgram({"sleep", "600"});
    ASSERT_GT(pid, 0);
    // WNOHANG returns 0 while the child is still running.
    EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), 0) << "still running";
    for (const char* fd : {"0", "1", "2"}) {
        EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + fd), "/dev/null") << fd;
    }
    kill(pid, SIGKILL);
    EXPECT_EQ(waitpid(pid, nullptr, 0), pid) << "the caller's own child";
}

TEST(StartProgram, AProgramThatCannotStartIsTheCommandError) {
    try {
        StartProgram({"/nonexistent/tool"});
        FAIL() << "no error";
    } catch (const ThrowType& triple) {
        EXPECT_EQ(CodeOf(triple), EXEC_COMMAND);
        // Here the start failure is raised as the command error, with the 127 status and the start
        // message carried in its text.
        EXPECT_EQ(MessageOf(triple),
                  "/nonexistent/tool : /nonexistent/tool: cannot start: No such file or directory\n result 127");
    }
    EXPECT_THROW(StartProgram({}), ThrowType);
}

}  // namespace
