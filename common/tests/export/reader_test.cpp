// Readers of recorded chunk files: index parsing, frame numbering, audio
// ranges, and files cut short by a power loss.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <set>
#include <tuple>

#include "chunk_fixture.h"
#include "test_support.h"

using namespace Export;
using ExportTest::ErrorOf;
using ExportFixture::TempDir;
using ExportTest::MemoryWriter;
using testing::HasSubstr;

namespace {

// Builds an index file image: header byte 5, then for each record the offset in four little-endian
// bytes and one key byte. For {{0, 1}, {100, 0}} that gives 5, 0, 0, 0, 0, 1, 100, 0, 0, 0, 0:
// eleven bytes.
std::vector<uint8_t> IndexBytes(const std::vector<std::pair<uint32_t, uint8_t>>& records) {
    std::vector<uint8_t> bytes{5};
    for (const auto& [offset, key] : records) {
        for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(offset >> (8 * i)));
        bytes.push_back(key);
    }
    return bytes;
}

// One index file checked against a data file of dataSize bytes, with the message AddFragment must
// throw and the frame count expected afterwards.
struct IndexCase {
    const char* name;
    std::vector<uint8_t> index;
    size_t dataSize;
    std::string error;  // empty: accepted
    int frames;
};

class IndexFileTest : public testing::TestWithParam<IndexCase> {};

TEST_P(IndexFileTest, ParsesOrRejects) {
    const auto& c = GetParam();
    TempDir dir;
    // The data bytes are plain filler; only their count matters to the index checks.
    ExportFixture::WriteFile(dir.File("v"), std::vector<uint8_t>(c.dataSize, 0xAB));
    ExportFixture::WriteFile(dir.File("v.index"), c.index);
    VideoSource video(0, 25, 320, 240);
    EXPECT_EQ(ErrorOf([&] { video.AddFragment(dir.File("v"), dir.File("v.index")); }), c.error);
    // After a rejection the count must still be 0, so a failed AddFragment leaves no partial
    // fragment behind.
    EXPECT_EQ(video.GetTotalFrames(), c.frames);
}

// Appends extra filler bytes; three extra bytes are shorter than a five-byte record.
std::vector<uint8_t> WithTail(std::vector<uint8_t> bytes, size_t extra) {
    bytes.insert(bytes.end(), extra, 0x33);
    return bytes;
}

// A header other than 5 is invalid; no bytes, header only and four bytes after the header are all
// empty, as no whole record exists. Offsets must rise strictly and stay below the data size (100
// at size 100 fails), three frames cannot fit in two bytes, a short tail is ignored, and bytes
// before the first offset are accepted.
INSTANTIATE_TEST_SUITE_P(
    Cases, IndexFileTest,
    testing::Values(
        IndexCase{"header_not_5", {4, 0, 0, 0, 0, 1}, 100, "Index file is invalid.", 0},
        IndexCase{"no_bytes", {}, 100, "Index file is empty.", 0},
        IndexCase{"header_only", {5}, 100, "Index file is empty.", 0},
        IndexCase{"partial_record", {5, 0, 0, 0, 0}, 100, "Index file is empty.", 0},
        IndexCase{"offsets_equal", IndexBytes({{0, 1}, {10, 0}, {10, 0}}), 100, "Index record is invalid.", 0},
        IndexCase{"offsets_falling", IndexBytes({{0, 1}, {50, 0}, {20, 0}}), 100, "Index record is invalid.", 0},
        IndexCase{"offset_at_data_size", IndexBytes({{0, 1}, {100, 0}}), 100, "Index record is invalid.", 0},
        IndexCase{"offset_negative_int32", IndexBytes({{0x80000000u, 1}}), 100, "Index record is invalid.", 0},
        IndexCase{"more_records_than_bytes", IndexBytes({{0, 1}, {1, 0}, {2, 0}}), 2, "Index record is invalid.", 0},
        IndexCase{"three_extra_bytes", WithTail(IndexBytes({{0, 1}, {40, 0}}), 3), 100, "", 2},
        IndexCase{"bytes_before_first_frame", IndexBytes({{10, 1}, {40, 0}}), 100, "", 2}),
    [](const auto& instance) { return std::string(instance.param.name); });

// Frames of 100, 50 and 70 bytes give offsets 0, 100 and 150; the last size is the file size minus
// the last offset, 220 - 150 = 70.
TEST(VideoSource, FrameSizesRunToTheNextOffsetAndTheFileEnd) {
    TempDir dir;
    const auto chunk = ExportFixture::MakeSyntheticVideoChunk(dir.Path(), "v", {100, 50, 70}, {true, false, false});
    // The recorder's own example: offsets 0, 100 and 150 in a 220-byte file.
    EXPECT_EQ(ExportFixture::ReadFile(chunk.indexPath),
              (std::vector<uint8_t>{5, 0, 0, 0, 0, 1, 100, 0, 0, 0, 0, 150, 0, 0, 0, 0}));
    VideoSource video(0, 25, 320, 240);
    video.AddFragment(chunk.dataPath, chunk.indexPath);
    VideoFrame frame;
    video.GetFirstFrame(frame, 0);
    std::vector<uint32_t> sizes{frame.GetSize()};
    while (frame.Next()) sizes.push_back(frame.GetSize());
    EXPECT_EQ(sizes, (std::vector<uint32_t>{100, 50, 70}));
    // Next returned false at frame 2, the last of three, and the number did not move past it.
    EXPECT_EQ(frame.GetNumber(), 2);  // a failed Next leaves the cursor in place
}

TEST(VideoSource, NumbersFramesAcrossFragments) {
    TempDir dir;
    std::vector<bool> keys(250, false);
    keys[0] = true;
    const auto a = ExportFixture::MakeSyntheticVideoChunk(dir.Path(), "a", std::vector<uint32_t>(250, 11), keys);
    const auto b = ExportFixture::MakeSyntheticVideoChunk(dir.Path(), "b", std::vector<uint32_t>(250, 13), keys);
    VideoSource video(0, 25, 320, 240);
    video.AddFragment(a.dataPath, a.indexPath);
    video.AddFragment(b.dataPath, b.indexPath);
    ASSERT_EQ(video.GetTotalFrames(), 500);
    ASSERT_EQ(video.GetFragmentCount(), 2);
    VideoFrame frame;
    // Frame 249 is the last of a (11 bytes); Next crosses into b as frame 250, sized 13, key
    // because keys[0] is true, and its bytes are b's first 13.
    video.GetFirstFrame(frame, 249);
    EXPECT_EQ(frame.GetSize(), 11u);
    ASSERT_TRUE(frame.Next());
    EXPECT_EQ(frame.GetNumber(), 250);
    EXPECT_EQ(frame.GetSize(), 13u);
    EXPECT_TRUE(frame.IsKey());
    MemoryWriter writer;
    frame.Write(writer);
    const auto data = ExportFixture::ReadFile(b.dataPath);
    EXPECT_EQ(writer.bytes, std::vector<uint8_t>(data.begin(), data.begin() + 13));
}

// At 25 fps, 0.999 s gives 24.975, floored to 24; anything past the end clamps to 50, the frame
// count, one above the last valid number, which GetFirstFrame then rejects, as it does -1;
// negative and NaN times give 0.
TEST(VideoSource, FrameAtClampsToTheRecording) {
    TempDir dir;
    const auto chunk = ExportFixture::MakeSyntheticVideoChunk(dir.Path(), "v", std::vector<uint32_t>(50, 9),
                                                              std::vector<bool>(50, true));
    VideoSource video(0, 25, 320, 240);
    video.AddFragment(chunk.dataPath, chunk.indexPath);
    EXPECT_EQ(video.FrameAt(-1.0), 0);
    EXPECT_EQ(video.FrameAt(0.999), 24);
    EXPECT_EQ(video.FrameAt(1e300), 50);
    EXPECT_EQ(video.FrameAt(std::numeric_limits<double>::infinity()), 50);
    EXPECT_EQ(video.FrameAt(std::nan("")), 0);
    VideoFrame frame;
    EXPECT_EQ(ErrorOf([&] { video.GetFirstFrame(frame, 50); }),
              "Internal: VideoSource::GetFirstFrame(): Invalid frame number.");
    EXPECT_EQ(ErrorOf([&] { video.GetFirstFrame(frame, -1); }),
              "Internal: VideoSource::GetFirstFrame(): Invalid frame number.");
}

TEST(Sources, RejectInvalidAttributesAndFiles) {
    TempDir dir;
    // Zero fps, zero width and negative height are each rejected in the constructor.
    for (auto [fps, width, height] : {std::tuple{0, 1, 1}, {1, 0, 1}, {1, 1, -1}})
        EXPECT_EQ(ErrorOf([&] { VideoSource(0, fps, width, height); }), "Invalid video attributes.");
    for (auto [rate, channels] : {std::pair{0, 1}, {8000, 0}, {8000, 70000}})
        EXPECT_EQ(ErrorOf([&] { AudioSource(1, rate, channels); }), "Invalid audio attributes.");

    AudioSource audio(1, 8000, 1);
    // The message carries the system error text and errno 2.
    EXPECT_EQ(ErrorOf([&] { audio.AddFragment(dir.File("missing")); }),
              "File open error: No such file or directory (2)");
    ExportFixture::WriteFile(dir.File("empty"), {});
    EXPECT_EQ(ErrorOf([&] { audio.AddFragment(dir.File("empty")); }), "Invalid size of data file.");
    VideoSource video(0, 25, 1, 1);
    // The data file exists here; only the missing index triggers the open error.
    ExportFixture::WriteFile(dir.File("v"), {1, 2, 3});
    EXPECT_EQ(ErrorOf([&] { video.AddFragment(dir.File("v"), dir.File("missing")); }),
              "File open error: No such file or directory (2)");
    // A sparse data file above 2 GiB is no recorded chunk.
    ExportFixture::WriteFile(dir.File("huge"), {});
    // 0x80000000 is exactly 2 GiB; after three failed AddFragment calls the audio source still has
    // no fragment.
    ExportFixture::TruncateFile(dir.File("huge"), 0x80000000ull);
    EXPECT_EQ(ErrorOf([&] { audio.AddFragment(dir.File("huge")); }), "Invalid size of data file.");
    EXPECT_EQ(audio.GetFragmentCount(), 0);
}

// Output codec 0 here has 2-byte mono frames, so 1001 bytes hold 500 whole frames and the odd last
// byte is never written.
TEST(AudioSource, CountsWholeFramesAndCopiesBytesUnchanged) {
    TempDir dir;
    std::vector<uint8_t> bytes(1001);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7);
    ExportFixture::WriteFile(dir.File("a"), bytes);
    AudioSource audio(0, 8000, 1);
    audio.AddFragment(dir.File("a"));
    EXPECT_EQ(audio.GetTotalFrames(), 500);
    MemoryWriter writer;
    audio.Write(0, 500, writer);
    EXPECT_EQ(writer.bytes, std::vector<uint8_t>(bytes.begin(), bytes.end() - 1));
    // 0.01 s × 8000 Hz = 80 frames; negative times clamp to 0 and huge ones to 500.
    EXPECT_EQ(audio.FrameAt(-5), 0u);
    EXPECT_EQ(audio.FrameAt(0.01), 80u);
    EXPECT_EQ(audio.FrameAt(1e30), 500u);
    // A zero count, 499 + 2 running past 500, and a start of UINT64_MAX, whose sum with 2 would
    // wrap to 1, are all rejected.
    EXPECT_EQ(ErrorOf([&] { audio.Write(0, 0, writer); }), "Internal: invalid parameters for AudioSource::Write().");
    EXPECT_EQ(ErrorOf([&] { audio.Write(499, 2, writer); }), "Internal: invalid parameters for AudioSource::Write().");
    EXPECT_EQ(ErrorOf([&] { audio.Write(UINT64_MAX, 2, writer); }),
              "Internal: invalid parameters for AudioSource::Write().");
}

// Fragments of 3 and 2 bytes in input codec 1; Write(1, 3) takes 0x80 and 0x00 from a and 0x7F
// from b, and output codec 0 turns the three into 16-bit samples, six bytes in all.
TEST(AudioSource, WritesRangesAcrossFragmentsInTheOutputCodec) {
    TempDir dir;
    ExportFixture::WriteFile(dir.File("a"), {0xFF, 0x80, 0x00});
    ExportFixture::WriteFile(dir.File("b"), {0x7F, 0x01});
    AudioSource audio(1, 8000, 1);
    audio.AddFragment(dir.File("a"));
    audio.AddFragment(dir.File("b"));
    audio.SetOutputCodec(0);
    EXPECT_EQ(audio.GetOutputFrameSize(), 2);
    MemoryWriter writer;
    audio.Write(1, 3, writer);
    const std::vector<int16_t> expected{MuLawToLinear(0x80), MuLawToLinear(0x00), -1};
    ASSERT_EQ(writer.bytes.size(), 6u);
    for (size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ(static_cast<int16_t>(ExportTest::U16At(writer.bytes, 2 * i)), expected[i]);
}

// The tags follow the WAVE format codes: 7 mu-law, 1 PCM, 6 A-law. Stereo codec 1 has one byte per
// sample, so block align 2; codec 0 gives 8000 × 2 channels × 2 bytes = 32000 bytes per second.
// SetOutputCodec(3) does not throw; FillFormat does.
TEST(AudioSource, FormatsOfTheOutputCodec) {
    AudioSource audio(1, 8000, 2);
    WAVEFORMATEX format;
    audio.FillFormat(format);
    EXPECT_EQ(format.wFormatTag, 7);
    EXPECT_EQ(format.nBlockAlign, 2);
    audio.SetOutputCodec(0);
    audio.FillFormat(format);
    EXPECT_EQ(format.wFormatTag, 1);
    EXPECT_EQ(format.wBitsPerSample, 16);
    EXPECT_EQ(format.nAvgBytesPerSec, 32000u);
    audio.SetOutputCodec(2);
    audio.FillFormat(format);
    EXPECT_EQ(format.wFormatTag, 6);
    audio.SetOutputCodec(3);
    EXPECT_EQ(ErrorOf([&] { audio.FillFormat(format); }),
              "Internal error: invalid output codec in AudioFragment::FillFormat().");
}

// Input codec 9 has no converter: a same-codec write copies the four bytes, and only a write
// needing conversion fails.
TEST(AudioSource, UnknownInputCodecCannotBeConverted) {
    TempDir dir;
    ExportFixture::WriteFile(dir.File("a"), {1, 2, 3, 4});
    AudioSource audio(9, 8000, 1);
    audio.AddFragment(dir.File("a"));
    MemoryWriter writer;
    audio.Write(0, 4, writer);  // same codec: copied
    EXPECT_EQ(writer.bytes.size(), 4u);
    audio.SetOutputCodec(0);
    EXPECT_EQ(ErrorOf([&] { audio.Write(0, 4, writer); }),
              "Internal error: invalid source codec in AudioFragment::WriteConverted().");
}

// A file that shrinks after it was opened (cleaned up under the export) ends
// the export with a read error, never with a read past its end or a loop.
TEST(Fragment, FileShrunkAfterOpeningIsAReadError) {
    // Two 70000-byte frames; after opening, the file is cut to 100000 bytes, so 40000 bytes of the
    // second frame are gone.
    TempDir dir;
    const auto chunk = ExportFixture::MakeSyntheticVideoChunk(dir.Path(), "v", {70000, 70000}, {true, false});
    VideoSource video(0, 25, 320, 240);
    video.AddFragment(chunk.dataPath, chunk.indexPath);
    ExportFixture::TruncateFile(chunk.dataPath, 100000);
    // The range 0 to 1 s at 25 fps covers both frames, so the write reaches the missing bytes.
    RawVideoStream raw(&video, 0, 1, 0);
    ExportTest::CountingWriter writer;
    EXPECT_EQ(ErrorOf([&] { raw.GetSegment(0).Write(writer); }), "File read error: Input/output error (5)");
}

// A power loss can cut the data file, the index or both at any byte. Every
// cut either exports what is there (as many bytes as announced) or fails
// with one of the readers' messages.
TEST(PowerLoss, TruncatedChunksExportOrFailCleanly) {
    TempDir dir;
    ExportFixture::VideoOptions options;
    options.frames = 30;
    const auto chunk = ExportFixture::MakeH264Chunk(dir.Path(), "v.h264_0", options);
    const auto audio = ExportFixture::MakeAudioChunk(dir.Path(), "a.pcm16_0", 0, 8000, 1, 9600);
    const auto data = ExportFixture::ReadFile(chunk.dataPath);
    const auto index = ExportFixture::ReadFile(chunk.indexPath);
    const auto sound = ExportFixture::ReadFile(audio.path);

    std::vector<size_t> indexCuts;
    // Every cut up to 24 bytes, then every seventh; the full size is appended because the step may
    // skip it.
    for (size_t k = 0; k <= index.size(); k += (k < 24 ? 1 : 7)) indexCuts.push_back(k);
    indexCuts.push_back(index.size());
    std::vector<size_t> dataCuts{0, 1, 2, data.size() / 3, data.size() / 2, data.size() - 1, data.size()};
    // offset is the summed size of the first f frames, i.e. where frame f starts; each fourth
    // boundary is cut one byte before, at and after it.
    for (int f = 1; f < chunk.FrameCount(); f += 4) {
        size_t offset = 0;
        for (int i = 0; i < f; ++i) offset += chunk.sizes[i];
        dataCuts.insert(dataCuts.end(), {offset - 1, offset, offset + 1});
    }
    const std::vector<size_t> soundCuts{0, 1, 2, 3, sound.size() / 2 + 1, sound.size()};
    const std::set<std::string> allowed{
        "Index file is empty.", "Index file is invalid.", "Index record is invalid.", "Invalid size of data file.",
        "First key frame not found.", "Internal: VideoSource::GetFirstFrame(): Invalid frame number."};

    int exported = 0;
    for (size_t indexCut : indexCuts) {
        for (size_t dataCut : dataCuts) {
            // Rotates the audio cut with the other two instead of a third nested loop, keeping the
            // runs at indexCuts × dataCuts.
            const size_t soundCut = soundCuts[(indexCut + dataCut) % soundCuts.size()];
            ExportFixture::WriteFile(dir.File("cut"), std::vector<uint8_t>(data.begin(), data.begin() + dataCut));
            ExportFixture::WriteFile(dir.File("cut.index"),
                                     std::vector<uint8_t>(index.begin(), index.begin() + indexCut));
            ExportFixture::WriteFile(dir.File("cut.pcm"), std::vector<uint8_t>(sound.begin(), sound.begin() + soundCut));
            SCOPED_TRACE("index " + std::to_string(indexCut) + " data " + std::to_string(dataCut) + " audio " +
                         std::to_string(soundCut));
            const std::string error = ErrorOf([&] {
                VideoSource video(0, 25, 160, 120);
                video.AddFragment(dir.File("cut"), dir.File("cut.index"));
                std::unique_ptr<AudioSource> pcm;
                // An empty audio file is rejected by AddFragment, so a zero cut exports video only
                // with no audio source.
                if (soundCut > 0) {
                    pcm = std::make_unique<AudioSource>(0, 8000, 1);
                    pcm->AddFragment(dir.File("cut.pcm"));
                }
                const double end = static_cast<double>(video.GetTotalFrames()) / 25;
                AviStream avi(pcm.get(), &video, 0, end, 1);
                RawVideoStream raw(&video, 0, end, 1);
                // WriteSegment throws when the bytes written differ from GetSize; that message is
                // not in allowed, so a size mismatch fails the test.
                for (Stream* stream : {static_cast<Stream*>(&avi), static_cast<Stream*>(&raw)})
                    for (int i = 0; i < stream->GetSegmentCount(); ++i) ExportTest::WriteSegment(*stream, i);
                ++exported;
            });
            if (!error.empty()) {
                EXPECT_TRUE(allowed.count(error)) << error;
            }
        }
    }
    // The uncut index and data are among the cuts, so at least one combination must export fully.
    EXPECT_GT(exported, 0);
}

} // namespace
