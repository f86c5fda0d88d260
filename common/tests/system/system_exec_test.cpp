/*
 * Tests SystemExec, ShellQuote and FindFile. SystemExec runs a shell line and returns standard
 * output and standard error together. When the exit status is not in the accepted list, it raises
 * EXEC_COMMAND with a message made of the command, " : ", the output and " result " with the
 * status. ShellQuote is checked against exact forms and also by passing texts through a real
 * shell. FindFile is checked on files under a board root.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "common/errors.h"
#include "common/system_exec.h"
#include "common/testing/variant_printer.h"
#include "common/tests/system/system_fixture.h"

namespace {

// One SystemExec case: the command, the accepted exit codes, and either the expected output or the
// expected error message.
struct ExecCase {
    std::string command;
    std::vector<int> accepted;
    std::optional<std::string> output;   // the text returned
    std::optional<std::string> message;  // or the EXEC_COMMAND message raised
};

TEST(SystemExec, OutputAndExitStatus) {
    // A status in the accepted list counts as success, so "false" passes with {0, 1}. Standard
    // error is merged with standard output in the order they were written.
    const ExecCase cases[] = {
        {"true", {0}, "", std::nullopt},
        {"false", {0}, std::nullopt, "false :  result 1"},
        {"false", {0, 1}, "", std::nullopt},
        {"exit 3", {0}, std::nullopt, "exit 3 :  result 3"},
        {"exit 3", {0, 3}, "", std::nullopt},
        {"sh -c 'echo only-on-stderr >&2'", {0}, "only-on-stderr\n", std::nullopt},
        {"sh -c 'echo out; echo err >&2; echo more'", {0}, "out\nerr\nmore\n", std::nullopt},
        {"sh -c 'echo failing >&2; exit 2'", {0, 1}, std::nullopt, "sh -c 'echo failing >&2; exit 2' : failing\n result 2"},
        // The redirection is appended to the line as typed, so it joins the
        // last command's standard error only.
        {"sh -c 'echo not-joined >&2'; sh -c 'echo joined >&2'", {0}, "joined\n", std::nullopt},
        // Ended by a signal: no exit code (0), and a failure even though 0 is accepted.
        {"echo before; kill -KILL $$", {0}, std::nullopt, "echo before; kill -KILL $$ : before\n result 0"},
        {"no-such-tool-anywhere", {0}, std::nullopt,
         "no-such-tool-anywhere : sh: 1: no-such-tool-anywhere: not found\n result 127"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        std::string output;
        // TripleOf gives the raised error triple, or nothing when the call returned normally.
        // output is set only on success.
        const auto triple = TripleOf([&] { output = SystemExec(c.command, c.accepted); });
        if (c.output) {
            ASSERT_FALSE(triple) << MessageOf(*triple);
            EXPECT_EQ(output, *c.output);
        } else {
            ASSERT_TRUE(triple);
            EXPECT_EQ(std::get<0>(*triple), SOURCE_BUSINESS);
            EXPECT_EQ(CodeOf(*triple), EXEC_COMMAND);
            EXPECT_EQ(MessageOf(*triple), *c.message);
            // The third element must start with SystemExec's signature text followed by " at ".
            EXPECT_EQ(std::get<2>(*triple).rfind("std::string SystemExec(const string&, std::vector<int>) at ", 0), 0u)
                << std::get<2>(*triple);
        }
    }
}

TEST(SystemExec, LargeOutputComesBackWholeAndInOrder) {
    std::string expected;
    // About 229 KB of numbered lines, so any lost, cut or reordered chunk of output would show.
    for (int i = 1; i <= 40000; ++i) expected += std::to_string(i) + "\n";
    EXPECT_EQ(SystemExec("seq 1 40000", {0}), expected);

    // Also in the error message when the command fails.
    const auto triple = TripleOf([] { SystemExec("seq 1 40000; exit 4", {0}); });
    ASSERT_TRUE(triple);
    // The failing run carries the same whole output inside its message.
    EXPECT_EQ(MessageOf(*triple), "seq 1 40000; exit 4 : " + expected + " result 4");
}

TEST(SystemExec, ConcurrentCallsKeepTheirOwnOutput) {
    std::vector<std::thread> threads;
    std::vector<std::string> outputs(8);
    for (int i = 0; i < 8; ++i) {
        // Each thread asks for a different range, seq i 2000, so output crossing between calls
        // would show when compared with the single-thread runs below.
        threads.emplace_back([i, &outputs] { outputs[i] = SystemExec("seq " + std::to_string(i) + " 2000", {0}); });
    }
    for (auto& thread : threads) thread.join();
    for (int i = 0; i < 8; ++i) EXPECT_EQ(outputs[i], SystemExec("seq " + std::to_string(i) + " 2000", {0}));
}

TEST(ShellQuote, PlainWordsStayAndEverythingElseIsOneLiteralWord) {
    // Words such as an interface name, a path or an address come back as they are. Anything else
    // is put in single quotes, with an inner quote written as '\'' and the empty text as ''.
    const std::pair<std::string, std::string> forms[] = {
        {"eth0", "eth0"},
        {"/media/sd1/", "/media/sd1/"},
        {"10.1.0.0/255.255.0.0", "10.1.0.0/255.255.0.0"},
        {"", "''"},
        {"a b", "'a b'"},
        {"it's", "'it'\\''s'"},
        {"eth0;reboot", "'eth0;reboot'"},
    };
    for (const auto& [text, quoted] : forms) EXPECT_EQ(ShellQuote(text), quoted) << text;

    // Whatever the text, the shell hands it over as one unchanged argument.
    const std::string texts[] = {"eth0;reboot", "$(touch /tmp/x)", "`id`", "a\nb", "'\"\\", "*", "-n", " lead",
                                 "trail ", "x'y'z", "ä€", "a&&b|c>d", "~root", "#hash", "!bang"};
    for (const auto& text : texts) {
        EXPECT_EQ(SystemExec("printf '%s|' " + ShellQuote(text), {0}), text + "|") << text;
    }
}

class FindFileTest : public BoardRoot {};

TEST_F(FindFileTest, NoneOneAndTwoMatches) {
    namespace fs = std::filesystem;
    // Two .db files at different depths and one file that does not match.
    const std::string slot = Board("/media/sd1");
    fs::create_directories(slot + "/a/b");
    WriteFile(slot + "/a/storage.db", "");
    WriteFile(slot + "/a/b/other.db", "");
    WriteFile(slot + "/top.txt", "");

    // No match gives an empty string, and one match gives its full path.
    EXPECT_EQ(FindFile(slot, "nothing.db"), "");
    EXPECT_EQ(FindFile(slot, "storage.db"), slot + "/a/storage.db");

    // A pattern matching two files returns both paths joined by one newline, in no fixed order, so
    // they are sorted before comparing.
    std::string both = FindFile(slot, "*.db");
    ASSERT_EQ(std::count(both.begin(), both.end(), '\n'), 1) << both;
    const auto feed = both.find('\n');
    std::vector<std::string> paths = {both.substr(0, feed), both.substr(feed + 1)};
    std::sort(paths.begin(), paths.end());
    EXPECT_EQ(paths, (std::vector<std::string>{slot + "/a/b/other.db", slot + "/a/storage.db"}));
}

TEST_F(FindFileTest, MissingDirectoryRaisesTheCommandError) {
    // A missing directory raises EXEC_COMMAND, and the command's "No such file or directory" text
    // appears in the message.
    const auto triple = TripleOf([&] { FindFile(Board("/media/none"), "storage.db"); });
    ASSERT_TRUE(triple);
    EXPECT_EQ(CodeOf(*triple), EXEC_COMMAND);
    EXPECT_NE(MessageOf(*triple).find("No such file or directory"), std::string::npos) << MessageOf(*triple);
}

}  // namespace
