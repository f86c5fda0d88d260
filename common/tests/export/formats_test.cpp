// Every format over one recorded chunk: bytes written equal GetSize, a writer
// that fails in the middle stops the export cleanly, and time bounds.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>

#include "chunk_fixture.h"
#include "test_support.h"

using namespace Export;
using ExportTest::ErrorOf;
using ExportFixture::TempDir;

namespace {

// One export as the web gateway runs it: segment by segment, or the single
// oscillogram file.
class Download {
public:
    // Lets one test body drive both segmented streams and the single-file oscillogram; index runs
    // from 0 to Count() - 1, and Size(index) must equal the bytes that Write(index, ...) hands to
    // the writer.
    virtual ~Download() = default;
    virtual int Count() = 0;
    virtual uint32_t Size(int index) = 0;
    virtual void Write(int index, Writer& writer) = 0;
};

// Owns the stream and forwards each call to the segment of that index, so the stream's own segment
// count and sizes are what the tests check.
class StreamDownload : public Download {
public:
    explicit StreamDownload(std::unique_ptr<Stream> stream) : stream_(std::move(stream)) {}
    int Count() override { return stream_->GetSegmentCount(); }
    uint32_t Size(int index) override { return stream_->GetSegment(index).GetSize(); }
    void Write(int index, Writer& writer) override { stream_->GetSegment(index).Write(writer); }

private:
    std::unique_ptr<Stream> stream_;
};

// The oscillogram has no segments, so this reports exactly one and ignores the index in Size and
// Write.
class WaveformDownload : public Download {
public:
    explicit WaveformDownload(std::unique_ptr<TinyWave> wave) : wave_(std::move(wave)) {}
    int Count() override { return 1; }
    uint32_t Size(int) override { return wave_->GetSize(); }
    void Write(int, Writer& writer) override { wave_->Write(writer); }

private:
    std::unique_ptr<TinyWave> wave_;
};

// Each factory picks the sources its format uses and passes raw pointers from here, never
// ownership, so the tests keep the Sources alive for as long as the Download made from it is used.
struct Sources {
    std::unique_ptr<VideoSource> video;
    std::unique_ptr<AudioSource> audio;
};

using Factory = std::function<std::unique_ptr<Download>(Sources&, double start, double end)>;

// Builds stream type S from the forwarded arguments and wraps it in a StreamDownload, so every
// segmented format reaches the tests through the same Download interface.
template <class S, class... Args>
std::unique_ptr<Download> MakeStream(Args&&... args) {
    return std::make_unique<StreamDownload>(std::make_unique<S>(std::forward<Args>(args)...));
}

struct Format {
    const char* name;
    Factory make;
};

// Built once, on first use, as a function-local static. Each name becomes the test-name suffix and
// the key into the expected errors of TimeBounds, whose expected.at throws for a name it lacks, so
// a new format needs a row there too.
const std::vector<Format>& Formats() {
    static const std::vector<Format> formats = {
        {"avi_full", [](Sources& s, double a, double b) { return MakeStream<AviStream>(s.audio.get(), s.video.get(), a, b, 9); }},
        {"avi_video", [](Sources& s, double a, double b) { return MakeStream<AviStream>(nullptr, s.video.get(), a, b, 9); }},
        {"avi_audio", [](Sources& s, double a, double b) { return MakeStream<AviStream>(s.audio.get(), nullptr, a, b, 9); }},
        {"wav", [](Sources& s, double a, double b) { return MakeStream<WaveStream>(s.audio.get(), a, b, 9); }},
        {"wav_pcm16", [](Sources& s, double a, double b) {
             // Changes the output codec of this export's own AudioSource; Open() makes new sources
             // for every export, so the other formats still see the chunk's own codec.
             s.audio->SetOutputCodec(0);
             return MakeStream<WaveStream>(s.audio.get(), a, b, 9);
         }},
        {"wsd", [](Sources& s, double a, double b) {
             WsdInfo info;
             info.station_mode = 3;
             info.compression_type = 1;
             return MakeStream<WsdStream>(s.audio.get(), a, b, info);
         }},
        {"raw_video", [](Sources& s, double a, double b) { return MakeStream<RawVideoStream>(s.video.get(), a, b, 9); }},
        {"raw_audio", [](Sources& s, double a, double b) { return MakeStream<RawAudioStream>(s.audio.get(), a, b, 9); }},
        {"oscillogram", [](Sources& s, double a, double b) -> std::unique_ptr<Download> {
             // Goes through WaveformDownload instead of MakeStream because the oscillogram is
             // exported as one file with no segments.
             return std::make_unique<WaveformDownload>(std::make_unique<TinyWave>(s.audio.get(), a, b));
         }},
    };
    return formats;
}

class FormatTest : public testing::TestWithParam<Format> {
protected:
    // Built once for the whole suite: 30 video frames at the 25 fps that Open() gives VideoSource
    // last 1.2 s, and 9600 audio frames at 8000 Hz also last 1.2 s, which is why the first test
    // exports 0 to 1.2.
    static void SetUpTestSuite() {
        dir_ = new TempDir;
        ExportFixture::VideoOptions options;
        options.frames = 30;
        video_ = ExportFixture::MakeH264Chunk(dir_->Path(), "rec.h264_0", options);
        audio_ = ExportFixture::MakeAudioChunk(dir_->Path(), "rec.u-law_0", 1, 8000, 1, 9600);
    }
    // dir_ is created and deleted only once, around all tests of the suite, so every test shares
    // the same chunk files.
    static void TearDownTestSuite() { delete dir_; }

    // Opens new sources on the shared chunk files at each call, so a codec change or an export
    // stopped midway in one test leaves nothing behind for the next.
    Sources Open() const {
        Sources sources{std::make_unique<VideoSource>(0, 25, 160, 120), std::make_unique<AudioSource>(1, 8000, 1)};
        sources.video->AddFragment(video_.dataPath, video_.indexPath);
        sources.audio->AddFragment(audio_.path);
        return sources;
    }

    static TempDir* dir_;
    static ExportFixture::VideoChunk video_;
    static ExportFixture::AudioChunk audio_;
};

TempDir* FormatTest::dir_ = nullptr;
ExportFixture::VideoChunk FormatTest::video_;
ExportFixture::AudioChunk FormatTest::audio_;

TEST_P(FormatTest, WritesExactlyItsSizeAndStopsCleanlyOnAFailingWriter) {
    Sources sources = Open();
    // Over the whole recorded 1.2 s every format is expected to fit in one segment; Count() is
    // asserted so that Size(0) and Write(0, ...) cover the entire export.
    auto out = GetParam().make(sources, 0, 1.2);
    ASSERT_EQ(out->Count(), 1);
    const uint32_t size = out->Size(0);
    ExportTest::CountingWriter counter;
    out->Write(0, counter);
    ASSERT_EQ(counter.count, size);

    // Every limit is below size, so each write must throw: 0 fails on the very first byte, while
    // size / 2 and size - 1 fail late in the export.
    for (uint64_t limit : {uint64_t{0}, uint64_t{1}, uint64_t{11}, uint64_t{300}, uint64_t{size / 2},
                           uint64_t{size - 1}}) {
        ExportTest::FailingWriter failing(limit);
        // The writer's own "client gone" must reach the caller unchanged; any other message, or no
        // exception at all, fails here.
        EXPECT_EQ(ErrorOf([&] { out->Write(0, failing); }), "client gone") << "after " << limit;
        EXPECT_LE(failing.count, limit);
    }
    // A stopped export leaves the sources usable for the next one.
    ExportTest::CountingWriter again;
    // The same Download is written again after six interrupted writes; getting the full size once
    // more shows that no cursor or buffer was left half-advanced.
    out->Write(0, again);
    EXPECT_EQ(again.count, size);
}

// Reversed, negative and huge time bounds give the format's error or its
// clamped range, never a crash or a wrapped size.
TEST_P(FormatTest, TimeBounds) {
    const std::string invalid = "Invalid time bounds.";
    const std::string noFrame = "Internal: VideoSource::GetFirstFrame(): Invalid frame number.";
    const std::string noAudio = "Internal: invalid parameters for AudioSource::Write().";
    const std::string noWave = "Internal: invalid parameters for TinyWave::TinyWave().";
    struct Bounds {
        double start, end;
    };
    // In order: reversed, negative start, end far past the recording, both bounds before zero, and
    // both bounds far past the end.
    const Bounds bounds[] = {{1.0, 0.5}, {-1.0, 0.5}, {0, 1e300}, {-1e300, -1e299}, {1e300, 1e301}};
    // Expected error per bounds, in the order above; "" is a clean export
    // (possibly of no segment).
    const std::map<std::string, std::vector<std::string>> expected = {
        {"avi_full", {invalid, invalid, "", invalid, noFrame}},
        {"avi_video", {invalid, invalid, "", invalid, noFrame}},
        {"avi_audio", {invalid, invalid, "", invalid, ""}},
        {"wav", {"", "", "", "", ""}},
        {"wav_pcm16", {"", "", "", "", ""}},
        {"wsd", {"", "", "", "", ""}},
        {"raw_video", {invalid, invalid, "", invalid, noFrame}},
        {"raw_audio", {invalid, invalid, "", invalid, noAudio}},
        {"oscillogram", {noWave, "", "", noWave, noWave}},
    };
    // expected.at throws std::out_of_range for a format missing from the table, so the test fails
    // instead of passing unchecked.
    const auto& errors = expected.at(GetParam().name);
    for (size_t i = 0; i < std::size(bounds); ++i) {
        SCOPED_TRACE(std::to_string(bounds[i].start) + " to " + std::to_string(bounds[i].end));
        // New sources for each bound, so an error in one case cannot leave state behind for the
        // next.
        Sources sources = Open();
        const std::string error = ErrorOf([&] {
            // Construction is inside ErrorOf because some formats reject the bounds when built and
            // others only when a segment is written; the table records which message, not where.
            auto out = GetParam().make(sources, bounds[i].start, bounds[i].end);
            // Count() may be zero for an empty range, which the table records as "" like any clean
            // export.
            for (int segment = 0; segment < out->Count(); ++segment) {
                ExportTest::CountingWriter counter;
                const uint32_t size = out->Size(segment);
                out->Write(segment, counter);
                EXPECT_EQ(counter.count, size);
            }
        });
        EXPECT_EQ(error, errors[i]);
    }
}

// Names each instance after its format, e.g. AllFormats/FormatTest.TimeBounds/wav.
INSTANTIATE_TEST_SUITE_P(AllFormats, FormatTest, testing::ValuesIn(Formats()),
                         [](const auto& instance) { return std::string(instance.param.name); });

} // namespace
