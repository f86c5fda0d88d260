// WAV and raw exports.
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

// One codec to export: the source codec number, the channel count, and the codec name ffprobe must
// report for the resulting WAV.
struct WaveCase {
    int codec;
    int channels;
    const char* ffmpegCodec;
};

class RecordedWave : public testing::TestWithParam<WaveCase> {};

// Recorded audio of each codec gives a WAV file that ffmpeg reads with the
// sample count of the range and the samples of the recording.
TEST_P(RecordedWave, FfmpegReadsTheSamples) {
    const auto& c = GetParam();
    TempDir dir;
    const auto chunk = ExportFixture::MakeAudioChunk(dir.Path(), "rec", c.codec, 8000, c.channels, 8000);
    AudioSource audio(c.codec, 8000, c.channels);
    audio.AddFragment(chunk.path);
    // 0.25 to 0.75 s at 8000 Hz selects frames 2000 to 6000, which is 4000 frames. The last
    // argument, 42, reappears as the 32-bit value at offset 62.
    WaveStream wave(&audio, 0.25, 0.75, 42);
    ASSERT_EQ(wave.GetSegmentCount(), 1);
    const auto paths = ExportTest::WriteSegmentFiles(wave, dir.File("out"), ".wav");
    const auto file = ExportFixture::ReadFile(paths[0]);
    // Codec 0 is 16-bit PCM, two bytes per sample; the G.711 codecs take one byte.
    const uint32_t frameSize = static_cast<uint32_t>(c.channels * (c.codec == 0 ? 2 : 1));
    // Every WAV segment carries a 74-byte header, and the RIFF size at offset 4 is the file size
    // minus 8.
    ASSERT_EQ(file.size(), 4000 * frameSize + 74);
    EXPECT_EQ(U32At(file, 4), 4000 * frameSize + 66);
    EXPECT_EQ(ExportTest::TextAt(file, 38, 4), "r340");
    EXPECT_EQ(U32At(file, 62), 42u);
    EXPECT_EQ(ExportTest::FfprobeField(paths[0], "a:0", "codec_name"), c.ffmpegCodec);
    EXPECT_EQ(ExportTest::FfprobeField(paths[0], "a:0", "duration_ts"), "4000");

    const auto fromWave = ExportTest::FfmpegDecode(paths[0], "", 0, 0);
    const char* raw = c.codec == 0 ? "s16le" : c.codec == 1 ? "mulaw" : "alaw";
    const auto recorded = ExportTest::FfmpegDecode(chunk.path, raw, 8000, c.channels);
    ASSERT_EQ(fromWave.size(), 4000u * c.channels);
    // The exported samples must equal the recording's own samples from frame 2000 (0.25 s × 8000).
    // The offset is multiplied by the channel count because the samples are interleaved.
    EXPECT_TRUE(std::equal(fromWave.begin(), fromWave.end(), recorded.begin() + 2000 * c.channels));
}

INSTANTIATE_TEST_SUITE_P(Codecs, RecordedWave,
                         testing::Values(WaveCase{0, 1, "pcm_s16le"}, WaveCase{1, 1, "pcm_mulaw"},
                                         WaveCase{2, 1, "pcm_alaw"}, WaveCase{1, 2, "pcm_mulaw"}));

struct ExpandCase {
    int codec;
    const char* raw;
};

class ExpandedWave : public testing::TestWithParam<ExpandCase> {};

// G.711 recordings exported as 16-bit PCM: twice the bytes, the samples as
// ffmpeg expands them, except mu-law 0x7F (-1 here, 0 in ffmpeg).
TEST_P(ExpandedWave, MatchesFfmpegExpansion) {
    const auto& c = GetParam();
    TempDir dir;
    std::vector<uint8_t> codes(4096);
    // Because 37 is odd, i × 37 takes every byte value once in each block of 256, and the i / 256
    // term shifts each block. So all 4096 codes cover every value 16 times; for example, i = 256
    // gives code 1.
    for (size_t i = 0; i < codes.size(); ++i) codes[i] = static_cast<uint8_t>(i * 37 + i / 256);
    ExportFixture::WriteFile(dir.File("rec"), codes);
    AudioSource audio(c.codec, 8000, 1);
    audio.AddFragment(dir.File("rec"));
    // Asking for output codec 0 makes the export expand each G.711 byte to a 16-bit sample, hence
    // 2 × 4096 data bytes.
    audio.SetOutputCodec(0);
    WaveStream wave(&audio, 0, 100, 0);
    const auto paths = ExportTest::WriteSegmentFiles(wave, dir.File("out"), ".wav");
    EXPECT_EQ(ExportFixture::ReadFile(paths[0]).size(), 2 * codes.size() + 74);
    EXPECT_EQ(ExportTest::FfprobeField(paths[0], "a:0", "codec_name"), "pcm_s16le");
    const auto ours = ExportTest::FfmpegDecode(paths[0], "", 0, 0);
    const auto theirs = ExportTest::FfmpegDecode(dir.File("rec"), c.raw, 8000, 1);
    ASSERT_EQ(ours.size(), codes.size());
    ASSERT_EQ(theirs.size(), codes.size());
    for (size_t i = 0; i < codes.size(); ++i) {
        if (c.codec == 1 && codes[i] == 0x7F) {
            EXPECT_EQ(ours[i], -1);
        } else {
            EXPECT_EQ(ours[i], theirs[i]) << "code " << int(codes[i]);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(G711, ExpandedWave, testing::Values(ExpandCase{1, "mulaw"}, ExpandCase{2, "alaw"}));

// The PCM file has 32000 bytes, which is 16000 samples or 2 s at 8000 Hz. A 0 to 1 s range selects
// 8000 samples, 16000 bytes, plus the 74-byte header.
TEST(WaveLayout, SizesAndBounds) {
    TempDir dir;
    ExportFixture::WriteFile(dir.File("pcm"), std::vector<uint8_t>(32000, 1));
    ExportFixture::WriteFile(dir.File("ulaw"), {0x10, 0x20, 0x30});
    AudioSource pcm(0, 8000, 1);
    pcm.AddFragment(dir.File("pcm"));
    AudioSource ulaw(1, 8000, 1);
    ulaw.AddFragment(dir.File("ulaw"));

    WaveStream second(&pcm, 0, 1, 0);
    ASSERT_EQ(second.GetSegmentCount(), 1);
    const auto file = ExportTest::WriteSegment(second, 0);
    EXPECT_EQ(file.size(), 16074u);
    EXPECT_EQ(U32At(file, 4), 16066u);
    // The fmt chunk is 18 bytes long, and its WAV format tag at offset 20 is 1, the PCM tag; the
    // mu-law file below carries tag 7.
    EXPECT_EQ(U32At(file, 16), 18u);
    EXPECT_EQ(U16At(file, 20), 1);
    // The data chunk header sits at offset 66, with its byte count at offset 70.
    EXPECT_EQ(ExportTest::TextAt(file, 66, 4), "data");
    EXPECT_EQ(U32At(file, 70), 16000u);

    WaveStream three(&ulaw, 0, 1, 0);
    const auto small = ExportTest::WriteSegment(three, 0);
    EXPECT_EQ(small.size(), 77u);  // no pad byte after odd data
    EXPECT_EQ(U16At(small, 20), 7);

    // A negative start is clamped to 0: 0.001 s × 8000 = 8 samples, or 16 bytes. An end beyond the
    // file is clamped to its 32000 bytes.
    EXPECT_EQ(WaveStream(&pcm, 1.5, 0.5, 0).GetSegmentCount(), 0);  // reversed: nothing, no error
    WaveStream negative(&pcm, -3, 0.001, 0);
    EXPECT_EQ(negative.GetSegment(0).GetSize(), 74u + 16);
    WaveStream huge(&pcm, 0, 1e300, 0);
    EXPECT_EQ(huge.GetSegment(0).GetSize(), 74u + 32000);
    // A null source is refused in the constructor, before any segment exists.
    EXPECT_EQ(ErrorOf([&] { WaveStream(nullptr, 0, 1, 0); }), "Invalid source.");

    // Output codec 3 passes SetOutputCodec and the stream constructor. It fails only when the
    // header is built in Write, before any byte reaches the writer.
    ulaw.SetOutputCodec(3);
    WaveStream wsdCodec(&ulaw, 0, 1, 0);
    ExportTest::CountingWriter writer;
    EXPECT_EQ(ErrorOf([&] { wsdCodec.GetSegment(0).Write(writer); }),
              "Internal error: invalid output codec in AudioFragment::FillFormat().");
    EXPECT_EQ(writer.count, 0u);
}

// An A-law fragment exactly kSegmentSizeLimit bytes long fills the first segment. The 501 bytes of
// the second fragment go to a second segment, and each segment gets its own 74-byte header.
TEST(WaveSegments, SplitWithTheRemainderLast) {
    TempDir dir;
    ExportFixture::WriteFile(dir.File("a"), {});
    ExportFixture::TruncateFile(dir.File("a"), kSegmentSizeLimit);
    ExportFixture::WriteFile(dir.File("b"), std::vector<uint8_t>(501, 0xD5));
    AudioSource audio(2, 8000, 1);
    audio.AddFragment(dir.File("a"));
    audio.AddFragment(dir.File("b"));
    WaveStream wave(&audio, 0, 1e12, 0);
    ASSERT_EQ(wave.GetSegmentCount(), 2);
    EXPECT_EQ(wave.GetSegment(0).GetSize(), kSegmentSizeLimit + 74);
    EXPECT_EQ(ExportTest::WriteSegment(wave, 1).size(), 501u + 74);
}

TEST(RawVideo, FramesBackToBackFromAnyFrame) {
    TempDir dir;
    // Four frames of 1000, 1001, 999 and 10 bytes, with the first and last flagged as key frames.
    const auto chunk =
        ExportFixture::MakeSyntheticVideoChunk(dir.Path(), "v", {1000, 1001, 999, 10}, {true, false, false, true});
    VideoSource video(0, 25, 320, 240);
    video.AddFragment(chunk.dataPath, chunk.indexPath);
    const auto data = ExportFixture::ReadFile(chunk.dataPath);

    RawVideoStream first(&video, 0, 3.0 / 25, 0);
    ASSERT_EQ(first.GetSegmentCount(), 1);
    // Frames 0 to 2 at 25 fps are 1000 + 1001 + 999 = 3000 bytes, copied unchanged with no header.
    EXPECT_EQ(ExportTest::WriteSegment(first, 0), std::vector<uint8_t>(data.begin(), data.begin() + 3000));

    RawVideoStream delta(&video, 1.0 / 25, 3.0 / 25, 0);  // starts on a frame that is not a key frame
    // The export starts at frame 1 itself (bytes 1000 to 3000) and does not go back to key frame
    // 0.
    EXPECT_EQ(ExportTest::WriteSegment(delta, 0), std::vector<uint8_t>(data.begin() + 1000, data.begin() + 3000));

    RawVideoStream empty(&video, 1.0 / 25, 1.0 / 25, 0);
    EXPECT_EQ(empty.GetSegment(0).GetSize(), 0u);

    // 10 s is frame 250 of a 4-frame chunk. The constructor accepts it, and the frame lookup fails
    // only when the size is asked for.
    RawVideoStream past(&video, 10, 20, 0);
    EXPECT_EQ(ErrorOf([&] { past.GetSegment(0).GetSize(); }),
              "Internal: VideoSource::GetFirstFrame(): Invalid frame number.");
    // Unlike WaveStream, which clamps or yields no segments, the raw streams reject a negative
    // start or a reversed range when they are constructed.
    EXPECT_EQ(ErrorOf([&] { RawVideoStream(&video, -1, 1, 0); }), "Invalid time bounds.");
    EXPECT_EQ(ErrorOf([&] { RawVideoStream(&video, 1, 0.5, 0); }), "Invalid time bounds.");
}

TEST(RawAudio, OutputCodecAndEmptyRange) {
    TempDir dir;
    ExportFixture::WriteFile(dir.File("a"), std::vector<uint8_t>(800, 0x80));
    AudioSource audio(1, 8000, 1);
    audio.AddFragment(dir.File("a"));
    audio.SetOutputCodec(0);
    // 800 mu-law bytes are 0.1 s. The range 0 to 0.05 s is 400 samples, which expand to 800 bytes
    // of 16-bit output.
    RawAudioStream raw(&audio, 0, 0.05, 0);
    const auto bytes = ExportTest::WriteSegment(raw, 0);
    ASSERT_EQ(bytes.size(), 800u);
    // Mu-law 0x80 expands to +32124 under G.711.
    EXPECT_EQ(static_cast<int16_t>(U16At(bytes, 0)), 32124);

    RawAudioStream empty(&audio, 0.05, 0.05, 0);
    EXPECT_EQ(empty.GetSegment(0).GetSize(), 0u);
    ExportTest::CountingWriter writer;
    // An empty range reports size 0, but writing it is refused.
    EXPECT_EQ(ErrorOf([&] { empty.GetSegment(0).Write(writer); }),
              "Internal: invalid parameters for AudioSource::Write().");
    EXPECT_EQ(ErrorOf([&] { RawAudioStream(&audio, -0.5, 1, 0); }), "Invalid time bounds.");
    EXPECT_EQ(ErrorOf([&] { RawAudioStream(&audio, 0.5, 0.25, 0); }), "Invalid time bounds.");
}

} // namespace
