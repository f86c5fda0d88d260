// ExecProgram hands its arguments to the program as they are: no shell reads
// them, so quotes, semicolons and substitutions stay text.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/errors.h"
#include "common/program_exec.h"

namespace {

using vorn::ExecProgram;

long long CodeOf(const ThrowType& triple) { return GetInt64Field("return_code", std::get<1>(triple), 0, 0xFFFFF, WHERE); }
std::string MessageOf(const ThrowType& triple) { return GetStringField("return_message", std::get<1>(triple), WHERE); }

TEST(ExecProgram, ArgumentsReachTheProgramUnchanged) {
    const std::string marker = std::filesystem::temp_directory_path() / "vorn-exec-marker";
    std::filesystem::remove(marker);
    const std::string tricky = "a b;touch " + marker + " $(touch " + marker + ") 'q\" \n`touch " + marker + "`";
    EXPECT_EQ(ExecProgram({"printf", "%s|", tricky, "x"}, {0}), tricky + "|x|");
    EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(ExecProgram, JoinsStandardErrorAndAcceptsListedStatuses) {
    EXPECT_EQ(ExecProgram({"sh", "-c", "echo out; echo err >&2; exit 1", "ignored"}, {0, 1}), "out\nerr\n");
}

TEST(ExecProgram, RefusedStatusRaisesTheCommandError) {
    try {
        ExecProgram({"sh", "-c", "echo nope; exit 3"}, {0, 1});
        FAIL() << "no error";
    } catch (const ThrowType& triple) {
        EXPECT_EQ(std::get<0>(triple), SOURCE_BUSINESS);
        EXPECT_EQ(CodeOf(triple), EXEC_COMMAND);
        EXPECT_EQ(MessageOf(triple), "sh -c echo nope; exit 3 : nope\n result 3");
    }
}

TEST(ExecProgram, MissingProgramOrSignalIsAnError) {
    EXPECT_THROW(ExecProgram({"/nonexistent/tool"}, {0}), ThrowType);
    EXPECT_THROW(ExecProgram({"sh", "-c", "kill -9 $$"}, {0}), ThrowType);
    EXPECT_THROW(ExecProgram({}, {0}), ThrowType);
}

TEST(ExecProgram, StandardInputIsEmpty) { EXPECT_EQ(ExecProgram({"cat"}, {0}), ""); }

}  // namespace
