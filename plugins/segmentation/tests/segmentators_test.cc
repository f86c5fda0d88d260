/*
 * Unit tests for chunk file naming, chunk file creation, chunk placement across media, and the
 * audio and video segmentators. Segmentator tests write into a TempDir through observed
 * segmentators that report creates, closes and errors into RecordedEvents. The tests then check
 * those reports against the files read back with ReadBytes, ReadIndex and ListFiles. Expected
 * sizes, frame counts and durations are derived from the rates, sample sizes and chunk lengths
 * given to the parameter types.
 */
#include "segmentators.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <fstream>

#include "observed_segmentator.h"
#include "test_files.h"

namespace segmentation {
namespace {

using test::AudioParameters;
using test::Bytes;
using test::ObservedAudioSegmentator;
using test::ObservedVideoSegmentator;
using test::ReadBytes;
using test::RecordedEvents;
using test::TempDir;
using test::VideoParameters;

// Fills size bytes with seed, seed+1 and so on, wrapping at 256, so a misplaced or lost byte shows
// when files are compared.
Bytes Counting(std::size_t size, std::uint8_t seed = 0) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(seed + i);
  return bytes;
}

TEST(MakeFileName, FormatsUtcTimeAndExtension) {
  // Time 0 gives the epoch stamp. An empty extension also drops the dot.
  EXPECT_EQ(MakeFileName(0, "h264_3"), "1970-01-01_00-00-00.h264_3");
  EXPECT_EQ(MakeFileName(1709647629, "pcm16_3"), "2024-03-05_14-07-09.pcm16_3");
  EXPECT_EQ(MakeFileName(1709647629, ""), "2024-03-05_14-07-09");
}

TEST(MakeFreeFileName, SkipsNamesOfEarlierChunks) {
  TempDir dir;
  const long time = 1709647629;
  EXPECT_EQ(MakeFreeFileName(dir.path(), time, "h264_3", true), "2024-03-05_14-07-09.h264_3");
  std::ofstream(dir / "2024-03-05_14-07-09.h264_3");
  std::ofstream(dir / "2024-03-05_14-07-09_1.h264_3.index");  // a leftover index alone also counts
  // The plain name is taken by a data file and "_1" by an index, so a search with index needs
  // "_2". Without index only data names count, so "_1" is free. Another extension is unaffected.
  EXPECT_EQ(MakeFreeFileName(dir.path(), time, "h264_3", true), "2024-03-05_14-07-09_2.h264_3");
  EXPECT_EQ(MakeFreeFileName(dir.path(), time, "h264_3", false), "2024-03-05_14-07-09_1.h264_3");
  EXPECT_EQ(MakeFreeFileName(dir.path(), time, "pcm16_3", false), "2024-03-05_14-07-09.pcm16_3");
  // The optional out parameter reports the suffix taken, here 2.
  int suffix = 0;
  EXPECT_EQ(MakeFreeFileName(dir.path(), time, "h264_3", true, &suffix), "2024-03-05_14-07-09_2.h264_3");
  EXPECT_EQ(suffix, 2);
  suffix = 5;  // a segmentator goes on after the suffix it took last
  // A suffix passed in is where the search starts, so 5 is used though 2 would be free.
  EXPECT_EQ(MakeFreeFileName(dir.path(), time, "h264_3", true, &suffix), "2024-03-05_14-07-09_5.h264_3");
}

struct TakenNames {
  std::vector<std::string> taken;  // files already in the directory
  bool with_index;
  std::string expected;
};

// Each case lays out earlier files and then checks four things about CreateChunkFiles with a
// NameSeries: it lands on the name MakeFreeFileName forecast, moves the series to that name, adds
// only the new data and index files, and leaves earlier contents untouched.
TEST(CreateChunkFiles, TakesTheNameTheAccessCheckForecastsWithoutLookingFirst) {
  const long time = 1709647629;
  const std::string stem = "2024-03-05_14-07-09";
  // In the last case, without an index, a leftover ".index" alone does not take the plain name.
  for (const TakenNames& c : {
           TakenNames{{}, true, stem + ".h264_3"},
           TakenNames{{stem + ".h264_3"}, true, stem + "_1.h264_3"},
           TakenNames{{stem + ".h264_3.index"}, true, stem + "_1.h264_3"},  // a leftover index alone
           TakenNames{{stem + ".h264_3", stem + "_1.h264_3.index"}, true, stem + "_2.h264_3"},
           TakenNames{{stem + ".h264_3"}, false, stem + "_1.h264_3"},
           TakenNames{{stem + ".h264_3.index"}, false, stem + ".h264_3"},
       }) {
    TempDir dir;
    for (const auto& name : c.taken) std::ofstream(dir / name) << "earlier chunk";
    const std::string forecast = MakeFreeFileName(dir.path(), time, "h264_3", c.with_index);
    // The series starts at the plain stem with suffix 0.
    auto names = std::make_shared<NameSeries>(stem, "h264_3", 0);
    const ChunkFiles files = CreateChunkFiles({0, names->Name(), dir.path(), names}, c.with_index);
    EXPECT_EQ(files.file_name, c.expected);
    EXPECT_EQ(files.file_name, forecast);
    EXPECT_EQ(names->Name(), c.expected);  // the series stays at the name taken
    std::vector<std::string> expected_files = c.taken;
    expected_files.push_back(c.expected);
    if (c.with_index) expected_files.push_back(c.expected + ".index");
    std::sort(expected_files.begin(), expected_files.end());
    // The directory must hold exactly the earlier files plus the new ones, sorted to match
    // ListFiles.
    EXPECT_EQ(test::ListFiles(dir.path()), expected_files) << c.expected;
    for (const auto& name : c.taken) {
      const Bytes kept = ReadBytes(dir / name);
      EXPECT_EQ(std::string(kept.begin(), kept.end()), "earlier chunk") << name;
    }
  }
}

// Without a series the name is fixed, so a leftover index makes creating the pair fail with EEXIST
// naming the index path.
TEST(CreateChunkFiles, WithoutANameSeriesATakenNameIsAnError) {
  TempDir dir;
  std::ofstream(dir / "v.h264_3.index") << "earlier chunk";
  try {
    CreateChunkFiles({0, "v.h264_3", dir.path()}, true);
    ADD_FAILURE() << "no error";
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code().value(), EEXIST);
    EXPECT_NE(std::string(error.what()).find("Can't open " + dir.path() + "/v.h264_3.index"), std::string::npos);
  }
  // The data file made for the pair is gone again.
  EXPECT_EQ(test::ListFiles(dir.path()), std::vector<std::string>{"v.h264_3.index"});
}

TEST(Segmentators, ChunkWhoseNameIsTakenMovesToTheNextSuffix) {
  TempDir dir;
  RecordedEvents events;
  // The chunks start within the next seconds: in each of them the plain
  // names and the "_1" video index are taken already.
  const long now = std::time(nullptr);
  // Files are laid out for the next three seconds' stems, so the start second doesn't matter.
  // Video needs data and index free; the plain data and "_1" index are taken, so it goes to "_2".
  // Audio writes no index, so its taken plain name moves it to "_1".
  for (long time = now; time < now + 3; ++time) {
    const std::string stem = MakeFileName(time, "");
    for (const std::string& name : {stem + ".h264_3", stem + "_1.h264_3.index", stem + ".alaw_3"})
      std::ofstream(dir / name) << "earlier chunk";
  }
  const auto earlier = test::ListFiles(dir.path());
  const Bytes payload = Counting(64);
  {
    ObservedVideoSegmentator video(VideoParameters(25, 1, 2, dir.path()), events);
    ObservedAudioSegmentator audio(AudioParameters(8000, 1, 8, 2, dir.path(), "alaw_3"), events);
    EXPECT_TRUE(video.Write(Buffer(payload.data(), payload.size(), 1, 0, 40000000, 1)));
    EXPECT_TRUE(audio.Write(Buffer(payload.data(), payload.size(), 1, 0, 8000000, 2)));
  }
  const auto creates = events.Of("create");
  // Three creates are expected: video data, video index, then audio data.
  ASSERT_EQ(creates.size(), 3u);
  std::string stamp;
  ASSERT_TRUE(test::IsChunkName(creates[0].file.file_name, "h264_3", &stamp)) << creates[0].file.file_name;
  EXPECT_EQ(creates[0].file.file_name, stamp + "_2.h264_3");
  EXPECT_EQ(creates[1].file.file_name, stamp + "_2.h264_3.index");
  ASSERT_TRUE(test::IsChunkName(creates[2].file.file_name, "alaw_3", &stamp)) << creates[2].file.file_name;
  EXPECT_EQ(creates[2].file.file_name, stamp + "_1.alaw_3");
  for (const auto& name : earlier) {
    const Bytes kept = ReadBytes(dir / name);
    EXPECT_EQ(std::string(kept.begin(), kept.end()), "earlier chunk") << name;
  }
  // In these expectations an index for one frame is 6 bytes and each data file holds the 64-byte
  // payload.
  for (const auto& close : events.Of("close"))
    EXPECT_EQ(ReadBytes(dir / close.file.file_name).size(), close.file.file_name.ends_with(".index") ? 6u : 64u);
}

struct AudioSize {
  std::uint32_t rate, channels, bits, duration;
  std::uint64_t bytes;
};

// Placement is keyed by chunk counter. The first stream to place a counter fixes its mount point,
// and the other stream follows it unless that medium was left.
TEST(ChunkPlacement, AChunkGoesWhereItsFirstStreamBeganIt) {
  ChunkPlacement placement;
  EXPECT_EQ(placement.Place(0, "/a").mount_point, "/a");
  EXPECT_EQ(placement.Place(0, "/b").mount_point, "/a") << "the other stream follows";
  EXPECT_EQ(placement.Place(1, "/b").mount_point, "/b");
  placement.Leave("/b");
  // Placing counter 1 again after /b was left gives the new mount point and advances the counter
  // to 2, past the chunk begun on the left medium.
  const ChunkPlacement::Chunk next = placement.Place(1, "/c");
  EXPECT_EQ(next.mount_point, "/c") << "nothing follows to a medium being left";
  EXPECT_EQ(next.counter, 2u) << "the chunk begun there is skipped, so the streams stay in step";
  EXPECT_EQ(placement.Place(2, "/d").mount_point, "/c") << "the first stream to leave began chunk 2";
  // Counters 3 to 9 are first placed on /c, so counter 9 later stays on /c though /d is offered.
  for (std::uint64_t counter = 3; counter <= 9; ++counter) EXPECT_EQ(placement.Place(counter, "/c").mount_point, "/c");
  EXPECT_EQ(placement.Place(0, "/d").mount_point, "/d") << "a stream chunks behind takes the current mount point";
  EXPECT_EQ(placement.Place(9, "/d").mount_point, "/c");
}

// A chunk learns that its medium was left once, whichever stream placed it;
// chunks begun there after the leave go on.
TEST(ChunkPlacement, OnlyChunksBegunBeforeTheLeaveOfTheirMediumAreLeft) {
  ChunkPlacement placement;
  ChunkPlacement::Chunk first = placement.Place(0, "/a");
  ChunkPlacement::Chunk follower = placement.Place(0, "/b");
  ChunkPlacement::Chunk elsewhere = placement.Place(1, "/b");
  EXPECT_FALSE(placement.Left(first));
  // After the leave, both handles of chunk 0 report it, while chunk 1 on /b does not.
  placement.Leave("/a");
  EXPECT_TRUE(placement.Left(first));
  EXPECT_TRUE(placement.Left(follower));
  EXPECT_FALSE(placement.Left(elsewhere));
  EXPECT_FALSE(placement.Left(first)) << "told once";
  ChunkPlacement::Chunk back = placement.Place(2, "/a");
  EXPECT_EQ(back.mount_point, "/a");
  placement.Leave("/b");
  // back was placed after /a's leave, so when /b is left only elsewhere, begun on /b, is reported.
  EXPECT_FALSE(placement.Left(back)) << "begun on /a after /a was left";
  EXPECT_TRUE(placement.Left(elsewhere));
}

// The other stream left a medium (its write there found no room): this
// stream's chunk there ends at its next buffer. Sent elsewhere already, the
// stream goes on there with its next chunk, the counter after the one the
// other stream left; otherwise it waits for the next mount point.
TEST(Segmentators, AChunkOnAMediumTheOtherStreamLeftEndsAtItsNextBuffer) {
  // The scenario runs twice, once with a new mount point set before the leave and once without.
  for (const bool sent_elsewhere : {true, false}) {
    SCOPED_TRACE(sent_elsewhere ? "sent elsewhere" : "still to go on there");
    TempDir first, second;
    RecordedEvents events;
    const auto placement = std::make_shared<ChunkPlacement>();
    ObservedAudioSegmentator audio(AudioParameters(8000, 1, 8, 60, first.path(), "alaw_3"), events);
    audio.UsePlacement(placement);
    // 160 bytes of 8-bit mono at 8000 Hz are 20 ms, matching the pushed duration. The 60-second
    // chunk can end only through the leave.
    const Bytes samples = Counting(160);
    const auto push = [&](int n) {
      return audio.Write(Buffer(samples.data(), samples.size(), 1, n * 20000000ULL, 20000000, 1));
    };
    ASSERT_TRUE(push(0));
    // The other stream begins chunk 1 on the first medium, so leaving it marks chunk 1 as begun
    // there.
    EXPECT_EQ(placement->Place(1, first.path()).mount_point, first.path()) << "the other stream begins chunk 1 there";
    if (sent_elsewhere) audio.SetMountPoint(second.path());
    placement->Leave(first.path());
    // The write after the leave closes chunk 0. It succeeds only when a new mount point was set.
    EXPECT_EQ(push(1), sent_elsewhere);
    ASSERT_EQ(events.Of("close").size(), 1u) << "the chunk on the medium left ended";
    EXPECT_EQ(events.Of("close")[0].file.size, 160u);
    if (!sent_elsewhere) {
      EXPECT_FALSE(push(2)) << "waits for a mount point";
      audio.SetMountPoint(second.path());
      EXPECT_TRUE(push(3));
    }
    const auto creates = events.Of("create");
    ASSERT_EQ(creates.size(), 2u);
    EXPECT_EQ(creates[1].file.file_path, second.path());
    EXPECT_EQ(creates[1].file.counter, 2u) << "chunk 1 was begun on the medium left";
  }
}

TEST(AudioSegmentator, ChunkSizeFromRateChannelsBitsAndDuration) {
  // Bytes are rate × channels × bits/8 × duration. For example, 8000 × 1 × 2 × 60 = 960000 and
  // 16000 × 1 × 2 × 2 = 64000. The last case gives 96000 × 2 × 2 × 4294967295 = 1649267441280000,
  // far beyond 32 bits.
  for (const AudioSize& c : {AudioSize{8000, 1, 16, 60, 960000}, AudioSize{8000, 2, 8, 10, 160000},
                             AudioSize{16000, 1, 16, 2, 64000}, AudioSize{96000, 2, 16, 4294967295u,
                                                                          1649267441280000ULL}}) {
    AudioSegmentator segmentator(AudioParameters(c.rate, c.channels, c.bits, c.duration));
    EXPECT_EQ(segmentator.GetChunkBytes(), c.bytes) << c.rate << " " << c.channels << " " << c.bits;
  }
}

// Each case sets one parameter, or 4 bits per sample, that the test expects to leave a zero chunk
// size, so the constructor must throw.
TEST(Segmentators, ZeroParametersRaiseLogicError) {
  for (const auto& p : {AudioParameters(0, 1, 16, 2), AudioParameters(8000, 0, 16, 2),
                        AudioParameters(8000, 1, 4, 2), AudioParameters(8000, 1, 16, 0)}) {
    try {
      AudioSegmentator segmentator(p);
      ADD_FAILURE() << "no error for " << p.rate << " " << p.channels << " " << p.bits << " " << p.duration;
    } catch (const std::logic_error& error) {
      EXPECT_STREQ(error.what(), "AudioSegmentator duration_in_bytes is zero");
    }
  }
  for (const auto& p : {VideoParameters(0, 1, 2), VideoParameters(25, 1, 0), VideoParameters(25, 0, 2)}) {
    try {
      VideoSegmentator segmentator(p);
      ADD_FAILURE() << "no error for " << p.rate << "/" << p.rate_denominator << " " << p.duration;
    } catch (const std::logic_error& error) {
      EXPECT_STREQ(error.what(), "VideoSegmentator duration_in_frames is zero");
    }
  }
}

struct VideoRate {
  std::uint32_t numerator, denominator, duration;
  std::uint64_t frames, frame_ns;
};

TEST(VideoSegmentator, FramesPerChunkHonourFractionalRates) {
  // Frames per chunk are rate × duration rounded: 30000/1001 × 2 = 59.94 gives 60, and × 60 =
  // 1798.2 gives 1798. Frame durations are truncated nanoseconds: 1001/30000 s = 33366666.7 ns
  // gives 33366666.
  for (const VideoRate& c : {VideoRate{25, 1, 60, 1500, 40000000}, VideoRate{30000, 1001, 2, 60, 33366666},
                             VideoRate{30000, 1001, 60, 1798, 33366666}, VideoRate{60, 1, 2, 120, 16666666}}) {
    VideoSegmentator segmentator(VideoParameters(c.numerator, c.denominator, c.duration));
    EXPECT_EQ(segmentator.GetChunkFrames(), c.frames) << c.numerator << "/" << c.denominator;
    EXPECT_EQ(segmentator.GetFrameDuration(), c.frame_ns) << c.numerator << "/" << c.denominator;
  }
}

TEST(AudioSegmentator, SplitsTheBufferThatCrossesTheChunkBoundary) {
  TempDir dir;
  RecordedEvents events;
  const Bytes first = Counting(7900, 0), crossing = Counting(400, 100);
  {
    // 8000 bytes per chunk: 100 bytes are left when the 400-byte buffer comes.
    ObservedAudioSegmentator segmentator(AudioParameters(8000, 1, 8, 1, dir.path(), "mulaw_3"), events);
    // 7900 bytes at 8000 bytes per second are 987500000 ns.
    EXPECT_TRUE(segmentator.Write(Buffer(first.data(), first.size(), 1, 0, 987500000, 2)));
    EXPECT_TRUE(segmentator.Write(Buffer(crossing.data(), crossing.size(), 1, 987500000, 12500000, 2)));
  }
  const auto closes = events.Of("close");
  ASSERT_EQ(closes.size(), 2u);
  EXPECT_EQ(closes[0].file.counter, 0u);
  EXPECT_EQ(closes[0].file.size, 8000u);
  // The crossing buffer's own 12.5 ms is split by bytes. Its first 100 of 400 bytes add 3125000 ns
  // to chunk 0, and the other 300 give chunk 1 9375000 ns.
  EXPECT_EQ(closes[0].file.duration, 987500000u + 3125000u);
  EXPECT_EQ(closes[1].file.counter, 1u);
  EXPECT_EQ(closes[1].file.size, 300u);
  EXPECT_EQ(closes[1].file.duration, 9375000u);

  Bytes expected_first = first;
  // Chunk 0 holds the first buffer plus the first 100 bytes of the crossing one; chunk 1 holds the
  // remaining 300.
  expected_first.insert(expected_first.end(), crossing.begin(), crossing.begin() + 100);
  EXPECT_EQ(ReadBytes(dir / closes[0].file.file_name), expected_first);
  EXPECT_EQ(ReadBytes(dir / closes[1].file.file_name), Bytes(crossing.begin() + 100, crossing.end()));
}

TEST(VideoSegmentator, CutsChunksByFrameCountWithNominalDurations) {
  TempDir dir;
  RecordedEvents events;
  const long before = std::time(nullptr);
  std::vector<Bytes> frames;
  {
    ObservedVideoSegmentator segmentator(VideoParameters(25, 1, 2, dir.path()), events);
    // 120 frames at 25/1 with 2-second chunks give 50, 50 and 20 frames. Every 25th frame is
    // flagged key.
    for (int i = 0; i < 120; ++i) {
      frames.push_back(Counting(100 + i, static_cast<std::uint8_t>(i)));
      // The buffers carry a wrong duration; the chunk counts 40 ms per frame.
      EXPECT_TRUE(segmentator.Write(
          Buffer(frames.back().data(), frames.back().size(), i % 25 == 0, i * 40000000ULL, 33000000, 1)));
    }
  }
  const long after = std::time(nullptr);

  const auto closes = events.Of("close");
  // For each chunk the index closes before the data file.
  ASSERT_EQ(closes.size(), 6u);  // index and data file of three chunks
  const std::uint64_t frames_per_chunk[] = {50, 50, 20};
  std::size_t first_frame = 0;
  for (std::size_t chunk = 0; chunk < 3; ++chunk) {
    const auto& index = closes[2 * chunk];
    const auto& data = closes[2 * chunk + 1];
    EXPECT_EQ(index.file.file_name, data.file.file_name + ".index");
    EXPECT_EQ(data.file.counter, chunk);
    EXPECT_EQ(index.file.counter, chunk);
    // Durations count 40 ms per frame, so 50 frames give 2000000000 ns.
    EXPECT_EQ(data.file.duration, frames_per_chunk[chunk] * 40000000);
    // These expectations make an index one byte plus five per frame: 251 bytes for 50 frames.
    EXPECT_EQ(index.file.size, 1 + 5 * frames_per_chunk[chunk]);

    std::string stamp;
    ASSERT_TRUE(test::IsChunkName(data.file.file_name, "h264_3", &stamp)) << data.file.file_name;
    // The stamp comes from the clock between before and after, so either second is accepted.
    EXPECT_TRUE(stamp == MakeFileName(before, "") || stamp == MakeFileName(after, "")) << stamp;

    const auto records = test::ReadIndex(dir / index.file.file_name);
    ASSERT_EQ(records.size(), frames_per_chunk[chunk]);
    Bytes expected;
    for (std::size_t i = 0; i < records.size(); ++i) {
      const std::size_t frame = first_frame + i;
      // Each record's offset is the data size before that frame, a running sum of frame sizes.
      EXPECT_EQ(records[i].offset, expected.size());
      EXPECT_EQ(records[i].key, frame % 25 == 0 ? 1 : 0);
      expected.insert(expected.end(), frames[frame].begin(), frames[frame].end());
    }
    EXPECT_EQ(ReadBytes(dir / data.file.file_name), expected);
    EXPECT_EQ(data.file.size, expected.size());
    first_frame += records.size();
  }
}

TEST(Segmentators, ChunksStartedInOneSecondKeepSeparateFiles) {
  TempDir dir;
  RecordedEvents events;
  const Bytes payload = Counting(64);
  // Recording switched off and on again at once: each segmentator starts at
  // counter 0, usually within one second.
  for (int round = 0; round < 3; ++round) {
    // Each round starts a fresh pair at counter 0. Three rounds must give nine files, three each
    // of video data, index and audio, with none overwritten.
    ObservedVideoSegmentator video(VideoParameters(25, 1, 2, dir.path()), events);
    ObservedAudioSegmentator audio(AudioParameters(8000, 1, 8, 2, dir.path(), "alaw_3"), events);
    EXPECT_TRUE(video.Write(Buffer(payload.data(), payload.size(), 1, 0, 40000000, 1)));
    EXPECT_TRUE(audio.Write(Buffer(payload.data(), payload.size(), 1, 0, 8000000, 2)));
  }
  const auto files = test::ListFiles(dir.path());
  ASSERT_EQ(files.size(), 9u);
  for (const auto& name : files)
    EXPECT_EQ(ReadBytes(dir / name).size(), name.ends_with(".index") ? 6u : 64u) << name;
  for (const auto& close : events.Of("close")) EXPECT_EQ(close.file.counter, 0u);
}

TEST(VideoSegmentator, EndsChunkBeforeDataFileOutgrowsTheIndex) {
  TempDir dir;
  RecordedEvents events;
  const Bytes frame = Counting(100);
  {
    // The extra argument 250 caps the data file. A third 100-byte frame would reach 300, so five
    // frames make files of 200, 200 and 100.
    ObservedVideoSegmentator segmentator(VideoParameters(25, 1, 60, dir.path()), events, std::uint64_t{250});
    for (int i = 0; i < 5; ++i)
      EXPECT_TRUE(segmentator.Write(Buffer(frame.data(), frame.size(), i == 0, 0, 40000000, 1)));
  }
  std::vector<std::uint64_t> sizes;
  for (const auto& close : events.Of("close"))
    if (!close.file.file_name.ends_with(".index")) sizes.push_back(close.file.size);
  EXPECT_EQ(sizes, (std::vector<std::uint64_t>{200, 200, 100}));
}

TEST(VideoSegmentator, FailedChunkIsClosedAndTheNextOneWaitsOneSecond) {
  TempDir dir;
  RecordedEvents events;
  const Bytes frame = Counting(300);
  const Buffer buffer(frame.data(), frame.size(), 1, 0, 40000000, 1);
  ObservedVideoSegmentator segmentator(VideoParameters(25, 1, 60, dir.path()), events);
  {
    // Writes are limited to 1000 bytes while limit lives. Three 300-byte frames fit in 900; the
    // fourth fails.
    test::FileSizeLimit limit(1000);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(segmentator.Write(buffer));
    EXPECT_FALSE(segmentator.Write(buffer));
  }
  // The failure reports one error and closes the chunk's two files, the data file at the 900 bytes
  // written.
  EXPECT_EQ(events.Of("error").size(), 1u);
  ASSERT_EQ(events.Of("close").size(), 2u);
  EXPECT_EQ(events.Of("close")[1].file.size, 900u);

  // 25 frames at 25 per second span one second. During it every write is refused and no file is
  // created.
  for (int i = 0; i < 25; ++i) EXPECT_FALSE(segmentator.Write(buffer)) << i;
  EXPECT_EQ(events.Of("create").size(), 2u);
  EXPECT_TRUE(segmentator.Write(buffer));
  const auto creates = events.Of("create");
  ASSERT_EQ(creates.size(), 4u);
  // The new pair goes on with counter 1, after the failed chunk 0.
  EXPECT_EQ(creates[2].file.counter, 1u);
}

}  // namespace
}  // namespace segmentation
