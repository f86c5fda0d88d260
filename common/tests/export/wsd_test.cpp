// WSD export: header table over station modes and compression types.
#include <gtest/gtest.h>

#include <functional>

#include "chunk_fixture.h"
#include "test_support.h"

using namespace Export;
using ExportFixture::TempDir;
using ExportTest::TextAt;
using ExportTest::U16At;
using ExportTest::U32At;

namespace {

// One row of the WSD header table: the inputs, the expected header length and bits field, and the
// output bytes per input sample.
struct WsdCase {
    int stationMode;
    int compressionType;
    uint16_t headerLength;
    uint16_t bits;
    int outputFrameSize;  // of mu-law input, one channel
};

class WsdHeaderTest : public testing::TestWithParam<WsdCase> {};

TEST_P(WsdHeaderTest, HeaderExtensionAndSamples) {
    const auto& c = GetParam();
    TempDir dir;
    std::vector<uint8_t> codes(80000);
    // Codes i × 13 cycle through every byte value, so the sampled positions below meet many
    // different codes.
    for (size_t i = 0; i < codes.size(); ++i) codes[i] = static_cast<uint8_t>(i * 13);
    ExportFixture::WriteFile(dir.File("rec"), codes);
    AudioSource audio(1, 8000, 1);
    audio.AddFragment(dir.File("rec"));

    WsdInfo info;
    info.start_time = 1700000000;  // 14-11-2023 22:13:20 UTC
    // Only the low 16 bits (0x2345) reach the 16-bit field at offset 2.
    info.station_type = 0x12345;
    info.station_mode = c.stationMode;
    info.compression_type = c.compressionType;
    info.team_index = 7;
    // −2 is stored as 16-bit two's complement, 0xFFFE.
    info.station_index = -2;
    info.channel_index = 3;
    info.operator_name = "Petrova";
    info.registration_number = "";
    info.number_a = "+7-900-000-00-00-12345";  // longer than both of its fields
    info.number_b = "B";
    info.sms = "text";
    // 0 to 10 s at 8000 Hz covers all 80000 recorded samples.
    WsdStream wsd(&audio, 0, 10, info);
    ASSERT_EQ(wsd.GetSegmentCount(), 1);
    const auto file = ExportTest::WriteSegment(wsd, 0);

    // The file is the header plus each sample at the output frame size, for example 288 + 80000 ×
    // 2 for mode 1 with compression 0.
    ASSERT_EQ(file.size(), c.headerLength + 80000u * c.outputFrameSize);
    EXPECT_EQ(U16At(file, 0), c.headerLength);
    EXPECT_EQ(U16At(file, 2), 0x2345);
    EXPECT_EQ(U16At(file, 4), c.bits);
    EXPECT_EQ(U32At(file, 6), 8000u);
    EXPECT_EQ(U16At(file, 10), 1);
    EXPECT_EQ(U16At(file, 12), c.compressionType);
    // The date occupies a 12-byte field, zero-padded after the text.
    EXPECT_EQ(TextAt(file, 14, 12), std::string("14-11-2023\0\0", 12));
    EXPECT_EQ(TextAt(file, 26, 10), std::string("22:13:20\0\0", 10));
    // The duration field gives the range length, 10 s.
    EXPECT_EQ(TextAt(file, 36, 10), std::string("00:00:10\0\0", 10));
    EXPECT_EQ(TextAt(file, 46, 4), "Petr");  // no terminator when the text fills the field
    EXPECT_EQ(TextAt(file, 50, 206), std::string(206, '\0'));  // zeros and the empty registration number
    EXPECT_EQ(U16At(file, 256), 7);
    EXPECT_EQ(U16At(file, 258), 0xFFFE);
    EXPECT_EQ(U16At(file, 260), 3);
    EXPECT_EQ(U16At(file, 262), static_cast<uint16_t>(c.stationMode));
    EXPECT_EQ(TextAt(file, 264, 8), std::string(8, '\0'));
    // Mode 1 adds a 16-byte number field (272 + 16 = 288). Mode 3 adds two 20-byte numbers and a
    // 66-byte text (272 + 106 = 378). Longer numbers are cut to fit.
    if (c.stationMode == 1) {
        EXPECT_EQ(TextAt(file, 272, 16), "+7-900-000-00-00");
    } else if (c.stationMode == 3) {
        EXPECT_EQ(TextAt(file, 272, 20), "+7-900-000-00-00-123");
        EXPECT_EQ(TextAt(file, 292, 20), std::string("B") + std::string(19, '\0'));
        EXPECT_EQ(TextAt(file, 312, 66), std::string("text") + std::string(62, '\0'));
    }

    // The samples: each recorded code expanded and compressed into the output codec.
    for (size_t i = 0; i < codes.size(); i += 997) {
        const int16_t sample = MuLawToLinear(codes[i]);
        const size_t at = c.headerLength + i * c.outputFrameSize;
        // Each sample is the mu-law code expanded to linear and then encoded for the compression
        // type: 16-bit for 0, one byte for 1 and 2. Any other type (9 in the table) keeps the
        // recorded code and reports 0 bits.
        switch (c.compressionType) {
        case 0: EXPECT_EQ(static_cast<int16_t>(U16At(file, at)), sample); break;
        case 1: EXPECT_EQ(file[at], LinearToLevelTable(sample)); break;
        case 2: EXPECT_EQ(file[at], LinearToALawLevel(sample)); break;
        default: EXPECT_EQ(file[at], codes[i]); break;
        }
    }
}

// Station modes other than 1 and 3 (here 2, 0 and −1) get the plain 272-byte header.
INSTANTIATE_TEST_SUITE_P(StationModesAndCompression, WsdHeaderTest,
                         testing::Values(WsdCase{1, 0, 288, 16, 2}, WsdCase{1, 1, 288, 8, 1},
                                         WsdCase{2, 2, 272, 8, 1}, WsdCase{2, 9, 272, 0, 1},
                                         WsdCase{3, 2, 378, 8, 1}, WsdCase{3, 0, 378, 16, 2},
                                         WsdCase{0, 1, 272, 8, 1}, WsdCase{-1, 2, 272, 8, 1}));

TEST(Wsd, EpochStartAndEmptyRange) {
    TempDir dir;
    ExportFixture::WriteFile(dir.File("rec"), std::vector<uint8_t>(16000, 0));
    AudioSource audio(0, 8000, 1);
    audio.AddFragment(dir.File("rec"));
    // 16000 bytes of 16-bit PCM are 8000 samples, so the 0 to 1 s range takes the whole file.
    WsdInfo info;  // all zero: start 1970, station mode 0, 16-bit PCM
    WsdStream wsd(&audio, 0, 1, info);
    const auto file = ExportTest::WriteSegment(wsd, 0);
    EXPECT_EQ(file.size(), 272u + 16000);
    EXPECT_EQ(TextAt(file, 14, 10), "01-01-1970");
    EXPECT_EQ(TextAt(file, 26, 8), "00:00:00");
    EXPECT_EQ(TextAt(file, 36, 8), "00:00:01");
    // A reversed range gives no segments without an error, while an overlong one is clamped to the
    // file and gives one segment.
    EXPECT_EQ(WsdStream(&audio, 0.5, 0.25, info).GetSegmentCount(), 0);
    EXPECT_EQ(WsdStream(&audio, -1, 1e300, info).GetSegmentCount(), 1);
}

// Compression 0 of mu-law input: 16-bit samples, and the duration still counts seconds of audio.
TEST(Wsd, TheSourceKeepsTheCodecOfTheCompressionType) {
    TempDir dir;
    ExportFixture::WriteFile(dir.File("rec"), std::vector<uint8_t>(80000, 0x80));
    AudioSource audio(1, 8000, 1);
    audio.AddFragment(dir.File("rec"));
    WsdInfo info;
    // The default compression type 0 makes the stream set the source's output codec to 0, so the
    // 80000 mu-law bytes become 160000 bytes.
    WsdStream wsd(&audio, 0, 10, info);
    EXPECT_EQ(audio.GetOutputCodec(), 0);
    EXPECT_EQ(wsd.GetSegment(0).GetSize(), 272u + 160000);
    const auto file = ExportTest::WriteSegment(wsd, 0);
    // The duration is computed from samples, not output bytes, so the doubled data still reads as
    // 10 s.
    EXPECT_EQ(TextAt(file, 36, 8), "00:00:10");
}

} // namespace
