// The export-name word helpers and the time zone offsets, with the platform's
// date tool.

#include <gtest/gtest.h>

#include <filesystem>

#include "common/constants.h"
#include "common/errors.h"
#include "common/paths.h"
#include "common/testing/variant_printer.h"
#include "control/export_names.h"
#include "control/time_zone.h"

namespace {

TEST(ExportNames, EraseRepeatsKeepsTheFirstOccurrence) {
    const struct {
        const char* text;
        const char* word;
        const char* expected;
    } cases[] = {
        {"aaa", "aa", "a"},  // the second occurrence starts inside the first
        {"ch1_video_off", "video_off", "ch1_video_off"},
        {"plain", "video_off", "plain"},
        {"x_y_x_y_x", "x", "x_y__y_"},
        {"", "x", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(EraseRepeats(c.text, c.word), c.expected) << c.text << " / " << c.word;
}

TEST(ExportNames, CollapseOffWords) {
    EXPECT_EQ(CollapseOffWords("video_off_video_off_audio_off_audio_off"), "video_off__audio_off_");
    EXPECT_EQ(CollapseOffWords("video_off_video_off_ch1"), "video_off__ch1");
    EXPECT_EQ(CollapseOffWords("2024-05-17_ch1_h264_pcm16"), "2024-05-17_ch1_h264_pcm16");
}

// The zone database under the board root, as a laid-out board has it: the
// root this program is given (its own under CTest, any other by hand) may
// be bare, and a zone at offset 0 is only believed when the database has it.
class TimeZone : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (VornRoot().empty()) return;  // the machine's own database
        const std::filesystem::path database = RootPath("/usr/share/zoneinfo");
        if (std::filesystem::exists(database)) return;
        std::filesystem::remove(database);  // a dangling link
        std::filesystem::create_directories(database.parent_path());
        std::filesystem::create_directory_symlink("/usr/share/zoneinfo", database);
    }
};

TEST_F(TimeZone, OffsetsWithHalfHoursAndNegativeValues) {
    // Zones without daylight saving time, so the answer holds all year.
    const struct {
        const char* zone;
        int offset;
    } cases[] = {
        {"UTC", 0},
        {"Asia/Kolkata", 5 * 3600 + 30 * 60},
        {"Asia/Kathmandu", 5 * 3600 + 45 * 60},
        {"Pacific/Marquesas", -(9 * 3600 + 30 * 60)},
        {"Etc/GMT+5", -18000},
        {"Asia/Tokyo", 9 * 3600},
        {"Etc/GMT", 0},  // valid zones at offset 0 besides "UTC"
        {"Etc/UTC", 0},
        {"GMT", 0},
        {"Africa/Abidjan", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(GetTimeZoneOffset(c.zone), c.offset) << c.zone;
}

TEST_F(TimeZone, NamesTheDateToolDoesNotKnowAreRefused) {
    for (const char* zone : {"Foo/Bar", "Nowhere", "Europe/Nowhere", "/etc/passwd"}) {
        try {
            GetTimeZoneOffset(zone);
            ADD_FAILURE() << zone << " accepted";
        } catch (...) {
            const auto [source, details, where] = ExceptionHandler(false);
            EXPECT_EQ(source, SOURCE_FAST_CGI) << zone;
            EXPECT_EQ(details, ErrorDetails(ARGUMENT, kTimezone)) << zone;
        }
    }
}

TEST_F(TimeZone, Abbreviation) {
    EXPECT_EQ(GetTimeZoneAbbreviation("UTC"), "UTC");
    EXPECT_EQ(GetTimeZoneAbbreviation("Asia/Tokyo"), "JST");
}

}  // namespace
