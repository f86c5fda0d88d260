// A file name read back from a slot's storage.db is used only when it has the
// form the recorder gives its files.

#include <gtest/gtest.h>

#include <string>

#include "common/recorded_file_name.h"

namespace {

using vorn::IsRecordedFileName;
using vorn::PrintableFileName;

TEST(RecordedFileName, AcceptsTheRecordersNames) {
    // The accepted form is a date and time as YYYY-MM-DD_HH-MM-SS, an optional _N, a dot and a
    // lower-case codec (h264, pcm16, mulaw, alaw, a-law, u-law or jpeg), an optional _N, and at
    // most one ".index".
    for (const char* name : {"2024-05-01_12-30-00.h264_0", "2024-05-01_12-30-00.h264_0.index",
                             "2024-05-01_12-30-00.pcm16_2", "2024-05-01_12-30-00.mulaw_1", "2024-05-01_12-30-00.alaw_0",
                             "2024-05-01_12-30-00.jpeg_3.index", "2024-05-01_12-30-00_1.h264_0",
                             "2024-05-01_12-30-00.a-law_0", "2024-05-01_12-30-00.u-law_1",
                             "2024-05-01_12-30-00_12.pcm16_0", "1970-01-01_00-00-00.h264", "2038-01-19_03-14-07.jpeg"}) {
        EXPECT_TRUE(IsRecordedFileName(name)) << name;
    }
}

TEST(RecordedFileName, RefusesEverythingElse) {
    // The explicit length of 28 keeps the embedded NUL and the 'x' after it, which a C-string
    // constructor would cut off.
    const std::string withNul("2024-05-01_12-30-00.h264_0\0x", 28);
    for (const std::string& name : std::initializer_list<std::string>{
             "", "../2024-05-01_12-30-00.h264_0", "2024-05-01_12-30-00.h264_0/../../etc/passwd", "/etc/passwd",
             "..", ".", "2024-05-01_12-30-00", "2024-05-01_12-30-00.", "2024-05-01_12-30-00..h264",
             "2024-05-01_12-30-00.h264_0.deleted", "2024-05-01_12-30-00.h264_0.index.index",
             "2024-05-01_12-30-00.h264_0\nrm -rf /", "2024-05-01_12-30-00.$(reboot)", "2024-05-01_12-30-00.h264;reboot",
             "2024-05-01_12-30-00.H264", "2024-05-01_12-30-00_.h264", "2024-05-01_12-30-00.h264_",
             "2024-05-01 12-30-00.h264", "24-05-01_12-30-00.h264", "2024-05-01_12-30-00.h264 ",
             " 2024-05-01_12-30-00.h264", "2024-05-01_12-30-00.h264_0.index/x", withNul, "storage.db",
             "2024-05-01_12-30-00.-law_0", "2024-05-01_12-30-00.a_law-0", "2024-05-01_12-30-00.a-law_0.index.x"}) {
        // PrintableFileName keeps names containing a newline or NUL readable in failure messages.
        EXPECT_FALSE(IsRecordedFileName(name)) << PrintableFileName(name);
    }
}

TEST(RecordedFileName, PrintableFormEscapesControlBytes) {
    EXPECT_EQ(PrintableFileName("2024-05-01_12-30-00.h264_0"), "2024-05-01_12-30-00.h264_0");
    // Control bytes, backslash and 0x7F become \x with two upper-case hex digits, while '|' and
    // ordinary characters pass through.
    EXPECT_EQ(PrintableFileName("a\nb|c\\d\x7f"), "a\\x0Ab|c\\x5Cd\\x7F");
    // A name longer than 64 bytes is cut to 64 and marked with "...".
    EXPECT_EQ(PrintableFileName(std::string(100, 'x')), std::string(64, 'x') + "...");
}

}  // namespace
