// Export file-name patterns: which patterns pass, how they expand, and the
// token values of real recorded chunks.

#include <gtest/gtest.h>

#include <filesystem>

#include "common/constants.h"
#include "common/paths.h"
#include "control/export_names.h"
#include "storage_fixture.h"

namespace {

using vorn::CheckExportPattern;
using vorn::ExpandExportPattern;
using vorn::InstantiationTemplate;

// The cases mark these bounds. 100 characters pass and 101 fail, and 99 letters plus a trailing
// "{" (100 in all) pass. A trailing unclosed brace passes ("x{date", "abc{"), but "x{dat" fails. A
// closed brace must name a known token exactly: "{dat}", "{DATE}", "{}", "{date_utc}" and
// "{{date}}" fail. Dots, slashes, quotes, the empty pattern and non-ASCII letters fail.
TEST(ExportPattern, AcceptedAndRefused) {
    const struct {
        std::string pattern;
        bool accepted;
    } cases[] = {
        {"{date}_{time}_{channel}", true},
        {"plain name", true},
        {"{date}}", true},
        {"x{date", true},
        {"abc{", true},
        {std::string(100, 'a'), true},
        {std::string(99, 'a') + "{", true},
        {"{importancy}-{height_width}", true},
        {std::string(101, 'a'), false},
        {"", false},
        {"a.b", false},
        {"a/b", false},
        {"a'b", false},
        {"имя", false},
        {"{dat}", false},
        {"{}", false},
        {"{DATE}", false},
        {"{{date}}", false},
        {"x{dat", false},
        {"{date_utc}", false},
    };
    for (const auto& c : cases) EXPECT_EQ(CheckExportPattern(c.pattern), c.accepted) << c.pattern;
}

// Each value is substituted for its whole braced token. "{codec}" maps to an empty value and
// "{quality}" has no entry.
TEST(ExportPattern, Expansion) {
    const InstantiationTemplate values = {{"{date}", "2024-05-01"}, {"{time}", "12-30-00"}, {"{channel}", "1"},
                                          {"{codec}", ""}};
    const struct {
        std::string pattern;
        std::string name;
    } cases[] = {
        {"{date}_{time}_{channel}", "2024-05-01_12-30-00_1"},
        {"x{date", "x2024-05-01"},
        {"abc{", "abc"},
        {"a}b", "a}b"},
        {"{date}}", "2024-05-01}"},
        {"{codec}", "noname"},
        {"{quality}", "noname"},
        {"ch{channel} {codec}", "ch1 "},
    };
    // Alone, both an empty value ("{codec}") and an absent token ("{quality}") give "noname".
    // Inside a longer pattern an empty value simply vanishes: "ch{channel} {codec}" gives "ch1 ".
    // An unclosed "{" followed by a known name still expands ("x{date"), while a bare "{" is
    // dropped ("abc{").
    for (const auto& c : cases) EXPECT_EQ(ExpandExportPattern(c.pattern, values), c.name) << c.pattern;
    // Each off word is kept only where it first appears. "video_off", then "-", then a second
    // "video_off" (dropped), then "_audio_off" (kept), then "-", and the repeats "audio_off" and
    // "video_off" are dropped.
    EXPECT_EQ(CollapseOffWords("video_off-video_off_audio_off-audio_offvideo_off"), "video_off-_audio_off-");
}

// Token values of chunks recorded into a slot directory.
class InstantiationTemplateTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        // The root is wiped so that the suite's slot directory starts from nothing. Each test then
        // adds its own records to the shared slot.
        std::filesystem::remove_all(VornRoot());
        slot_ = new vorn::fixture::SlotFixture(RootPath("/media/hdd"));
    }
    static void TearDownTestSuite() {
        delete slot_;
        slot_ = nullptr;
    }

    static InstantiationTemplate Values(int64_t chunkId, int offset) {
        // offset is in seconds and shifts the {date} and {time} tokens from UTC.
        return vorn::MakeInstantiationTemplate(slot_->Open(), chunkId, offset);
    }

    static inline vorn::fixture::SlotFixture* slot_ = nullptr;
};

// 2023-11-14 22:30:00 UTC.
constexpr int64_t kEvening = 1700001000;
// 10800 s moves 22:30:00 UTC to 01:30:00 of the next day, as the expected {time} of "01-30-00"
// shows.
constexpr int kThreeHoursEast = 3 * 3600;

TEST_F(InstantiationTemplateTest, MixedRecord) {
    vorn::fixture::RecordProfile profile;
    // The record is on channel 0, yet {channel} is "1". RecordWithoutAudio likewise turns channel
    // 2 into "3". The chunk's last argument, 2, appears as {importancy}.
    const auto chunk = slot_->AddChunk(slot_->AddRecord(0, profile, kEvening), 0, profile, kEvening, 1, true, 2);
    const InstantiationTemplate expected = {
        {"{channel}", "1"},        {"{date}", "2023-11-15"},  {"{time}", "01-30-00"},  {"{video}", "video_on"},
        {"{codec}", "h264"},       {"{fps}", "25"},           {"{format}", "PAL"},     {"{height_width}", "576x720"},
        {"{quality}", std::to_string(slot_->Row(kVideoProfile, kVideoProfileId, chunk.record_id)
                                         .get<MapVariant>()
                                         .at(kVideoBitrate)
                                         .get<long long>())},
        {"{audio}", "audio_on"},   {"{samplerate}", "8000"},  {"{companding}", "u-law"}, {"{duration}", "1"},
        {"{importancy}", "2"},
    };
    EXPECT_EQ(Values(chunk.chunk_id, kThreeHoursEast), expected);
    // An offset of 0 leaves the UTC date and time unchanged.
    const auto utc = Values(chunk.chunk_id, 0);
    EXPECT_EQ(utc.at("{date}"), "2023-11-14");
    EXPECT_EQ(utc.at("{time}"), "22-30-00");
}

TEST_F(InstantiationTemplateTest, RecordWithoutAudio) {
    vorn::fixture::RecordProfile profile;
    profile.audio = false;
    // A profile without audio turns every audio token into "audio_off". The chunk starts 60 s into
    // its record.
    const auto chunk = slot_->AddChunk(slot_->AddRecord(2, profile, kEvening), 2, profile, kEvening + 60, 1);
    const auto values = Values(chunk.chunk_id, 0);
    for (const char* token : {"{audio}", "{samplerate}", "{companding}"}) EXPECT_EQ(values.at(token), "audio_off");
    EXPECT_EQ(values.at("{channel}"), "3");
    // After expansion the three tokens read "audio_off" three times. Only the first survives
    // collapsing, leaving the two separators: "h264_audio_off__".
    EXPECT_EQ(CollapseOffWords(ExpandExportPattern("{codec}_{audio}_{samplerate}_{companding}", values)),
              "h264_audio_off__");
}

TEST_F(InstantiationTemplateTest, MissingChunkRaises) {
    // Chunk 424242 was never added, so building its template throws.
    EXPECT_ANY_THROW(Values(424242, 0));
}

}  // namespace
