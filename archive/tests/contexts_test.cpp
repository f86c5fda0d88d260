// The playback contexts on small recorded files: the frame table of an index,
// the buffers handed to the appsrc elements, seeks, and the damaged files
// and database rows that must end in an error reply.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "archive/archive_contexts.h"
#include "archive/archive_rtsp_module.h"
#include "chunk_fixture.h"
#include "common/constants.h"
#include "common/database/database_lock.h"
#include "common/errors.h"
#include "common/testing/sqlite_tool.h"

namespace vorn {
namespace {

using ExportFixture::TempDir;
using ExportFixture::WriteFile;

// GStreamer times are nanoseconds, so a seek in seconds is scaled by this: 2.7 s becomes 2 700 000
// 000.
constexpr guint64 kSecond = GST_SECOND;

// One record of an index file: where a frame starts in the data file, and whether it is a key
// frame.
struct IndexRecord {
    uint32_t offset;
    bool key;
};

// Builds index file bytes. A leading 5 is the prefix the context accepts (the damage cases show
// that a 4 there is a prefix error). Each record then takes five bytes: its offset, least
// significant byte first, and a key byte. So {100, true} gives 5, 100, 0, 0, 0, 1. The `trailing`
// bytes of 0xEE follow the last record and form an incomplete one.
std::vector<uint8_t> IndexBytes(const std::vector<IndexRecord>& records, size_t trailing = 0) {
    std::vector<uint8_t> bytes{5};
    for (const auto& record : records) {
        for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<uint8_t>(record.offset >> shift));
        bytes.push_back(record.key ? 1 : 0);
    }
    // Fewer than five trailing bytes never make a whole record, and the frame table must drop
    // them.
    bytes.insert(bytes.end(), trailing, 0xEE);
    return bytes;
}

// Data file content whose bytes depend on their position. Comparing a buffer with a slice of it
// shows whether the frame was read from the right offset and with the right length.
std::vector<uint8_t> Counting(size_t size) {
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + i / 251);
    return bytes;
}

// Evenly sized frames, a key frame every `gop` frames.
std::vector<IndexRecord> EvenFrames(int count, uint32_t size, int gop) {
    std::vector<IndexRecord> records;
    // Frame i starts at i * size, so a data file of count * size bytes gives every frame `size`
    // bytes. With gop 1 every frame is a key frame; with gop 10, frames 0, 10, 20 and so on are.
    for (int i = 0; i < count; ++i) records.push_back({static_cast<uint32_t>(i) * size, i % gop == 0});
    return records;
}

// The error details of what `action` threw.
Variant ErrorOf(const std::function<void()>& action) {
    // Runs the action and turns anything it throws into the error details that ExceptionHandler
    // gives as its second element. When nothing is thrown, the empty Variant comes back, so CodeOf
    // gives -1 and no expected error code matches.
    try {
        action();
    } catch (...) {
        return std::get<1>(ExceptionHandler(false));
    }
    return Variant();
}

// Falls back to -1, a code no check expects, when the details carry no code; MessageOf likewise
// falls back to an empty string.
long long CodeOf(const Variant& details) { return GetFieldOr(kReturnCode, details, Variant(-1LL)).get<long long>(); }
std::string MessageOf(const Variant& details) {
    return GetFieldOr(kReturnMessage, details, Variant(std::string())).get<std::string>();
}

// Copies the mapped bytes out before unmapping, so the comparison does not depend on the buffer
// staying mapped.
std::vector<uint8_t> BufferBytes(GstBuffer* buffer) {
    GstMapInfo map;
    EXPECT_TRUE(gst_buffer_map(buffer, &map, GST_MAP_READ));
    std::vector<uint8_t> bytes(map.data, map.data + map.size);
    gst_buffer_unmap(buffer, &map);
    return bytes;
}

class ContextsTest : public ::testing::Test {
protected:
    // gst_init runs once, before any test makes buffers or elements.
    static void SetUpTestSuite() { gst_init(nullptr, nullptr); }

    std::string Write(const std::string& name, const std::vector<uint8_t>& bytes) {
        const std::string path = dir_.File(name);
        WriteFile(path, bytes);
        return path;
    }
    // Writes the data file "v" and its index "v.index" into the fixture's directory, replacing
    // earlier ones. It then sets the frame rate and resets, so reading starts at the first frame.
    // At the default 25 fps each frame lasts 40 ms.
    std::unique_ptr<VideoContext> Video(const std::vector<uint8_t>& data, const std::vector<uint8_t>& index,
                                        int framerate = 25) {
        auto context = std::make_unique<VideoContext>(Write("v", data), 3, Write("v.index", index));
        context->framerate = framerate;
        context->Reset();
        return context;
    }

    TempDir dir_;
};

// Four records make 1 + 4 * 5 = 21 bytes. With 0 to 4 extra bytes (21 to 25 in all) there must
// still be four frames, since no whole fifth record fits.
TEST_F(ContextsTest, FrameTableFromIndexIgnoresTrailingBytes) {
    for (size_t trailing = 0; trailing < 5; ++trailing) {
        auto context = Video(Counting(1000), IndexBytes(EvenFrames(4, 100, 2), trailing));
        EXPECT_EQ(context->FrameCount(), 4) << trailing;
    }
}

// A frame runs from its offset to the next frame's offset, and the last one runs to the end of the
// data file: 100 - 0 = 100 and 250 - 100 = 150.
TEST_F(ContextsTest, FrameSizesRunToTheNextOffsetAndTheLastToTheFileEnd) {
    auto context = Video(Counting(250), IndexBytes({{0, true}, {100, false}}));
    ASSERT_EQ(context->FrameCount(), 2);
    EXPECT_EQ(context->Frame(0).size, 100u);
    EXPECT_EQ(context->Frame(1).size, 150u);
    EXPECT_EQ(context->FileSize(), 250);
}

// At 25 fps the second frame starts at 40 ms. The key frame carries no DELTA_UNIT flag, and the
// other frame does.
TEST_F(ContextsTest, BuffersCarryTheFramesInOrderFromTimeZero) {
    const auto data = Counting(250);
    auto context = Video(data, IndexBytes({{0, true}, {100, false}}));
    GstBuffer* first = context->NextBuffer();
    GstBuffer* second = context->NextBuffer();
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(BufferBytes(first), std::vector<uint8_t>(data.begin(), data.begin() + 100));
    EXPECT_EQ(BufferBytes(second), std::vector<uint8_t>(data.begin() + 100, data.end()));
    EXPECT_EQ(GST_BUFFER_PTS(first), 0u);  // never an unset first time stamp
    EXPECT_EQ(GST_BUFFER_PTS(second), 40 * GST_MSECOND);
    EXPECT_EQ(GST_BUFFER_DURATION(first), 40 * GST_MSECOND);
    EXPECT_FALSE(GST_BUFFER_FLAG_IS_SET(first, GST_BUFFER_FLAG_DELTA_UNIT));
    EXPECT_TRUE(GST_BUFFER_FLAG_IS_SET(second, GST_BUFFER_FLAG_DELTA_UNIT));
    gst_buffer_unref(first);
    gst_buffer_unref(second);
    // Handing out the last frame does not end the stream; only the read that finds nothing left
    // does.
    EXPECT_FALSE(context->Ended());
    EXPECT_EQ(context->NextBuffer(), nullptr);
    EXPECT_TRUE(context->Ended());
}

// A reset starts over from the first frame, whatever was read before.
TEST_F(ContextsTest, ResetStartsAgainFromTheFirstFrame) {
    // Two of the three frames are read before the reset, so a context that kept its position would
    // return the third frame, at 80 ms.
    const auto data = Counting(300);
    auto context = Video(data, IndexBytes(EvenFrames(3, 100, 1)));
    for (int i = 0; i < 2; ++i) gst_buffer_unref(context->NextBuffer());
    context->Reset();
    GstBuffer* buffer = context->NextBuffer();
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(BufferBytes(buffer), std::vector<uint8_t>(data.begin(), data.begin() + 100));
    EXPECT_EQ(GST_BUFFER_PTS(buffer), 0u);
    gst_buffer_unref(buffer);
}

struct VideoSeekCase {
    double seconds;
    int gop;
    int frame;  // expected next frame; -1: the stream ends
};

// The data holds 75 frames of 10 bytes, which is 3 s at 25 fps. A seek drops the fraction of a
// second and turns whole seconds into a frame number: 2.7 s and 2.99 s both give 2 * 25 = 50. It
// then steps back to the key frame at or before that frame, so with a key frame every 30 frames,
// 50 falls back to 30. Three seconds give frame 75, past the last frame 74, so the next read ends
// the stream.
TEST_F(ContextsTest, VideoSeekLandsOnTheKeyFrameAtOrBeforeTheSecond) {
    const VideoSeekCase cases[] = {
        {2.7, 10, 50},  // 2 s at 25 fps is frame 50, a key frame
        {2.0, 30, 30},  // frame 50 is not a key frame: back to 30
        {0.9, 30, 0},
        {2.99, 1, 50},
        {3.0, 10, -1},  // frame 75 is past the last one
        {9.0, 10, -1},
    };
    const auto data = Counting(75 * 10);
    for (const auto& c : cases) {
        // A fresh context for each case, so one seek does not start from another case's position.
        auto context = Video(data, IndexBytes(EvenFrames(75, 10, c.gop)));
        context->Seek(static_cast<guint64>(c.seconds * kSecond));
        GstBuffer* buffer = context->NextBuffer();
        if (c.frame < 0) {
            EXPECT_EQ(buffer, nullptr) << c.seconds;
            EXPECT_TRUE(context->Ended());
            continue;
        }
        ASSERT_NE(buffer, nullptr) << c.seconds;
        EXPECT_EQ(GST_BUFFER_PTS(buffer), static_cast<guint64>(c.frame) * 40 * GST_MSECOND) << c.seconds;
        // The buffer holds exactly that frame's ten bytes and is a key frame.
        EXPECT_EQ(BufferBytes(buffer), std::vector<uint8_t>(data.begin() + c.frame * 10, data.begin() + c.frame * 10 + 10));
        EXPECT_FALSE(GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT));
        // FrameIndex is the next frame to read, one past the frame just handed out.
        EXPECT_EQ(context->FrameIndex(), c.frame + 1);
        gst_buffer_unref(buffer);
    }
}

TEST_F(ContextsTest, UnsetSeekTimeChangesNothing) {
    auto context = Video(Counting(300), IndexBytes(EvenFrames(3, 100, 1)));
    // GST_CLOCK_TIME_NONE is not a position, so the context stays on the first frame at time 0.
    context->Seek(GST_CLOCK_TIME_NONE);
    GstBuffer* buffer = context->NextBuffer();
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(GST_BUFFER_PTS(buffer), 0u);
    gst_buffer_unref(buffer);
}

// Set up like Video: codec, sample rate and sample size first, then Reset so reading starts at the
// first sample.
std::unique_ptr<AudioContext> Audio(const std::string& path, const std::string& codec, int rate, int bytes) {
    auto context = std::make_unique<AudioContext>(path, 10);
    context->codec = codec;
    context->samplerate = rate;
    context->bytesPerSample = bytes;
    context->Reset();
    return context;
}

// Five seconds at 8000 Hz and 2 bytes per sample is 80 000 bytes. Seeking to 3.9 s lands on 3 s,
// which is sample 24 000 and byte 48 000. A read of 100 samples yields 200 bytes lasting 100 * 125
// 000 ns (one sample is 1/8000 s), and leaves the position at 24 100.
TEST_F(ContextsTest, AudioSeekPositionsAtTheWholeSecond) {
    const auto data = Counting(8000 * 2 * 5);
    auto context = Audio(Write("a", data), kCodecPcm16, 8000, 2);
    context->Seek(static_cast<guint64>(3.9 * kSecond));
    GstBuffer* buffer = context->NextBuffer(100);
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(GST_BUFFER_PTS(buffer), 3 * kSecond);
    EXPECT_EQ(GST_BUFFER_DURATION(buffer), 100 * 125000u);
    EXPECT_EQ(BufferBytes(buffer), std::vector<uint8_t>(data.begin() + 48000, data.begin() + 48200));
    EXPECT_EQ(context->SamplePosition(), 24100u);
    gst_buffer_unref(buffer);
}

// A length of (guint)-1 makes the context read blocks of 4096 samples. At one byte per sample,
// 4196 bytes give a 4096-byte block timed from 0 and a last block of 100 bytes timed from 4096 *
// 125 000 ns. The third read finds nothing and ends the stream.
TEST_F(ContextsTest, UnknownLengthReadsBlocksOf4096SamplesAndTheShortLastOne) {
    const auto data = Counting(4096 + 100);
    auto context = Audio(Write("a", data), kCodecULaw, 8000, 1);
    GstBuffer* block = context->NextBuffer(static_cast<guint>(-1));
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(gst_buffer_get_size(block), 4096u);
    EXPECT_EQ(GST_BUFFER_PTS(block), 0u);
    EXPECT_EQ(GST_BUFFER_DURATION(block), 4096 * 125000u);
    GstBuffer* last = context->NextBuffer(static_cast<guint>(-1));
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(BufferBytes(last), std::vector<uint8_t>(data.begin() + 4096, data.end()));
    EXPECT_EQ(GST_BUFFER_PTS(last), 4096 * 125000u);
    EXPECT_EQ(GST_BUFFER_DURATION(last), 100 * 125000u);
    gst_buffer_unref(block);
    gst_buffer_unref(last);
    EXPECT_EQ(context->NextBuffer(static_cast<guint>(-1)), nullptr);
    EXPECT_TRUE(context->Ended());
}

// The damage function spoils the files of a good three-frame chunk, and the message must then
// match exactly.
struct DamageCase {
    const char* what;
    std::function<void(const std::string& dir)> damage;  // on "v" + "v.index" of 3 frames in 300 bytes
    const char* message;
};

TEST_F(ContextsTest, DamagedFilesAreInternalErrors) {
    // `fine` is three key frames at 0, 100 and 200 in a 300-byte data file; each case spoils one
    // thing in a fresh copy of that.
    const auto fine = IndexBytes(EvenFrames(3, 100, 1));
    // A prefix alone, or a prefix plus four bytes, holds no whole record and counts as empty. An
    // offset equal to the file size would leave a last frame of zero bytes. 0x80000000 does not
    // fit a signed 32-bit value. A data file cut to 150 bytes leaves the frame at 200 outside it.
    // A zero-byte data file fails its own size check instead.
    const DamageCase cases[] = {
        {"missing data file", [](const std::string& d) { std::filesystem::remove(d + "/v"); },
         "Frames file stat error"},
        {"directory as data file",
         [](const std::string& d) {
             // A directory in the data file's place fails the same stat check as a missing file.
             std::filesystem::remove(d + "/v");
             std::filesystem::create_directory(d + "/v");
         },
         "Frames file stat error"},
        {"missing index", [](const std::string& d) { std::filesystem::remove(d + "/v.index"); },
         "Index file stat error"},
        {"directory as index",
         [](const std::string& d) {
             std::filesystem::remove(d + "/v.index");
             std::filesystem::create_directory(d + "/v.index");
         },
         "Index file stat error"},
        {"empty index", [](const std::string& d) { WriteFile(d + "/v.index", {}); }, "Index file prefix error"},
        {"wrong prefix", [](const std::string& d) { WriteFile(d + "/v.index", {4, 0, 0, 0, 0, 1}); },
         "Index file prefix error"},
        {"prefix only", [](const std::string& d) { WriteFile(d + "/v.index", {5}); }, "Index file is empty"},
        {"partial record", [](const std::string& d) { WriteFile(d + "/v.index", {5, 0, 0, 0, 0}); },
         "Index file is empty"},
        {"offsets not rising",
         [](const std::string& d) { WriteFile(d + "/v.index", IndexBytes({{0, true}, {100, false}, {100, false}})); },
         "Index file record is invalid"},
        {"last offset at the file end",
         [](const std::string& d) { WriteFile(d + "/v.index", IndexBytes({{0, true}, {300, false}})); },
         "Index file record is invalid"},
        {"offset beyond int32",
         [](const std::string& d) { WriteFile(d + "/v.index", IndexBytes({{0x80000000u, true}})); },
         "Index file record is invalid"},
        {"truncated data file", [](const std::string& d) { ExportFixture::TruncateFile(d + "/v", 150); },
         "Index file record is invalid"},
        {"empty data file", [](const std::string& d) { ExportFixture::TruncateFile(d + "/v", 0); },
         "Frames file size error"},
    };
    // Each case gets its own directory, so one case's damage does not reach the next.
    for (const auto& c : cases) {
        TempDir dir;
        WriteFile(dir.File("v"), Counting(300));
        WriteFile(dir.File("v.index"), fine);
        c.damage(dir.Path());
        // The constructor alone must throw; the temporary is built and discarded inside the
        // lambda.
        const Variant details = ErrorOf([&] { VideoContext(dir.File("v"), 3, dir.File("v.index")); });
        EXPECT_EQ(CodeOf(details), INTERNAL) << c.what;
        EXPECT_EQ(MessageOf(details), c.message) << c.what;
    }
    // A directory given as the audio data file fails the same stat check as a video one.
    const Variant audio = ErrorOf([&] { AudioContext(dir_.Path(), 3); });
    EXPECT_EQ(CodeOf(audio), INTERNAL);
    EXPECT_EQ(MessageOf(audio), "Frames file stat error");
}

// A data file cut short after the start ends the stream instead of failing.
TEST_F(ContextsTest, FileCutShortDuringPlaybackEndsTheStream) {
    // The files are valid when the context is made. After the data is cut to 120 bytes, the first
    // read must return nothing and end the stream rather than throw, even though the first frame's
    // 100 bytes lie within what is left.
    auto context = Video(Counting(300), IndexBytes(EvenFrames(3, 100, 1)));
    ExportFixture::TruncateFile(dir_.File("v"), 120);
    EXPECT_EQ(context->NextBuffer(), nullptr);
    EXPECT_TRUE(context->Ended());
    // The audio file is cut to 10 bytes, fewer than the 200 that a read of 100 two-byte samples
    // needs.
    auto audio = Audio(Write("a", Counting(8000)), kCodecPcm16, 8000, 2);
    ExportFixture::TruncateFile(dir_.File("a"), 10);
    EXPECT_EQ(audio->NextBuffer(100), nullptr);
    EXPECT_TRUE(audio->Ended());
}

// How many descriptors of this process are open on `path`.
int OpenCount(const std::string& path) {
    // Reads this process's descriptor links under /proc/self/fd, so it works on Linux only. A link
    // that cannot be read yields an empty path and is not counted.
    int count = 0;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
        if (std::filesystem::read_symlink(entry.path(), error) == path) ++count;
    }
    return count;
}

// A stopped stream closes its files while its appsrc may still hold the
// contexts: what the appsrc asks later ends the stream, and nothing opens
// the file again.
TEST_F(ContextsTest, AClosedContextHoldsNoFileAndEndsItsStream) {
    auto video = Video(Counting(300), IndexBytes(EvenFrames(3, 100, 1)));
    auto audio = Audio(Write("a", Counting(8000)), kCodecPcm16, 8000, 2);
    // Once made, each context holds exactly one descriptor on its data file.
    ASSERT_EQ(OpenCount(dir_.File("v")), 1);
    ASSERT_EQ(OpenCount(dir_.File("a")), 1);
    EXPECT_FALSE(video->Closed());

    // Audio is closed twice, and the second Close must leave it closed without failing.
    video->Close();
    audio->Close();
    audio->Close();
    EXPECT_EQ(OpenCount(dir_.File("v")), 0);
    EXPECT_EQ(OpenCount(dir_.File("a")), 0);
    EXPECT_TRUE(video->Closed() && audio->Closed());
    EXPECT_TRUE(video->Ended() && audio->Ended());

    // A media made or armed afterwards finds them closed all the same.
    video->Reset();
    // Reset after Close reopens nothing: both contexts stay ended, and the video frame table stays
    // empty.
    audio->Reset();
    EXPECT_TRUE(video->Ended() && audio->Ended());
    EXPECT_EQ(video->FrameCount(), 0);
    // A real appsrc for the static callbacks. ref_sink takes its floating reference, so the unref
    // below frees it.
    GstElement* appsrc = gst_element_factory_make("appsrc", nullptr);
    ASSERT_NE(appsrc, nullptr);
    gst_object_ref_sink(appsrc);
    // A seek on a closed context is still accepted. The need-data calls that follow must not
    // reopen the files, as the descriptor counts below check.
    EXPECT_TRUE(VideoContext::OnSeekData(GST_APP_SRC(appsrc), kSecond, video.get()));
    VideoContext::OnNeedData(GST_APP_SRC(appsrc), 0, video.get());
    AudioContext::OnNeedData(GST_APP_SRC(appsrc), static_cast<guint>(-1), audio.get());
    gst_object_unref(appsrc);
    EXPECT_EQ(video->NextBuffer(), nullptr);
    EXPECT_EQ(audio->NextBuffer(100), nullptr);
    EXPECT_TRUE(video->Ended() && audio->Ended());
    EXPECT_EQ(OpenCount(dir_.File("v")), 0);
    EXPECT_EQ(OpenCount(dir_.File("a")), 0);
}

// storage.db of a slot with one chunk of record 1, read by the readers.
class ReadersTest : public ContextsTest {
protected:
    // Builds storage.db from the schema script and writes the chunk's files: three key frames in
    // 300 bytes, an index, and 16 000 audio bytes. It then inserts record 1 with chunk 7 of 2 s.
    // No profiles exist yet; each test adds the ones it needs.
    void SetUp() override {
        database_ = dir_.File("storage.db");
        Sql(".read " + std::string(VORN_BINARY_DIR) + "/share/storage_database.sql");
        Write(kVideo, Counting(300));
        Write(std::string(kVideo) + ".index", IndexBytes(EvenFrames(3, 100, 1)));
        Write(kAudio, Counting(16000));
        Sql("INSERT INTO record (record_id) VALUES (1);"
            "INSERT INTO chunk (chunk_id, record_id, chunk_duration, chunk_video_file_name, "
            "chunk_video_index_file_name, chunk_audio_file_name) VALUES (7, 1, 2, '" +
            std::string(kVideo) + "', '" + kVideo + ".index', '" + kAudio + "');");
    }
    void Sql(const std::string& statement) { RunSqliteTool(database_, statement); }
    // The values go straight into the INSERT, in the order of the column list.
    void AddVideoProfile(const std::string& values) {
        Sql("INSERT INTO video_profile (video_profile_id, video_format_id, video_framerate, video_codec) VALUES (" +
            values + ");");
    }
    void AddAudioProfile(const std::string& values) {
        Sql("INSERT INTO audio_profile (audio_profile_id, audio_samplerate, audio_codec) VALUES (" + values + ");");
    }
    // Each read opens the database through MakeLockDatabase and looks up the chunk, with dir_ as
    // the slot directory that the file names are relative to.
    std::unique_ptr<VideoContext> ReadVideo(int64_t chunk = 7) {
        auto storage = MakeLockDatabase(database_);
        return VideoContext::ReadVideoOption(chunk, storage, dir_.Path());
    }
    std::unique_ptr<AudioContext> ReadAudio(int64_t chunk = 7) {
        auto storage = MakeLockDatabase(database_);
        return AudioContext::ReadAudioOption(chunk, storage, dir_.Path());
    }

    // File names as the chunk row stores them, with no directory part.
    static constexpr const char* kVideo = "2024-05-01_12-30-00.h264_0";
    static constexpr const char* kAudio = "2024-05-01_12-30-00.mulaw_0";
    std::string database_;
};

// Format 0 gives 720 x 576, the duration comes from chunk_duration, pcm16 gives 2 bytes per
// sample, and the frame count comes from the index.
TEST_F(ReadersTest, ProfilesGiveFormatRateAndCodec) {
    AddVideoProfile("1, 0, 25, 'mjpeg'");
    AddAudioProfile("1, 8000, 'pcm16'");
    auto video = ReadVideo();
    ASSERT_NE(video, nullptr);
    EXPECT_EQ(video->framerate, 25);
    EXPECT_EQ(video->codec, "mjpeg");
    EXPECT_EQ(video->width, 720);
    EXPECT_EQ(video->height, 576);
    EXPECT_EQ(video->Duration(), 2u);
    EXPECT_EQ(video->FrameCount(), 3);
    auto audio = ReadAudio();
    ASSERT_NE(audio, nullptr);
    EXPECT_EQ(audio->samplerate, 8000);
    EXPECT_EQ(audio->bytesPerSample, 2);
    EXPECT_EQ(audio->FileSize(), 16000);
}

// A missing profile, a rate outside the catalog, a zero rate and an unknown codec all give no
// context rather than an exception.
TEST_F(ReadersTest, MissingOrUncataloguedProfilesPlayNothing) {
    EXPECT_EQ(ReadVideo(), nullptr);
    EXPECT_EQ(ReadAudio(), nullptr);
    AddAudioProfile("1, 44100, 'pcm16'");  // not a rate of the catalog
    EXPECT_EQ(ReadAudio(), nullptr);
    Sql("UPDATE audio_profile SET audio_samplerate=0;");
    EXPECT_EQ(ReadAudio(), nullptr);
    Sql("UPDATE audio_profile SET audio_samplerate=8000, audio_codec='mp3';");
    EXPECT_EQ(ReadAudio(), nullptr);
}

TEST_F(ReadersTest, BadRowsAreErrors) {
    struct Case {
        const char* what;
        std::string sql;
        long long code;
        std::string message;  // prefix
    };
    const Case cases[] = {
        {"frame rate 0", "UPDATE video_profile SET video_framerate=0;", INTERNAL, "Video frame rate error"},
        {"unknown format", "UPDATE video_profile SET video_format_id=5;", UNKNOWN, kVideoFormatId},
        {"name leaving the slot", "UPDATE chunk SET chunk_video_file_name='../../etc/passwd';", INTERNAL,
         "Recorded file name error"},
        {"index name with a path", "UPDATE chunk SET chunk_video_index_file_name='/etc/passwd';", INTERNAL,
         "Recorded file name error"},
        {"no duration", "UPDATE chunk SET chunk_duration=NULL;", UNKNOWN, kChunkDuration},
    };
    for (const auto& c : cases) {
        // Each case first restores the chunk row and a valid h264 profile, so only its own change
        // is tested. Messages are compared by prefix: rfind at 0 returns 0 only when the message
        // begins with the expected text.
        Sql("DELETE FROM video_profile; UPDATE chunk SET chunk_duration=2, chunk_video_file_name='" +
            std::string(kVideo) + "', chunk_video_index_file_name='" + kVideo + ".index';");
        AddVideoProfile("1, 0, 25, 'h264'");
        Sql(c.sql);
        const Variant details = ErrorOf([&] { ReadVideo(); });
        EXPECT_EQ(CodeOf(details), c.code) << c.what;
        EXPECT_EQ(MessageOf(details).rfind(c.message, 0), 0u) << c.what << ": " << MessageOf(details);
    }
    // A name may not leave the slot even when its ".." comes after a directory part.
    Sql("UPDATE chunk SET chunk_audio_file_name='x/../../secret';");
    AddAudioProfile("1, 8000, 'u-law'");
    EXPECT_EQ(MessageOf(ErrorOf([&] { ReadAudio(); })).rfind("Recorded file name error", 0), 0u);
    // Chunk 8 has no row, and the error message begins with kRecordId.
    const Variant missing = ErrorOf([&] { ReadAudio(8); });
    EXPECT_EQ(MessageOf(missing).rfind(kRecordId, 0), 0u) << MessageOf(missing);
}

struct LaunchCase {
    const char* videoCodec;  // null: no video
    const char* audioCodec;  // null: no audio
    std::string launch;
};

// Each expected launch names the appsrc of each kind and a payloader per codec: rtph264pay for
// both h264 kinds and rtpjpegpay for mjpeg. Each audio codec shown is encoded to AAC, with
// mulawdec or alawdec before the encoder for u-law and a-law. The first stream gets pay0, so audio
// is pay0 alone and pay1 after video. Spaces are compared exactly.
TEST_F(ReadersTest, LaunchDescriptionFollowsTheCodecs) {
    AddVideoProfile("1, 0, 25, 'h264'");
    AddAudioProfile("1, 8000, 'u-law'");
    auto video = ReadVideo();
    auto audio = ReadAudio();
    ASSERT_TRUE(video && audio);
    const std::string videoPiece = " appsrc name=videosrc format=time stream-type=seekable max-bytes=0 ! ";
    const std::string audioPiece = " appsrc name=audiosrc format=time stream-type=random-access max-bytes=0 ! ";
    const LaunchCase cases[] = {
        {"h264", nullptr, "(" + videoPiece + "rtph264pay name=pay0 pt=96 )"},
        {"h264-intra", nullptr, "(" + videoPiece + "rtph264pay name=pay0 pt=96 )"},
        {"mjpeg", nullptr, "(" + videoPiece + "rtpjpegpay name=pay0 pt=96 )"},
        {nullptr, "pcm16", "(" + audioPiece + " voaacenc ! rtpmp4gpay name=pay0 pt=97 )"},
        {"h264", "u-law",
         "(" + videoPiece + "rtph264pay name=pay0 pt=96 " + audioPiece +
             " mulawdec !  voaacenc ! rtpmp4gpay name=pay1 pt=97 )"},
        {nullptr, "a-law", "(" + audioPiece + " alawdec !  voaacenc ! rtpmp4gpay name=pay0 pt=97 )"},
    };
    for (const auto& c : cases) {
        // The contexts read from storage.db are reused, and only their codec changes; a null entry
        // passes no context of that kind.
        if (c.videoCodec != nullptr) video->codec = c.videoCodec;
        if (c.audioCodec != nullptr) audio->codec = c.audioCodec;
        EXPECT_EQ(ArchiveRTSP::MakeLaunch(c.videoCodec ? video.get() : nullptr, c.audioCodec ? audio.get() : nullptr),
                  c.launch);
    }
    // Codec names are matched with their case: "H264" is an unknown codec, reported with
    // GST_CREATE.
    video->codec = "H264";
    const Variant details = ErrorOf([&] { ArchiveRTSP::MakeLaunch(video.get(), nullptr); });
    EXPECT_EQ(CodeOf(details), GST_CREATE);
    EXPECT_EQ(MessageOf(details), "Unknown codec");
}

}  // namespace
}  // namespace vorn
