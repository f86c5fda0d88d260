// How the logger reads a datagram: the syslog frame, then the system's line.

#include <gtest/gtest.h>

#include <string>

#include "common/constants.h"
#include "platform/logger/log_line.h"

using namespace syslogd;

namespace {

// One datagram together with the severity, tag and message that ParseSyslogFrame must give for it.
struct FrameCase {
    std::string datagram;
    int severity;
    std::string tag;
    std::string message;
};

class FrameTest : public ::testing::TestWithParam<FrameCase> {};

TEST_P(FrameTest, SplitsPriorityTagAndMessage) {
    const FrameCase& c = GetParam();
    const SyslogFrame frame = ParseSyslogFrame(c.datagram);
    EXPECT_EQ(frame.severity, c.severity);
    EXPECT_EQ(frame.tag, c.tag);
    EXPECT_EQ(frame.message, c.message);
}

// One byte over the 64 a tag may have, so the name is not taken as a tag.
const std::string kLongTag(65, 't');

// The string built with length 20 keeps both trailing NULs, which a C-string constructor would cut
// at the first NUL. "<191>x: y" has no time stamp and still yields the tag "x". "<12>" leaves both
// tag and message empty, with severity 12 & 7 = 4.
INSTANTIATE_TEST_SUITE_P(
    Frames, FrameTest,
    ::testing::Values(
        // What the common library sends: user facility, time stamp, program[pid].
        FrameCase{"<11>Dec 12 18:14:40 helmd[42]: @Database|32784|UNKNOWN|m", 3, "helmd",
                  "@Database|32784|UNKNOWN|m"},
        FrameCase{"<13>Dec  2 08:04:00 logger: hello", 5, "logger", "hello"},
        FrameCase{"<191>x: y", 7, "x", "y"},
        // A "|" before any ":" means the text has no tag.
        FrameCase{"<30>@User|1|OK_API_LOGIN|a: b", 6, "", "@User|1|OK_API_LOGIN|a: b"},
        FrameCase{"<14>tag[12x]: m", 6, "", "tag[12x]: m"},
        FrameCase{"<14>" + kLongTag + ": m", 6, "", kLongTag + ": m"},
        // No valid priority: notice, and the whole text is the message.
        FrameCase{"no frame at all", 5, "", "no frame at all"},
        FrameCase{"<999>text", 5, "", "<999>text"},
        FrameCase{"<12>", 4, "", ""},
        FrameCase{std::string("<14>helmd[7]: line\0\0", 20), 6, "helmd", "line"},
        FrameCase{"<14>helmd[7]: two\nlines", 6, "helmd", "two\nlines"}));

// parses says whether fields are expected; the remaining members are compared only when they are.
struct FieldsCase {
    std::string message;
    bool parses;
    std::string source;
    long long code;
    std::string details;
};

class FieldsTest : public ::testing::TestWithParam<FieldsCase> {};

TEST_P(FieldsTest, SplitsTheSystemLine) {
    const FieldsCase& c = GetParam();
    const auto fields = ParseLogFields(c.message);
    // The ASSERT ends the test before fields-> is used on an empty optional.
    ASSERT_EQ(fields.has_value(), c.parses);
    if (!c.parses) return;
    EXPECT_EQ(fields->source, c.source);
    EXPECT_EQ(fields->code, c.code);
    EXPECT_EQ(fields->details, c.details);
}

// An empty source and a negative code are accepted. Among the refusals, the twenty nines exceed
// the range of long long.
INSTANTIATE_TEST_SUITE_P(
    Lines, FieldsTest,
    ::testing::Values(FieldsCase{"@Database|32784|UNKNOWN|M", true, "@Database", 32784, "M"},
                      FieldsCase{"@Database|32784|UNKNOWN|", true, "@Database", 32784, ""},
                      FieldsCase{"alice|65537|OK_API_LOGIN|a|b|c", true, "alice", 65537, "a|b|c"},
                      FieldsCase{"|5|OK_API_GET_INFO|", true, "", 5, ""},
                      FieldsCase{"x|-1|UNKNOWN|m", true, "x", -1, "m"},
                      FieldsCase{"plain text", false, "", 0, ""},
                      FieldsCase{"a|1", false, "", 0, ""},
                      FieldsCase{"a|1|NAME", false, "", 0, ""},
                      FieldsCase{"a||NAME|m", false, "", 0, ""},
                      FieldsCase{"a|12z|NAME|m", false, "", 0, ""},
                      FieldsCase{"a| 1|NAME|m", false, "", 0, ""},
                      FieldsCase{"a|99999999999999999999|NAME|m", false, "", 0, ""}));

// The pid "[3]" is not kept, and a text without a tag gets no "tag: " prefix.
TEST(UnparsableFieldsTest, KeepsTheTextUnderUnknown) {
    const LogFields tagged = UnparsableFields(ParseSyslogFrame("<11>ntpd[3]: time reset"));
    EXPECT_EQ(tagged.source, "@Unknown");
    EXPECT_EQ(tagged.code, 0x8010);
    EXPECT_EQ(tagged.details, "ntpd: time reset");
    EXPECT_EQ(UnparsableFields(ParseSyslogFrame("bare words")).details, "bare words");
}

TEST(LogTableTest, GroupsSeverities) {
    // Indexes 0 to 4 are emergency through warning, all stored in the error table.
    const std::string expected[] = {kErrorLog, kErrorLog, kErrorLog,  kErrorLog,
                                    kErrorLog, kSystemLog, kUserLog, kDebugLog};
    for (int severity = 0; severity <= 7; ++severity) {
        EXPECT_EQ(LogTableFor(severity), expected[severity]) << "severity " << severity;
    }
}

}  // namespace
