// AVI export: files that ffprobe and GStreamer's avidemux accept, the byte
// layout, cutting at key frames and the segment size limit.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "chunk_fixture.h"
#include "test_support.h"

using namespace Export;
using ExportTest::ErrorOf;
using ExportFixture::TempDir;
using ExportTest::U32At;

namespace {

// Frames of an AVI file: the "avih" total frame count.
uint32_t AviTotalFrames(const std::vector<uint8_t>& file) { return U32At(file, 48); }

class RecordedChunk : public testing::Test {
protected:
    void SetUp() override {
        ExportFixture::VideoOptions options;
        options.frames = 50;
        options.gop = 10;
        chunk_ = ExportFixture::MakeH264Chunk(dir_.Path(), "rec.h264_0", options);
        sound_ = ExportFixture::MakeAudioChunk(dir_.Path(), "rec.u-law_0", 1, 8000, 1, 16000);
        video_.AddFragment(chunk_.dataPath, chunk_.indexPath);
        audio_.AddFragment(sound_.path);
    }

    TempDir dir_;
    ExportFixture::VideoChunk chunk_;
    ExportFixture::AudioChunk sound_;
    VideoSource video_{0, 25, 160, 120};
    AudioSource audio_{1, 8000, 1};
};

TEST_F(RecordedChunk, FixtureHasTheKnownGroupOfPictures) {
    ASSERT_EQ(chunk_.FrameCount(), 50);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(chunk_.keys[i], i % 10 == 0) << i;
    EXPECT_EQ(video_.GetTotalFrames(), 50);
    EXPECT_EQ(audio_.GetTotalFrames(), 16000);
}

TEST_F(RecordedChunk, VideoWithAudioPlaysInFfprobeAndGstreamer) {
    AviStream avi(&audio_, &video_, 0, 2.0, 1700000000);
    ASSERT_EQ(avi.GetSegmentCount(), 1);
    const auto paths = ExportTest::WriteSegmentFiles(avi, dir_.File("full"), ".avi");
    EXPECT_EQ(ExportTest::FfprobeFrameCount(paths[0], "v:0"), chunk_.FrameCount());
    EXPECT_EQ(ExportTest::FfprobeField(paths[0], "v:0", "codec_name"), "h264");
    EXPECT_EQ(ExportTest::FfprobeField(paths[0], "a:0", "codec_name"), "pcm_mulaw");
    EXPECT_EQ(ExportTest::FfprobeField(paths[0], "a:0", "sample_rate"), "8000");
    EXPECT_EQ(ExportTest::AviDemuxBufferCount(paths[0], "video_0"), chunk_.FrameCount());
    EXPECT_GT(ExportTest::AviDemuxBufferCount(paths[0], "audio_0"), 0);
    const auto file = ExportFixture::ReadFile(paths[0]);
    EXPECT_EQ(ExportTest::TextAt(file, 330, 4), "r340");
    EXPECT_EQ(U32At(file, 354), 1700000000u);
    // Audio for the 50 frames: 2 s at 8000 Hz.
    EXPECT_EQ(ExportTest::FfmpegDecode(paths[0], "", 0, 0).size(), 16000u);
}

TEST_F(RecordedChunk, VideoOnlyAndAudioOnlyFilesPlay) {
    AviStream video(nullptr, &video_, 0, 100, 0);
    const auto videoPaths = ExportTest::WriteSegmentFiles(video, dir_.File("video"), ".avi");
    ASSERT_EQ(videoPaths.size(), 1u);
    EXPECT_EQ(ExportTest::FfprobeFrameCount(videoPaths[0], "v:0"), 50);
    EXPECT_EQ(ExportTest::AviDemuxBufferCount(videoPaths[0], "video_0"), 50);

    AviStream audio(&audio_, nullptr, 0, 1.5, 0);
    const auto audioPaths = ExportTest::WriteSegmentFiles(audio, dir_.File("audio"), ".avi");
    ASSERT_EQ(audioPaths.size(), 1u);
    EXPECT_EQ(ExportTest::FfmpegDecode(audioPaths[0], "", 0, 0).size(), 12000u);
    EXPECT_GT(ExportTest::AviDemuxBufferCount(audioPaths[0], "audio_0"), 0);
}

// The export starts at the first key frame at or after the start time and
// includes the frame at the end time.
TEST_F(RecordedChunk, StartsAtAKeyFrame) {
    AviStream avi(nullptr, &video_, 0.5, 1.0, 0);  // frames 12 to 25
    ASSERT_EQ(avi.GetSegmentCount(), 1);
    const auto file = ExportTest::WriteSegment(avi, 0);
    EXPECT_EQ(AviTotalFrames(file), 6u);  // 20 to 25
    ExportFixture::WriteFile(dir_.File("part.avi"), file);
    EXPECT_EQ(ExportTest::FfprobeFrameCount(dir_.File("part.avi"), "v:0"), 6);
}

TEST(AviLayout, OddFramesArePaddedAndIndexedAtTheirPositions) {
    TempDir dir;
    const auto chunk =
        ExportFixture::MakeSyntheticVideoChunk(dir.Path(), "v", {1001, 1000, 999}, {true, false, true});
    VideoSource video(1, 25, 320, 240);
    video.AddFragment(chunk.dataPath, chunk.indexPath);
    AviStream avi(nullptr, &video, 0, 10, -2);
    const auto file = ExportTest::WriteSegment(avi, 0);
    const auto data = ExportFixture::ReadFile(chunk.dataPath);

    ASSERT_EQ(file.size(), 268u + (1002 + 8) + (1000 + 8) + (1000 + 8) + 16 * 3);
    EXPECT_EQ(ExportTest::TextAt(file, 0, 4), "RIFF");
    EXPECT_EQ(U32At(file, 4), file.size() - 8);
    EXPECT_EQ(ExportTest::TextAt(file, 8, 4), "AVI ");
    EXPECT_EQ(U32At(file, 16), 200u);  // hdrl
    EXPECT_EQ(U32At(file, 32), 40000u);  // microseconds per frame
    EXPECT_EQ(U32At(file, 56), 1u);      // streams
    EXPECT_EQ(U32At(file, 64), 320u);
    EXPECT_EQ(ExportTest::TextAt(file, 108, 8), "vidsmjpg");
    EXPECT_EQ(ExportTest::TextAt(file, 220, 4), "r340");
    EXPECT_EQ(static_cast<int32_t>(U32At(file, 244)), -2);
    EXPECT_EQ(ExportTest::TextAt(file, 256, 4), "movi");

    uint32_t position = 260;
    const size_t index = file.size() - 16 * 3;
    EXPECT_EQ(ExportTest::TextAt(file, index - 8, 4), "idx1");
    for (int i = 0; i < 3; ++i) {
        const uint32_t size = chunk.sizes[i];
        EXPECT_EQ(ExportTest::TextAt(file, position, 4), "00dc");
        EXPECT_EQ(U32At(file, position + 4), size);
        EXPECT_TRUE(std::equal(file.begin() + position + 8, file.begin() + position + 8 + size,
                               data.begin() + (i == 0 ? 0 : i == 1 ? 1001 : 2001)));
        if (size & 1) {
            EXPECT_EQ(file[position + 8 + size], 0);
        }
        EXPECT_EQ(ExportTest::TextAt(file, index + 16 * i, 4), "00dc");
        EXPECT_EQ(U32At(file, index + 16 * i + 4), chunk.keys[i] ? 0x10u : 0u);
        EXPECT_EQ(U32At(file, index + 16 * i + 8), position);
        EXPECT_EQ(U32At(file, index + 16 * i + 12), size);
        position += 8 + size + (size & 1);
    }
}

TEST(AviLayout, ThreeMuLawFramesAudioOnly) {
    TempDir dir;
    ExportFixture::WriteFile(dir.File("a"), {0x11, 0x22, 0x33});
    AudioSource audio(1, 8000, 1);
    audio.AddFragment(dir.File("a"));
    AviStream avi(&audio, nullptr, 0, 1, 5);
    ASSERT_EQ(avi.GetSegmentCount(), 1);
    const auto file = ExportTest::WriteSegment(avi, 0);
    ASSERT_EQ(file.size(), 274u);
    EXPECT_EQ(U32At(file, 16), 178u);
    EXPECT_EQ(ExportTest::TextAt(file, 238, 4), "00wb");
    EXPECT_EQ(U32At(file, 242), 3u);
    EXPECT_EQ(file[246], 0x11);
    EXPECT_EQ(file[249], 0);  // pad
    EXPECT_EQ(ExportTest::TextAt(file, 250, 4), "idx1");
    EXPECT_EQ(U32At(file, 266), 238u);
}

TEST(AviCutting, RangesAndBounds) {
    TempDir dir;
    std::vector<bool> keys(50, false);
    keys.front() = keys.back() = true;  // key frames 0 and 49
    const auto chunk = ExportFixture::MakeSyntheticVideoChunk(dir.Path(), "v", std::vector<uint32_t>(50, 100), keys);
    VideoSource video(0, 25, 320, 240);
    video.AddFragment(chunk.dataPath, chunk.indexPath);
    ExportFixture::WriteFile(dir.File("a"), std::vector<uint8_t>(100, 0xFF));
    AudioSource audio(1, 8000, 1);
    audio.AddFragment(dir.File("a"));

    EXPECT_EQ(ErrorOf([&] { AviStream(&audio, &video, -0.1, 1, 0); }), "Invalid time bounds.");
    EXPECT_EQ(ErrorOf([&] { AviStream(&audio, &video, 2, 1, 0); }), "Invalid time bounds.");
    EXPECT_EQ(ErrorOf([&] { AviStream(&audio, &video, std::nan(""), 1, 0); }), "Invalid time bounds.");
    EXPECT_EQ(ErrorOf([&] { AviStream(nullptr, nullptr, 0, 1, 0); }), "Invalid source.");
    EXPECT_EQ(ErrorOf([&] { AviStream(nullptr, &video, 0.1, 1.0, 0); }), "First key frame not found.");
    EXPECT_EQ(ErrorOf([&] { AviStream(nullptr, &video, 2.0, 1e9, 0); }),
              "Internal: VideoSource::GetFirstFrame(): Invalid frame number.");

    // Huge end: every frame.
    AviStream all(nullptr, &video, 0, 1e300, 0);
    ASSERT_EQ(all.GetSegmentCount(), 1);
    EXPECT_EQ(AviTotalFrames(ExportTest::WriteSegment(all, 0)), 50u);

    // The range's only key frame is its last frame: a segment of one frame,
    // not an export that ends silently with nothing.
    AviStream last(nullptr, &video, 0.1, 1e9, 0);
    ASSERT_EQ(last.GetSegmentCount(), 1);
    EXPECT_EQ(AviTotalFrames(ExportTest::WriteSegment(last, 0)), 1u);

    // Audio only, start and end in one frame: no segment. The audio file
    // holds 100 frames, so audio past its end is empty too.
    EXPECT_EQ(AviStream(&audio, nullptr, 0.00001, 0.00002, 0).GetSegmentCount(), 0);
    EXPECT_EQ(AviStream(&audio, nullptr, 1.0, 2.0, 0).GetSegmentCount(), 0);

    // Video with audio that ends before the video: the segment carries an
    // empty audio chunk and is still as long as announced.
    AviStream full(&audio, &video, 1.9, 1e9, 0);
    ASSERT_EQ(full.GetSegmentCount(), 1);
    const auto file = ExportTest::WriteSegment(full, 0);
    EXPECT_EQ(ExportTest::TextAt(file, file.size() - 8 - 16 * 2 - 8, 4), "01wb");
}

// Files of the recording sized without writing them: a sparse data file with
// an index of a few huge frames.
ExportFixture::VideoChunk SparseVideo(const TempDir& dir, const std::string& name,
                                      const std::vector<uint32_t>& sizes, const std::vector<bool>& keys) {
    ExportFixture::VideoChunk chunk;
    chunk.dataPath = dir.File(name);
    chunk.indexPath = chunk.dataPath + ".index";
    std::vector<uint8_t> index{5};
    uint64_t offset = 0;
    for (size_t i = 0; i < sizes.size(); ++i) {
        for (int b = 0; b < 4; ++b) index.push_back(static_cast<uint8_t>(offset >> (8 * b)));
        index.push_back(keys[i] ? 1 : 0);
        offset += sizes[i];
    }
    ExportFixture::WriteFile(chunk.indexPath, index);
    ExportFixture::WriteFile(chunk.dataPath, {});
    ExportFixture::TruncateFile(chunk.dataPath, offset);
    chunk.sizes = sizes;
    chunk.keys = keys;
    return chunk;
}

// The first fragment fills one segment up to 100 bytes below the limit; the
// second fragment's first key frame then opens a second, small segment.
TEST(AviSegments, SplitAboveTheLimitAtAKeyFrame) {
    TempDir dir;
    const uint32_t big = 0x40000000;
    const uint32_t rest = kSegmentSizeLimit - 100 - 2 * 24 - big;
    const auto a = SparseVideo(dir, "a", {big, rest}, {true, false});
    const auto b = ExportFixture::MakeSyntheticVideoChunk(dir.Path(), "b", {1000, 1000, 1000}, {true, false, true});
    VideoSource video(0, 25, 320, 240);
    video.AddFragment(a.dataPath, a.indexPath);
    video.AddFragment(b.dataPath, b.indexPath);

    AviStream avi(nullptr, &video, 0, 1e9, 0);
    ASSERT_EQ(avi.GetSegmentCount(), 2);
    EXPECT_EQ(avi.GetSegment(0).GetSize(), 268u + (big + 8) + (rest + 8) + 16 * 2);
    EXPECT_LE(avi.GetSegment(0).GetSize(), kSegmentSizeLimit + 268);
    EXPECT_EQ(avi.GetSegment(1).GetSize(), 268u + 3 * (1000 + 8) + 16 * 3);
    const auto second = ExportTest::WriteSegment(avi, 1);
    EXPECT_EQ(AviTotalFrames(second), 3u);
    EXPECT_EQ(ErrorOf([&] { avi.GetSegment(2); }), "Invalid segment index.");
    EXPECT_EQ(ErrorOf([&] { avi.GetSegment(-1); }), "Invalid segment index.");

    // The big segment: its headers, then a writer that gives up after 1 MiB.
    ExportTest::FailingWriter writer(1 << 20);
    EXPECT_EQ(ErrorOf([&] { avi.GetSegment(0).Write(writer); }), "client gone");
    EXPECT_LE(writer.count, 1u << 20);
}

// A single key frame after a nearly full segment becomes a segment of its own.
TEST(AviSegments, LastKeyFrameAloneIsKept) {
    TempDir dir;
    const uint32_t big = 0x40000000;
    const auto a = SparseVideo(dir, "a", {big, kSegmentSizeLimit - 100 - 48 - big}, {true, false});
    const auto b = ExportFixture::MakeSyntheticVideoChunk(dir.Path(), "b", {1000}, {true});
    VideoSource video(0, 25, 320, 240);
    video.AddFragment(a.dataPath, a.indexPath);
    video.AddFragment(b.dataPath, b.indexPath);
    AviStream avi(nullptr, &video, 0, 1e9, 0);
    ASSERT_EQ(avi.GetSegmentCount(), 2);
    EXPECT_EQ(AviTotalFrames(ExportTest::WriteSegment(avi, 1)), 1u);
}

// One group of pictures larger than the limit cannot be cut at a key frame:
// the export fails up front instead of ending short.
TEST(AviSegments, GroupOfPicturesOverTheLimitFails) {
    TempDir dir;
    const auto a = SparseVideo(dir, "a", {0x60000000}, {true});
    const auto b = SparseVideo(dir, "b", {0x30000000}, {false});
    VideoSource video(0, 25, 320, 240);
    video.AddFragment(a.dataPath, a.indexPath);
    video.AddFragment(b.dataPath, b.indexPath);
    EXPECT_EQ(ErrorOf([&] { AviStream(nullptr, &video, 0, 1e9, 0); }),
              "Group of pictures exceeds the segment size limit.");
}

TEST(AviSegments, AudioOnlySplitsWithTheRemainderLast) {
    TempDir dir;
    ExportFixture::WriteFile(dir.File("a"), {});
    ExportFixture::TruncateFile(dir.File("a"), kSegmentSizeLimit);
    std::vector<uint8_t> tail(1000);
    for (size_t i = 0; i < tail.size(); ++i) tail[i] = static_cast<uint8_t>(i);
    ExportFixture::WriteFile(dir.File("b"), tail);
    AudioSource audio(0, 8000, 1);
    audio.AddFragment(dir.File("a"));
    audio.AddFragment(dir.File("b"));
    AviStream avi(&audio, nullptr, 0, 1e12, 0);
    ASSERT_EQ(avi.GetSegmentCount(), 2);
    EXPECT_EQ(avi.GetSegment(0).GetSize(), 270u + kSegmentSizeLimit);
    const auto second = ExportTest::WriteSegment(avi, 1);
    ASSERT_EQ(second.size(), 270u + 1000);
    EXPECT_TRUE(std::equal(tail.begin(), tail.end(), second.begin() + 246));
}

} // namespace
