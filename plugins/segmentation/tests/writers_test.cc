#include "writers.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <system_error>

#include "common/testing/private_mount_namespace.h"
#include "recorded_events.h"
#include "test_files.h"

namespace segmentation {
namespace {

using test::Bytes;
using test::ReadBytes;
using test::RecordedEvents;
using test::FileSizeLimit;
using test::TempDir;

constexpr std::uint64_t kFrameNs = 40000000;

// Payload bytes that tell the buffers apart.
Bytes Payload(std::size_t size, std::uint8_t seed) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(seed + i);
  return bytes;
}

Buffer View(const Bytes& bytes, std::uint8_t key, std::uint64_t pts = 0) {
  return Buffer(bytes.data(), bytes.size(), key, pts, kFrameNs, 1);
}

TEST(VideoFileWriter, WritesDataAndIndexOfEachBuffer) {
  TempDir dir;
  RecordedEvents events;
  const std::int64_t before = std::time(nullptr);
  const Bytes a = Payload(100, 1), b = Payload(50, 2), c = Payload(70, 3);
  {
    VideoFileWriter writer({7, "chunk.h264_3", dir.path()});
    events.Attach(writer);
    EXPECT_TRUE(writer.Write(View(a, 1)));
    EXPECT_TRUE(writer.Write(View(b, 0)));
    EXPECT_TRUE(writer.Write(View(c, 0)));
  }
  Bytes data = a;
  data.insert(data.end(), b.begin(), b.end());
  data.insert(data.end(), c.begin(), c.end());
  EXPECT_EQ(ReadBytes(dir / "chunk.h264_3"), data);
  EXPECT_EQ(ReadBytes(dir / "chunk.h264_3.index"),
            (Bytes{0x05, 0x00, 0x00, 0x00, 0x00, 0x01, 0x64, 0x00, 0x00, 0x00, 0x00, 0x96, 0x00,
                   0x00, 0x00, 0x00}));

  EXPECT_EQ(events.Summary(), (std::vector<std::string>{"create:chunk.h264_3", "create:chunk.h264_3.index",
                                                        "close:chunk.h264_3.index", "close:chunk.h264_3"}));
  const auto closes = events.Of("close");
  ASSERT_EQ(closes.size(), 2u);
  EXPECT_EQ(closes[0].file.size, 16u);
  EXPECT_EQ(closes[1].file.size, 220u);
  for (const auto& event : events.Take()) {
    EXPECT_EQ(event.file.counter, 7u);
    EXPECT_EQ(event.file.file_path, dir.path());
    EXPECT_GE(event.file.create_time, before);
    EXPECT_LE(event.file.create_time, std::time(nullptr));
    if (event.kind == "close") {
      EXPECT_EQ(event.file.duration, 3 * kFrameNs);
    }
  }
}

TEST(AudioWriter, WritesOneDataFile) {
  TempDir dir;
  RecordedEvents events;
  const Bytes a = Payload(640, 9), b = Payload(320, 4);
  {
    AudioWriter writer({0, "chunk.pcm16_3", dir.path()});
    events.Attach(writer);
    EXPECT_TRUE(writer.Write(View(a, 1)));
    EXPECT_TRUE(writer.Write(View(b, 1)));
  }
  Bytes data = a;
  data.insert(data.end(), b.begin(), b.end());
  EXPECT_EQ(ReadBytes(dir / "chunk.pcm16_3"), data);
  EXPECT_EQ(test::ListFiles(dir.path()), std::vector<std::string>{"chunk.pcm16_3"});
  EXPECT_EQ(events.Summary(), (std::vector<std::string>{"create:chunk.pcm16_3", "close:chunk.pcm16_3"}));
  EXPECT_EQ(events.Of("close").at(0).file.size, 960u);
  EXPECT_EQ(events.Of("close").at(0).file.duration, 2 * kFrameNs);
}

TEST(ChunkWriters, NoBufferMeansNoFileAndNoMessage) {
  TempDir dir;
  RecordedEvents events;
  {
    AudioWriter audio({0, "a.pcm16_1", dir.path()});
    VideoFileWriter video({0, "v.h264_1", dir.path()});
    events.Attach(audio);
    events.Attach(video);
  }
  EXPECT_TRUE(test::ListFiles(dir.path()).empty());
  EXPECT_TRUE(events.Take().empty());
}

TEST(ChunkWriters, UnopenableFileIsReportedAsErrorAndNeverAsFile) {
  TempDir dir;
  RecordedEvents events;
  const Bytes frame = Payload(10, 0);
  {
    VideoFileWriter video({0, "v.h264_1", dir / "missing"});
    AudioWriter audio({0, "a.pcm16_1", dir / "missing"});
    events.Attach(video);
    events.Attach(audio);
    EXPECT_FALSE(video.Write(View(frame, 1)));
    EXPECT_FALSE(audio.Write(View(frame, 1)));
    EXPECT_FALSE(audio.Write(View(frame, 1)));  // a failed file stays failed
  }
  EXPECT_EQ(events.Summary(), (std::vector<std::string>{"error", "error"}));
  EXPECT_NE(events.Take().at(0).text.find("Can't open " + dir.path() + "/missing/v.h264_1"), std::string::npos);
}

TEST(ChunkWriters, ExistingFileIsNeitherTruncatedNorReported) {
  TempDir dir;
  std::ofstream(dir / "taken.pcm16_1") << "earlier chunk";
  RecordedEvents events;
  const Bytes frame = Payload(10, 0);
  {
    AudioWriter audio({0, "taken.pcm16_1", dir.path()});
    events.Attach(audio);
    EXPECT_FALSE(audio.Write(View(frame, 1)));
  }
  EXPECT_EQ(events.Summary(), std::vector<std::string>{"error"});
  const Bytes kept = ReadBytes(dir / "taken.pcm16_1");
  EXPECT_EQ(std::string(kept.begin(), kept.end()), "earlier chunk");
}

TEST(ChunkWriters, FailedWriteClosesWithWhatReachedTheFile) {
  TempDir dir;
  RecordedEvents events;
  const Bytes a = Payload(100, 1), b = Payload(100, 2);
  {
    VideoFileWriter video({3, "v.h264_1", dir.path()});
    events.Attach(video);
    FileSizeLimit limit(150);
    EXPECT_TRUE(video.Write(View(a, 1)));
    EXPECT_FALSE(video.Write(View(b, 0)));
    EXPECT_FALSE(video.Write(View(a, 0)));
  }
  // The torn second buffer was cut off: data and index still agree.
  EXPECT_EQ(ReadBytes(dir / "v.h264_1"), a);
  EXPECT_EQ(test::ReadIndex(dir / "v.h264_1.index"), (std::vector<test::IndexRecord>{{0, 1}}));
  EXPECT_EQ(events.Summary(), (std::vector<std::string>{"create:v.h264_1", "create:v.h264_1.index", "error",
                                                        "close:v.h264_1.index", "close:v.h264_1"}));
  const auto errors = events.Of("error");
  EXPECT_NE(errors.at(0).text.find("Can't write " + dir.path() + "/v.h264_1"), std::string::npos);
  const auto closes = events.Of("close");
  EXPECT_EQ(closes.at(0).file.size, 6u);
  EXPECT_EQ(closes.at(1).file.size, 100u);
  EXPECT_EQ(closes.at(1).file.duration, kFrameNs);
}

TEST(VideoFileWriter, FailureInsideABlockKeepsDataAndIndexInAgreement) {
  TempDir dir;
  RecordedEvents events;
  std::vector<Bytes> frames;
  for (int i = 0; i < 12; ++i) frames.push_back(Payload(20000, static_cast<std::uint8_t>(i)));
  std::vector<bool> accepted;
  {
    VideoFileWriter video({0, "v.h264_2", dir.path()});
    events.Attach(video);
    // Frames 8 to 10 are gathered into one block; the limit tears that
    // block inside frame 9.
    FileSizeLimit limit(170000);
    for (const Bytes& frame : frames) accepted.push_back(video.Write(View(frame, &frame == &frames[0])));
  }
  // Accepted until the torn block: frames 9 and 10 were held back, and lost.
  EXPECT_EQ(accepted, (std::vector<bool>{true, true, true, true, true, true, true, true, true, true, false, false}));
  Bytes data;
  std::vector<test::IndexRecord> records;
  for (std::size_t i = 0; i < 8; ++i) {
    records.push_back({static_cast<std::uint32_t>(data.size()), i == 0 ? std::uint8_t{1} : std::uint8_t{0}});
    data.insert(data.end(), frames[i].begin(), frames[i].end());
  }
  EXPECT_EQ(ReadBytes(dir / "v.h264_2"), data);
  EXPECT_EQ(test::ReadIndex(dir / "v.h264_2.index"), records);
  EXPECT_EQ(events.Summary(), (std::vector<std::string>{"create:v.h264_2", "create:v.h264_2.index", "error",
                                                        "close:v.h264_2.index", "close:v.h264_2"}));
  const auto closes = events.Of("close");
  ASSERT_EQ(closes.size(), 2u);
  EXPECT_EQ(closes[0].file.size, 1 + 5 * 8u);
  EXPECT_EQ(closes[1].file.size, data.size());
  for (const auto& close : closes) EXPECT_EQ(close.file.duration, 8 * kFrameNs);
}

TEST(VideoFileWriter, IndexOnDiskNeverPointsPastTheDataOnDisk) {
  TempDir dir;
  RecordedEvents events;
  const Bytes frame = Payload(8, 3);
  VideoFileWriter video({0, "small.h264_2", dir.path()});
  events.Attach(video);
  std::size_t records_checked = 0, held_back_seen = 0;
  for (int i = 0; i < 30000; ++i) {
    ASSERT_TRUE(video.Write(View(frame, i % 25 == 0)));
    if (i % 1000 != 999) continue;
    // What a reader finds while the chunk is being written (the index file
    // stays empty until its first block).
    const std::uint64_t data_on_disk = ReadBytes(dir / "small.h264_2").size();
    const bool index_written = !ReadBytes(dir / "small.h264_2.index").empty();
    const auto records = index_written ? test::ReadIndex(dir / "small.h264_2.index") : std::vector<test::IndexRecord>{};
    if (data_on_disk < (i + 1) * frame.size()) ++held_back_seen;
    for (std::size_t r = 0; r < records.size(); ++r) {
      ASSERT_EQ(records[r].offset, r * frame.size());
      ASSERT_LE(records[r].offset + frame.size(), data_on_disk) << "record " << r << " after frame " << i;
      ++records_checked;
    }
  }
  EXPECT_GT(held_back_seen, 0u);   // the data goes out in blocks
  EXPECT_GT(records_checked, 0u);  // and the index went out at least once
}

// What a crash of the recorder leaves of an open chunk: its files on the
// medium, read while the writers still hold them. Each lags at most a second
// of media behind what was handed over, and the index covers the frames in
// the data file.
TEST(ChunkWriters, OpenChunkOnTheMediumLagsAtMostASecond) {
  TempDir dir;
  RecordedEvents events;
  const Bytes frame = Payload(2000, 5);   // 25 frames a second, 400 kbit/s
  const Bytes samples = Payload(160, 6);  // 8000 Hz u-law, 20 ms a buffer
  constexpr std::uint64_t kSamplesNs = 20000000;
  VideoFileWriter video({0, "open.h264_1", dir.path()});
  AudioWriter audio({0, "open.mulaw_1", dir.path()});
  events.Attach(video);
  events.Attach(audio);
  for (int second = 1; second <= 10; ++second) {
    SCOPED_TRACE("after " + std::to_string(second) + " s");
    for (int i = 0; i < 25; ++i) ASSERT_TRUE(video.Write(View(frame, i == 0)));
    for (int i = 0; i < 50; ++i)
      ASSERT_TRUE(audio.Write(Buffer(samples.data(), samples.size(), 1, 0, kSamplesNs, 2)));

    const std::uint64_t data_on_disk = ReadBytes(dir / "open.h264_1").size();
    ASSERT_FALSE(ReadBytes(dir / "open.h264_1.index").empty()) << "no index on the medium yet";
    const auto records = test::ReadIndex(dir / "open.h264_1.index");
    EXPECT_GE(records.size() * kFrameNs, (second - 1) * 1000000000ULL);
    if (!records.empty()) {
      EXPECT_EQ(records.back().offset, (records.size() - 1) * frame.size());
      EXPECT_LE(records.back().offset + frame.size(), data_on_disk);
    }
    const std::uint64_t audio_on_disk = ReadBytes(dir / "open.mulaw_1").size();
    EXPECT_GE(audio_on_disk / samples.size() * kSamplesNs, (second - 1) * 1000000000ULL);
  }
}

TEST(AudioWriter, SmallBuffersAreWrittenInBlocks) {
  TempDir dir;
  RecordedEvents events;
  Bytes data;
  {
    AudioWriter writer({0, "long.pcm16_3", dir.path()});
    events.Attach(writer);
    // 300 buffers of 320 bytes: more than one block of 64 KiB.
    for (int i = 0; i < 300; ++i) {
      const Bytes buffer = Payload(320, static_cast<std::uint8_t>(i));
      data.insert(data.end(), buffer.begin(), buffer.end());
      EXPECT_TRUE(writer.Write(View(buffer, 1)));
    }
  }
  EXPECT_EQ(ReadBytes(dir / "long.pcm16_3"), data);
  EXPECT_EQ(events.Of("close").at(0).file.size, data.size());
  EXPECT_EQ(events.Of("close").at(0).file.duration, 300 * kFrameNs);
}

TEST(AudioWriter, FullMediumKeepsTheBuffersThatFittedWhole) {
  TempDir dir;
  RecordedEvents events;
  const Bytes buffer = Payload(160, 7);
  {
    auto writer = std::make_unique<AudioWriter>(CreateParameters{0, "full.alaw_3", dir.path()});
    events.Attach(*writer);
    FileSizeLimit limit(1000);
    for (int i = 0; i < 8; ++i) EXPECT_TRUE(writer->Write(View(buffer, 1)));  // held back until the close
    writer.reset();
  }
  EXPECT_EQ(events.Summary(), (std::vector<std::string>{"create:full.alaw_3", "error", "close:full.alaw_3"}));
  EXPECT_EQ(events.Of("close").at(0).file.size, 960u);
  EXPECT_EQ(events.Of("close").at(0).file.duration, 6 * kFrameNs);
  EXPECT_EQ(ReadBytes(dir / "full.alaw_3").size(), 960u);
}

// A medium whose room the writer's question sees: `room` bytes less what
// the file holds, until the file holds `filled_after` bytes, when another
// program takes all that is left.
class ScriptedMediumWriter : public FilesystemWriter {
 public:
  ScriptedMediumWriter(const std::string& path, std::uint64_t room, std::uint64_t filled_after)
      : FilesystemWriter(UniqueFd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644)), path,
                         Holding::kSmallBuffers, kMediumKeptFreeBytes),
        path_(path),
        room_(room),
        filled_after_(filled_after) {}

  int Asks() const { return asks_; }

 protected:
  std::optional<std::uint64_t> AskMediumRoom() const override {
    ++asks_;
    struct stat file {};
    if (::stat(path_.c_str(), &file) != 0) return std::nullopt;
    const auto in_file = static_cast<std::uint64_t>(file.st_size);
    if (in_file >= filled_after_) return 0;
    return room_ - std::min(room_, in_file);
  }

 private:
  std::string path_;
  std::uint64_t room_;
  std::uint64_t filled_after_;
  mutable int asks_ = 0;
};

// Blocks of 64 KiB go out one by one until the medium refuses one: the
// medium is asked far less than once a block, a write never takes the kept
// bytes by what the writer knows, and a medium that another program fills
// meanwhile is noticed before the writer took half of them.
TEST(FilesystemWriter, AsksTheMediumForItsRoomOnlyNearTheKeptBytes) {
  constexpr std::uint64_t kBlock = 64 * 1024;
  constexpr std::uint64_t kMiB = 1024 * 1024;
  struct Case {
    const char* what;
    std::uint64_t room;
    std::uint64_t filled_after;
    std::uint64_t accepted_bytes_at_least;
    std::uint64_t accepted_bytes_at_most;
  };
  const Case cases[] = {
      {"8 MiB free", 8 * kMiB, UINT64_MAX, 7 * kMiB, 7 * kMiB},
      {"filled by another program after 2 MiB", 1024 * kMiB, 2 * kMiB, 2 * kMiB, 2 * kMiB + kMediumKeptFreeBytes / 2},
  };
  const Bytes block = Payload(kBlock, 9);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    ScriptedMediumWriter writer(dir / "chunk.h264_0", c.room, c.filled_after);
    std::uint64_t accepted = 0;
    int error = 0;
    while (error == 0 && accepted <= c.accepted_bytes_at_most) {
      try {
        writer.Write(View(block, 0));
        accepted += kBlock;
      } catch (const std::system_error& failure) {
        error = failure.code().value();
      }
    }
    EXPECT_EQ(error, ENOSPC);
    EXPECT_GE(accepted, c.accepted_bytes_at_least);
    EXPECT_LE(accepted, c.accepted_bytes_at_most);
    EXPECT_EQ(ReadBytes(dir / "chunk.h264_0").size(), accepted);
    const std::uint64_t blocks = accepted / kBlock + 1;
    EXPECT_LE(static_cast<std::uint64_t>(writer.Asks()) * 4, blocks)
        << writer.Asks() << " asks for " << blocks << " blocks";
  }
}

// A small ext4 medium as mkfs.ext4 makes it by default (5 % of its blocks
// kept for the owner), mounted in the test's own mount namespace (tests run
// as root).
class Ext4Medium {
 public:
  explicit Ext4Medium(int megabytes) {
    static const bool own_namespace = [] {
      EnterOwnMountNamespace();
      return true;
    }();
    (void)own_namespace;
    const std::string image = dir_ / "medium.img";
    const std::string command = "truncate -s " + std::to_string(megabytes) + "M '" + image +
                                "' && mkfs.ext4 -q -F '" + image + "' && mkdir '" + path() + "' && mount -o loop '" +
                                image + "' '" + path() + "'";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("cannot make the medium: " + command);
  }
  ~Ext4Medium() { ::umount(path().c_str()); }
  Ext4Medium(const Ext4Medium&) = delete;
  Ext4Medium& operator=(const Ext4Medium&) = delete;

  std::string path() const { return dir_ / "mount"; }

 private:
  TempDir dir_;
};

// The recorder runs as the super-user: the blocks the medium keeps for its
// owner are its to take. A data file is refused only where it would leave
// less than the medium's last MiB of the blocks free to the super-user
// (f_bfree), the room the slots count as free.
TEST(FilesystemWriter, LeavesTheLastMebibyteOfTheBlocksFreeToTheSuperUser) {
  constexpr std::uint64_t kBlock = 64 * 1024;
  Ext4Medium medium(32);
  struct statvfs empty {};
  ASSERT_EQ(::statvfs(medium.path().c_str(), &empty), 0);
  const std::uint64_t kept_for_owner = (empty.f_bfree - empty.f_bavail) * empty.f_frsize;
  ASSERT_GT(kept_for_owner, kMediumKeptFreeBytes) << "the medium keeps too few blocks for its owner";

  const std::string path = medium.path() + "/chunk.h264_0";
  FilesystemWriter writer(UniqueFd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644)), path,
                          FilesystemWriter::Holding::kSmallBuffers, kMediumKeptFreeBytes);
  const Bytes block = Payload(kBlock, 3);
  int error = 0;
  while (error == 0) {
    try {
      writer.Write(View(block, 0));
    } catch (const std::system_error& failure) {
      error = failure.code().value();
    }
  }
  EXPECT_EQ(error, ENOSPC);
  struct statvfs full {};
  ASSERT_EQ(::statvfs(medium.path().c_str(), &full), 0);
  const std::uint64_t left = static_cast<std::uint64_t>(full.f_bfree) * full.f_frsize;
  // What the file system's own bookkeeping took beside the last block is
  // less than a block.
  EXPECT_GE(left + kBlock, kMediumKeptFreeBytes);
  EXPECT_LT(left, kMediumKeptFreeBytes + kBlock) << "the writer left the blocks kept for the owner untaken";
}

}  // namespace
}  // namespace segmentation
