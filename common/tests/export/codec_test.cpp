/*
 * Tests the audio codec functions: CompressSamples for codec numbers 1 to 4 on edge samples, fixed
 * mu-law and A-law expansions, round trips of all 256 G.711 codes, a sweep of every 16-bit sample
 * through the level encoder, the handling of zero and negative counts, and agreement with ffmpeg's
 * decoders.
 */
#include <gtest/gtest.h>

#include "chunk_fixture.h"
#include "common/export/audio_codec.h"
#include "test_support.h"

using namespace Export;

namespace {

// One case: the codec number passed to CompressSamples, an input sample and the code byte
// expected.
struct EncodeCase {
    int codec;
    int16_t sample;
    uint8_t code;
};

class EncodeTest : public testing::TestWithParam<EncodeCase> {};

TEST_P(EncodeTest, CompressesToTheCode) {
    const auto& c = GetParam();
    uint8_t code = 0;
    ASSERT_TRUE(CompressSamples(c.codec, &c.sample, &code, 1));
    EXPECT_EQ(code, c.code) << "codec " << c.codec << " sample " << c.sample;
}

// For example, mu-law maps both 32767 and 32635 to 0x80, so samples above that level share the top
// code.
INSTANTIATE_TEST_SUITE_P(
    Edges, EncodeTest,
    testing::Values(EncodeCase{1, 0, 0xFF}, EncodeCase{1, 32767, 0x80}, EncodeCase{1, 32635, 0x80},
                    EncodeCase{1, -32768, 0x00}, EncodeCase{1, -1, 0x7F},
                    EncodeCase{2, 0, 0xD5}, EncodeCase{2, 255, 0xDA}, EncodeCase{2, 256, 0xC5},
                    EncodeCase{2, -32768, 0x2A}, EncodeCase{2, 32767, 0xAA},
                    EncodeCase{3, 15, 0}, EncodeCase{3, 16, 1}, EncodeCase{3, 32767, 127}, EncodeCase{3, -1, 255},
                    EncodeCase{3, -15, 255}, EncodeCase{3, -16, 254}, EncodeCase{3, -32768, 128},
                    EncodeCase{4, 0, 0xD5}, EncodeCase{4, 23, 0xD5}, EncodeCase{4, 24, 0xD4},
                    EncodeCase{4, 32256, 0xAA}, EncodeCase{4, 32767, 0xAA}, EncodeCase{4, -10, 0x55},
                    EncodeCase{4, -24, 0x54}, EncodeCase{4, -32768, 0x2A}));

// The extreme mu-law codes 0x00 and 0x80 expand to -32124 and 32124, not to the full 16-bit range.
TEST(AudioCodec, ExpandsTheEdgeCodes) {
    EXPECT_EQ(MuLawToLinear(0x00), -32124);
    EXPECT_EQ(MuLawToLinear(0x80), 32124);
    EXPECT_EQ(MuLawToLinear(0x7F), -1);
    EXPECT_EQ(MuLawToLinear(0xFF), 0);
    EXPECT_EQ(ALawToLinear(0x55), -8);
    EXPECT_EQ(ALawToLinear(0xD5), 8);
}

// Every code byte must come back unchanged after expansion and compression, for both laws.
TEST(AudioCodec, G711CodesSurviveExpansionAndCompression) {
    for (int c = 0; c < 256; ++c) {
        const auto code = static_cast<uint8_t>(c);
        EXPECT_EQ(LinearToALaw(ALawToLinear(code)), code) << c;
        // 0xFF and 0x7F both expand to a zero-ish sample that compresses back to its own sign.
        EXPECT_EQ(LinearToMuLaw(MuLawToLinear(code)), code) << c;
    }
}

// Every 16-bit sample: the 8-bit codes of the WSD export pick the level at or
// below the sample, so expanding codec 4 never overshoots the magnitude.
TEST(AudioCodec, LevelCodesNeverOvershoot) {
    for (int s = -32768; s <= 32767; ++s) {
        const auto sample = static_cast<int16_t>(s);
        const int level = ALawToLinear(LinearToALawLevel(sample));
        // Magnitudes below 8 are skipped because the smallest A-law level, from code 0xD5, is 8,
        // so no level can lie at or below them.
        if (std::abs(s) >= 8) {
            EXPECT_LE(std::abs(level), std::abs(s)) << s;
            EXPECT_EQ(level < 0, s < 0) << s;
        }
    }
}

// A count of zero or less must leave the outputs untouched; CompressSamples still reports success
// for codec 1.
TEST(AudioCodec, NonPositiveCountsDoNothing) {
    const uint8_t codes[1] = {0x12};
    int16_t samples[1] = {77};
    ExpandMuLaw(codes, samples, 0);
    ExpandALaw(codes, samples, -3);
    EXPECT_EQ(samples[0], 77);
    uint8_t out[1] = {9};
    EXPECT_TRUE(CompressSamples(1, samples, out, -1));
    EXPECT_EQ(out[0], 9);
    // Codec 0 is rejected even with a positive count.
    EXPECT_FALSE(CompressSamples(0, samples, out, 1));
}

// The G.711 expansions agree with ffmpeg's decoders on every code; the one
// exception is mu-law 0x7F, which expands to -1 here and to 0 in ffmpeg.
TEST(AudioCodec, ExpansionMatchesFfmpeg) {
    // The 256 codes are written as one raw file and decoded by ffmpeg as 8000 Hz mono mulaw and
    // alaw, which yields one sample per code.
    ExportFixture::TempDir dir;
    std::vector<uint8_t> codes(256);
    for (int c = 0; c < 256; ++c) codes[c] = static_cast<uint8_t>(c);
    ExportFixture::WriteFile(dir.File("codes"), codes);
    const auto mulaw = ExportTest::FfmpegDecode(dir.File("codes"), "mulaw", 8000, 1);
    const auto alaw = ExportTest::FfmpegDecode(dir.File("codes"), "alaw", 8000, 1);
    ASSERT_EQ(mulaw.size(), 256u);
    ASSERT_EQ(alaw.size(), 256u);
    for (int c = 0; c < 256; ++c) {
        const auto code = static_cast<uint8_t>(c);
        EXPECT_EQ(ALawToLinear(code), alaw[c]) << c;
        if (c == 0x7F) {
            EXPECT_EQ(mulaw[c], 0);
        } else {
            EXPECT_EQ(MuLawToLinear(code), mulaw[c]) << c;
        }
    }
}

} // namespace
