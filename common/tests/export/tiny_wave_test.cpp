// Oscillogram waveform: point counts, point rate and peaks.
#include <gtest/gtest.h>

#include <functional>

#include "chunk_fixture.h"
#include "test_support.h"

using namespace Export;
using ExportTest::ErrorOf;
using ExportFixture::TempDir;
using ExportTest::U16At;
using ExportTest::U32At;

namespace {

// Serialises each sample as 16-bit little-endian, low byte first; for example -200 (0xFF38)
// becomes 0x38 then 0xFF.
std::vector<uint8_t> Pcm(const std::vector<int16_t>& samples) {
    std::vector<uint8_t> bytes;
    for (int16_t s : samples) {
        bytes.push_back(static_cast<uint8_t>(s));
        bytes.push_back(static_cast<uint8_t>(static_cast<uint16_t>(s) >> 8));
    }
    return bytes;
}

// Writes into memory and checks that the byte count matches GetSize, so every test that writes
// also checks that Write and GetSize agree.
std::vector<uint8_t> WriteWave(TinyWave& wave) {
    ExportTest::MemoryWriter writer;
    wave.Write(writer);
    EXPECT_EQ(writer.bytes.size(), wave.GetSize());
    return writer.bytes;
}

// One row of the size table: the recording's frames and channels, and the point rate and point
// count the oscillogram must report for them.
struct SizeCase {
    uint64_t frames;
    int channels;
    int pointRate;
    int points;
};

class TinyWaveSizeTest : public testing::TestWithParam<SizeCase> {};

TEST_P(TinyWaveSizeTest, PointsAndRate) {
    const auto& c = GetParam();
    TempDir dir;
    // Codec 1 stores one byte per sample, so the file holds frames × channels bytes; for example,
    // 100 stereo frames take 200 bytes.
    const uint64_t bytes = c.frames * c.channels;
    // Above 1 MiB, the file is created empty and extended by truncation, so the 40000000-byte case
    // costs no writing.
    if (bytes > (1u << 20)) {  // long recordings as sparse files
        ExportFixture::WriteFile(dir.File("a"), {});
        ExportFixture::TruncateFile(dir.File("a"), bytes);
    } else {
        ExportFixture::WriteFile(dir.File("a"), std::vector<uint8_t>(bytes, 0xFF));
    }
    AudioSource audio(1, 8000, c.channels);
    audio.AddFragment(dir.File("a"));
    // The range 0 to 1e9 seconds covers the whole recording, so the point count depends only on
    // the file length.
    TinyWave wave(&audio, 0, 1e9);
    EXPECT_EQ(wave.GetPointRate(), c.pointRate);
    EXPECT_EQ(wave.GetPointCount(), c.points);
    // The file is a 46-byte header followed by one 16-bit value per point.
    EXPECT_EQ(wave.GetSize(), 2u * c.points + 46);
    const auto file = WriteWave(wave);
    // The RIFF size at offset 4 excludes the 8-byte RIFF header: 2p + 46 − 8 = 2p + 38.
    EXPECT_EQ(U32At(file, 4), 2u * c.points + 38);
    EXPECT_EQ(U32At(file, 24), static_cast<uint32_t>(c.pointRate));
    // The byte rate at offset 28 is two bytes per point per second, which fits one 16-bit channel.
    EXPECT_EQ(U32At(file, 28), 2u * c.pointRate);
    EXPECT_EQ(U32At(file, 42), 2u * c.points);
    const std::string path = dir.File("osc.wav");
    ExportFixture::WriteFile(path, file);
    EXPECT_EQ(ExportTest::FfprobeField(path, "a:0", "duration_ts"), std::to_string(c.points));
}

// Up to 4096 frames, each frame is a point at the source rate (4096 → 4096 at 8000). One frame
// more drops to 4095 points at rate 7998, 80000 frames give 4089 points at 409, and 40000000
// frames give 5000 points at rate 1. Channels never add points: 100 stereo frames give 100.
INSTANTIATE_TEST_SUITE_P(Ranges, TinyWaveSizeTest,
                         testing::Values(SizeCase{1000, 1, 8000, 1000}, SizeCase{80000, 1, 409, 4089},
                                         SizeCase{100, 2, 8000, 100}, SizeCase{1, 1, 8000, 1},
                                         SizeCase{4096, 1, 8000, 4096}, SizeCase{4097, 1, 7998, 4095},
                                         SizeCase{40000000, 1, 1, 5000}, SizeCase{1, 49, 8000, 1}));

TEST(TinyWave, PointsArePeakMagnitudes) {
    TempDir dir;
    // Stereo: each point is the larger magnitude of its frame's two samples.
    ExportFixture::WriteFile(dir.File("a"), Pcm({100, -200, -32768, 5, 7, 7, 0, -1}));
    AudioSource audio(0, 8000, 2);
    audio.AddFragment(dir.File("a"));
    TinyWave wave(&audio, 0, 1);
    ASSERT_EQ(wave.GetPointCount(), 4);
    const auto file = WriteWave(wave);
    EXPECT_EQ(U16At(file, 46), 200);
    EXPECT_EQ(U16At(file, 48), 32767);
    EXPECT_EQ(U16At(file, 50), 7);
    EXPECT_EQ(U16At(file, 52), 1);
    EXPECT_EQ(WriteWave(wave), file);  // a second write gives the same file
}

TEST(TinyWave, EmptyOrReversedRangeIsRejected) {
    TempDir dir;
    ExportFixture::WriteFile(dir.File("a"), std::vector<uint8_t>(8000, 0));
    AudioSource audio(1, 8000, 1);
    audio.AddFragment(dir.File("a"));
    const std::string message = "Internal: invalid parameters for TinyWave::TinyWave().";
    // 0.00001 s at 8000 Hz is less than one sample, so this range is empty and rejected like a
    // reversed one.
    EXPECT_EQ(ErrorOf([&] { TinyWave(&audio, 0.5, 0.50001); }), message);
    EXPECT_EQ(ErrorOf([&] { TinyWave(&audio, 0.5, 0.25); }), message);
    // The file is 8000 one-byte samples at 8000 Hz, so a start at 2 s lies past its end and is
    // rejected.
    EXPECT_EQ(ErrorOf([&] { TinyWave(&audio, 2, 3); }), message);
    EXPECT_EQ(ErrorOf([&] { TinyWave(&audio, -1, 0); }), message);
    // An overlong range is clamped to the recording, whose 8000 frames reduce to 4096 points.
    EXPECT_EQ(TinyWave(&audio, -1, 1e300).GetPointCount(), 4096);
}

} // namespace
