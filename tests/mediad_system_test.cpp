// The simulated board as scripts/run brings it up (its three media images,
// the logger stand-in, helmd and mediad on a private bus): channel 0 is told
// to record, its chunks are entered on the recording slot, and two closed
// chunks read back through the export library make an AVI file ffprobe
// plays. Then mediad is killed (SIGKILL) again and again while it records:
// after every restart each slot's storage.db passes its integrity check,
// every chunk row names a file, every chunk closed before the kill is still
// listed with its true sizes, and the chunk that was open at the kill keeps
// what reached the medium. A card pulled while it records leaves with its
// open chunk, whichever slot the next chunk was sent to. A channel whose
// start fails (its stream late, config.db busy) records once that ends. Two
// cards that become ready together, at a start and at a restart, never split
// a chunk's streams between them. A card filled by foreign files, the one
// recorded on or every card, finishes the chunk it cut, shows full and
// takes no chunk again.

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/common_function.h"
#include "common/constants.h"
#include "common/dbus/bus_message.h"
#include "common/dbus/dbus_wire.h"
#include "common/export/export.h"
#include "common/paths.h"
#include "common/storage_slots.h"
#include "common/system_exec.h"
#include "common/testing/board_root.h"
#include "common/testing/board_slots.h"
#include "common/testing/config_write_hold.h"
#include "common/testing/medium_fill.h"
#include "common/testing/standin_hold.h"
#include "media/tests/media_pipeline_fixture.h"
#include "media/tests/mediad_process_fixture.h"

namespace vorn {
namespace {

using namespace std::chrono_literals;
using test::SlotState;
using test::WaitUntil;

const std::vector<std::string> kSlotPaths = {"/media/sd1", "/media/sd2", "/media/hdd"};

std::string Bin(const std::string& name) { return std::string(VORN_BINARY_DIR) + "/bin/" + name; }

// A chunk as its slot's storage.db lists it.
struct ListedChunk {
    std::string slot;
    long long id = 0;
    std::string path;  // the record's folder
    std::string video, index, audio;
    long long videoSize = 0, indexSize = 0, audioSize = 0;
};

// The storage.db at `database` for a query that only reads it: opened
// read-only, a slot without one (its medium not mounted) answers nothing
// and is left without one.
std::string ReadOnly(const std::string& database) { return "file:" + database + "?mode=ro"; }

long long FileSize(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? static_cast<long long>(info.st_size) : -1;
}

// The finished chunks of every mounted slot, oldest first per slot.
std::vector<ListedChunk> ClosedChunks() {
    std::vector<ListedChunk> chunks;
    for (const std::string& slot : kSlotPaths) {
        const std::string database = RootPath(slot) + "/storage.db";
        if (!std::filesystem::exists(database)) continue;
        for (const std::vector<std::string>& fields :
             SqlRows(database,
                     "SELECT c.chunk_id, r.record_path, c.chunk_video_file_name, c.chunk_video_index_file_name, "
                     "c.chunk_audio_file_name, c.chunk_video_size, c.chunk_video_index_size, c.chunk_audio_size "
                     "FROM chunk c JOIN record r USING (record_id) WHERE c.chunk_finish=1 ORDER BY c.chunk_id;",
                     8)) {
            ListedChunk chunk;
            chunk.slot = slot;
            chunk.id = std::atoll(fields[0].c_str());
            chunk.path = fields[1];
            chunk.video = fields[2];
            chunk.index = fields[3];
            chunk.audio = fields[4];
            chunk.videoSize = std::atoll(fields[5].c_str());
            chunk.indexSize = std::atoll(fields[6].c_str());
            chunk.audioSize = std::atoll(fields[7].c_str());
            chunks.push_back(chunk);
        }
    }
    return chunks;
}

// The record folder of a chunk, as seen from this machine (the database
// keeps the board's path, which on the simulated board is under the root).
std::string Folder(const std::string& record_path) {
    return record_path.rfind(VornRoot(), 0) == 0 ? record_path : RootPath(record_path);
}

std::string Folder(const ListedChunk& chunk) { return Folder(chunk.path); }

// A chunk with its video, its index and its audio. On a loaded machine the
// video encoder can start more than a chunk's length after the audio: the
// first audio file is then created and closed before the first video file
// is announced, and each becomes a chunk of its own stream.
bool HoldsBothStreams(const ListedChunk& chunk) {
    return !chunk.video.empty() && !chunk.index.empty() && !chunk.audio.empty();
}

std::vector<ListedChunk> WithBothStreams(std::vector<ListedChunk> chunks) {
    std::erase_if(chunks, [](const ListedChunk& chunk) { return !HoldsBothStreams(chunk); });
    return chunks;
}

// Runs the board's media-slot tool (platform/devices); its output.
std::string MediaSlot(const std::string& arguments) {
    return SystemExec(
        "'" + std::string(VORN_SOURCE_DIR) + "/platform/devices/media-slot' '" + VornRoot() + "' " + arguments, {0});
}

class MediadSystem : public ::testing::Test {
protected:
    void SetUp() override {
        LayOutBoardWithMedia();
        if (HasFatalFailure()) return;
        // Channel 0 records video and audio in short chunks once told to;
        // channel 1 stays off.
        test::EnableFactoryChannels();
        test::SetRows(kRecordChannelList, "record_channel_enable=0", "record_channel_id=1");
        test::SetRows(kRecordChannelList, "max_duration=3, record_enable=0", "record_channel_id=0");
        PrepareDaemonEnvironment();
        logger_ = std::make_unique<Child>(std::vector<std::string>{Bin("vorn-syslogd")});
        ASSERT_TRUE(WaitUntil([] { return std::filesystem::exists(RootPath("/dev/log")); }));
        helmd_ = std::make_unique<Child>(std::vector<std::string>{Bin("helmd")});
        // Its start repairs config.db in a transaction of its own: the rows
        // each test sets from here on come after it.
        ASSERT_TRUE(WaitInitialized(client_, *helmd_, kHelmdBusName, 60s)) << "helmd did not start";
    }
    void TearDown() override {
        mediad_.reset();
        helmd_.reset();
        logger_.reset();
        EXPECT_TRUE(ReleaseBoardMedia()) << "the board's media are still held";
    }
    void StartMediad() {
        mediad_ = std::make_unique<Mediad>();
        ASSERT_TRUE(mediad_->WaitReady(client_));
    }
    void Emit(const std::string& member, const MapVariant& body) {
        BusConnection connection;
        connection.Connect();
        BusMessage signal;
        ASSERT_TRUE(signal.NewSignal(kObjectPath, kSignalInterface, member));
        AppendVariant(Variant(body), signal);
        ASSERT_EQ(connection.SendSignal(signal), 0);
    }
    // The disk's presence settles for a minute; the operator's mount brings
    // it in at once, and with every slot looked at one is chosen.
    void MountDisk() { Emit(kStorageMountMember, {{kStorageSlotId, 2LL}}); }
    // What the board shows when chunks do not come.
    static std::string Diagnosis() {
        const std::string logs = RootPath("/var/log/sqlite3/logs.db");
        std::string text = Sql(logs, "SELECT * FROM system_log;") + "\n";
        text += "error_log:\n" + Sql(logs, "SELECT * FROM error_log;") + "\n";
        for (const std::string& slot : kSlotPaths) {
            text += slot + ": " + Sql(ReadOnly(RootPath(slot) + "/storage.db"),
                                      "SELECT count(*), sum(chunk_finish) FROM chunk;") + "\n";
            text += SystemExec("ls -la '" + RootPath(slot) + "' 2>&1 || true", {0});
        }
        return text;
    }

    BusClient client_;
    std::unique_ptr<Child> logger_;
    std::unique_ptr<Child> helmd_;
    std::unique_ptr<Mediad> mediad_;
};

TEST_F(MediadSystem, RecordsChannelZeroAndItsChunksExportToAnAvi) {
    StartMediad();
    MountDisk();
    test::SetRows(kRecordChannelList, "record_enable=1", "record_channel_id=0");
    Emit(kUpdateChannelMember, {{kRecordChannelId, 0LL}});
    ASSERT_TRUE(WaitUntil([] { return WithBothStreams(ClosedChunks()).size() >= 2; }, 120s)) << Diagnosis();
    const std::vector<ListedChunk> closed = ClosedChunks();
    const std::vector<ListedChunk> chunks = WithBothStreams(closed);
    std::cout << chunks.size() << " closed chunks with both streams on " << chunks.front().slot << ", "
              << closed.size() - chunks.size() << " with one" << std::endl;

    Export::VideoSource video(0, 25, 720, 576);
    Export::AudioSource audio(Export::kCodecPcm16, 22050, 1);
    for (std::size_t i = 0; i < 2; ++i) {
        const ListedChunk& chunk = chunks[i];
        EXPECT_EQ(FileSize(Folder(chunk) + "/" + chunk.video), chunk.videoSize) << chunk.video;
        EXPECT_EQ(FileSize(Folder(chunk) + "/" + chunk.audio), chunk.audioSize) << chunk.audio;
        video.AddFragment(Folder(chunk) + "/" + chunk.video, Folder(chunk) + "/" + chunk.index);
        audio.AddFragment(Folder(chunk) + "/" + chunk.audio);
    }
    Export::AviStream avi(&audio, &video, 0, 1e9, 0);
    ASSERT_GE(avi.GetSegmentCount(), 1);
    const std::string file = RootPath("/tmp/export.avi");
    {
        std::ofstream out(file, std::ios::binary);
        Export::ByteBuffer bytes;
        avi.GetSegment(0).Write(bytes);
        out.write(reinterpret_cast<const char*>(bytes.Data()), static_cast<std::streamsize>(bytes.Size()));
    }
    const std::string probe = SystemExec("ffprobe -v error -show_entries stream=codec_name -of csv=p=0 '" + file + "'", {0});
    EXPECT_NE(probe.find("h264"), std::string::npos) << probe;
    EXPECT_NE(probe.find("pcm_s16le"), std::string::npos) << probe;
}

// Rounds of the kill loop: VORN_KILL_ROUNDS, 5 unless set (the long run
// is VORN_KILL_ROUNDS=50).
int KillRounds() {
    const char* rounds = std::getenv("VORN_KILL_ROUNDS");
    return rounds != nullptr ? std::max(1, std::atoi(rounds)) : 5;
}

// What the kill loop found, for its summary line.
struct KillLoopFigures {
    int kills = 0;
    int integrityChecks = 0;
    int integrityFailures = 0;
    long long listingsChecked = 0;
    long long lost = 0;
    long long wrongSizes = 0;
    long long namelessRows = 0;
};

// A file a chunk names has the size the chunk lists; a file it does not
// name (a stream without a file in this chunk) is no file, and its size is 0.
bool ListedSize(const ListedChunk& chunk, const std::string& name, long long size) {
    return name.empty() ? size == 0 : FileSize(Folder(chunk) + "/" + name) == size;
}

// Chunk rows on the board that name no file at all (an empty name counts as
// none), each as the tool prints it. `when` says in the failure which side
// of the restart saw them.
void CheckEveryChunkNamesAFile(const std::string& when, KillLoopFigures& figures) {
    for (const std::string& slot : kSlotPaths) {
        const std::string database = RootPath(slot) + "/storage.db";
        if (!std::filesystem::exists(database)) continue;
        const std::string nameless =
            Sql(database,
                "SELECT * FROM chunk WHERE ifnull(chunk_video_file_name,'')='' AND "
                "ifnull(chunk_video_index_file_name,'')='' AND ifnull(chunk_audio_file_name,'')='';");
        if (nameless.empty()) continue;
        figures.namelessRows += std::count(nameless.begin(), nameless.end(), '\n') + 1;
        ADD_FAILURE() << when << ", chunk rows without a file name on " << slot << ":\n"
                      << nameless << "\n"
                      << Sql(database, "SELECT * FROM chunk ORDER BY chunk_id DESC LIMIT 5;");
    }
}

using ChunkKey = std::pair<std::string, long long>;  // slot, chunk_id

// Every storage.db on the board passes SQLite's integrity check.
void CheckIntegrity(KillLoopFigures& figures) {
    for (const std::string& slot : kSlotPaths) {
        const std::string database = RootPath(slot) + "/storage.db";
        if (!std::filesystem::exists(database)) continue;
        const std::string result = Sql(database, "PRAGMA integrity_check;");
        ++figures.integrityChecks;
        if (result != "ok") ++figures.integrityFailures;
        EXPECT_EQ(result, "ok") << slot;
    }
}

// Every chunk of `closed` is still listed as closed, with the sizes it had,
// and its files still have those sizes.
void CheckStillListed(const std::map<ChunkKey, ListedChunk>& closed, KillLoopFigures& figures) {
    std::map<ChunkKey, ListedChunk> listed;
    for (const ListedChunk& chunk : ClosedChunks()) listed[{chunk.slot, chunk.id}] = chunk;
    for (const auto& [key, chunk] : closed) {
        ++figures.listingsChecked;
        const auto found = listed.find(key);
        if (found == listed.end()) {
            ++figures.lost;
            ADD_FAILURE() << "chunk " << chunk.id << " on " << chunk.slot << " lost";
            continue;
        }
        const ListedChunk& now = found->second;
        const bool same = now.videoSize == chunk.videoSize && now.indexSize == chunk.indexSize &&
                          now.audioSize == chunk.audioSize && ListedSize(chunk, chunk.video, chunk.videoSize) &&
                          ListedSize(chunk, chunk.index, chunk.indexSize) &&
                          ListedSize(chunk, chunk.audio, chunk.audioSize);
        if (!same) ++figures.wrongSizes;
        EXPECT_TRUE(same) << "chunk " << chunk.id << " on " << chunk.slot << ": listed " << now.videoSize << "/"
                          << now.indexSize << "/" << now.audioSize << ", was " << chunk.videoSize << "/"
                          << chunk.indexSize << "/" << chunk.audioSize << ", files "
                          << FileSize(Folder(chunk) + "/" + chunk.video) << "/"
                          << FileSize(Folder(chunk) + "/" + chunk.index) << "/"
                          << FileSize(Folder(chunk) + "/" + chunk.audio);
    }
}

// Chunks that hold the files of one stream only (see HoldsBothStreams).
long long OneStreamChunks(const std::map<ChunkKey, ListedChunk>& chunks) {
    return std::count_if(chunks.begin(), chunks.end(),
                         [](const auto& entry) { return entry.second.video.empty() != entry.second.audio.empty(); });
}

TEST_F(MediadSystem, KilledWhileRecordingKeepsEveryClosedChunk) {
    test::SetRows(kRecordChannelList, "record_enable=1", "record_channel_id=0");
    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> pause(0, 4000);
    const int rounds = KillRounds();
    const auto started = std::chrono::steady_clock::now();
    KillLoopFigures figures;
    // Every chunk seen closed before one of the kills.
    std::map<ChunkKey, ListedChunk> closedBeforeAKill;
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        StartMediad();
        MountDisk();
        const std::size_t before = ClosedChunks().size();
        ASSERT_TRUE(WaitUntil([&] { return ClosedChunks().size() > before; }, 120s))
            << "recording resumed: " << Diagnosis();
        // Restarted and recording again: nothing closed earlier went away.
        CheckEveryChunkNamesAFile("after restart " + std::to_string(figures.kills), figures);
        CheckStillListed(closedBeforeAKill, figures);

        std::this_thread::sleep_for(std::chrono::milliseconds(pause(random)));
        for (const ListedChunk& chunk : ClosedChunks()) closedBeforeAKill[{chunk.slot, chunk.id}] = chunk;
        mediad_->Process().Signal(SIGKILL);
        mediad_->Finish();
        mediad_.reset();
        ++figures.kills;

        CheckIntegrity(figures);
        CheckEveryChunkNamesAFile("after kill " + std::to_string(figures.kills), figures);
        CheckStillListed(closedBeforeAKill, figures);
        if (HasFatalFailure()) break;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::cout << "kill loop: " << figures.kills << " kills of a recording mediad in " << static_cast<int>(seconds)
              << " s; " << figures.integrityChecks << " integrity checks, " << figures.integrityFailures << " failed; "
              << closedBeforeAKill.size() << " chunks closed before a kill, " << figures.listingsChecked
              << " listings checked, " << figures.lost << " lost, " << figures.wrongSizes << " with other sizes; "
              << figures.namelessRows << " chunk rows without a file name, " << OneStreamChunks(closedBeforeAKill)
              << " closed chunks with one stream" << std::endl;
    RecordProperty("kills", figures.kills);
    RecordProperty("chunks", static_cast<int>(closedBeforeAKill.size()));
    RecordProperty("listings_checked", static_cast<int>(figures.listingsChecked));
}

// The chunk being written: the newest unfinished one on any slot.
struct OpenChunk {
    std::string slot;
    long long id = 0;
    long long start = 0;  // chunk_start_time, seconds since the epoch
};

std::optional<OpenChunk> NewestOpenChunk() {
    std::optional<OpenChunk> newest;
    for (const std::string& slot : kSlotPaths) {
        const std::string database = RootPath(slot) + "/storage.db";
        if (!std::filesystem::exists(database)) continue;
        for (const auto& fields : SqlRows(database,
                                          "SELECT chunk_id, chunk_start_time FROM chunk WHERE (chunk_finish IS NULL "
                                          "OR chunk_finish=0) AND chunk_video_file_name IS NOT NULL AND "
                                          "chunk_audio_file_name IS NOT NULL ORDER BY chunk_id DESC LIMIT 1;",
                                          2)) {
            const long long start = std::atoll(fields[1].c_str());
            if (!newest || start > newest->start) newest = OpenChunk{slot, std::atoll(fields[0].c_str()), start};
        }
    }
    return newest;
}

// A decoder's view of a video chunk: the errors ffprobe reports while it
// decodes the chunk (the first few hundred characters), then the number of
// frames it decoded.
std::string DecodeReport(const std::string& path) {
    std::string report = SystemExec("ffprobe -v error -f h264 -count_frames -select_streams v:0 -show_entries "
                                    "stream=nb_read_frames -of csv=p=0 '" + path + "' 2>&1",
                                    {0});
    while (!report.empty() && std::isspace(static_cast<unsigned char>(report.back()))) report.pop_back();
    constexpr std::size_t kShown = 300;
    if (report.size() > 2 * kShown) report = report.substr(0, kShown) + " ... " + report.substr(report.size() - kShown);
    return report;
}

// Sets an environment variable for the daemons this test starts.
struct ScopedEnvironment {
    ScopedEnvironment(const char* name, const char* value) : name_(name) { setenv(name, value, 1); }
    ~ScopedEnvironment() { unsetenv(name_); }
    const char* name_;
};

// mediad killed 15 to 20 s into a chunk of a minute: after the restart the
// chunk is listed with at least 80 % of the seconds it had recorded, video
// and audio, and its video decodes from its first frame. The encoder sends
// its parameter sets once, in a header buffer, as the board's may.
TEST_F(MediadSystem, KilledInsideAChunkKeepsWhatReachedTheMedium) {
    const ScopedEnvironment headers("VORN_MCFWVENC_HEADERS", "buffers");
    test::SetRows(kRecordChannelList, "max_duration=60, record_enable=1", "record_channel_id=0");
    StartMediad();
    MountDisk();
    std::optional<OpenChunk> chunk;
    ASSERT_TRUE(WaitUntil([&] { return (chunk = NewestOpenChunk()).has_value(); }, 120s)) << Diagnosis();
    std::mt19937 random(std::random_device{}());
    const long long kill_at = chunk->start + std::uniform_int_distribution<int>(15, 20)(random);
    ASSERT_TRUE(WaitUntil([&] { return std::time(nullptr) >= kill_at; }, 60s));
    ASSERT_EQ(NewestOpenChunk()->id, chunk->id) << "the chunk closed before the kill";
    const long long recorded = std::time(nullptr) - chunk->start;
    mediad_->Process().Signal(SIGKILL);
    mediad_->Finish();
    mediad_.reset();

    StartMediad();
    MountDisk();
    const std::string database = RootPath(chunk->slot) + "/storage.db";
    std::vector<std::vector<std::string>> rows;
    ASSERT_TRUE(WaitUntil(
        [&] {
            rows = SqlRows(ReadOnly(database),
                           "SELECT c.chunk_finish, c.chunk_duration, r.record_path, c.chunk_video_file_name, "
                           "c.chunk_video_index_file_name, c.chunk_audio_size FROM chunk c JOIN record r "
                           "USING (record_id) WHERE c.chunk_id=" + std::to_string(chunk->id) + ";",
                           6);
            return !rows.empty() && rows[0][0] == "1";
        },
        90s))
        << "chunk " << chunk->id << " on " << chunk->slot << " restored: " << Diagnosis();
    const long long duration = std::atoll(rows[0][1].c_str());
    std::cout << "killed " << recorded << " s into chunk " << chunk->id << "; restored with " << duration << " s"
              << std::endl;
    EXPECT_GE(duration * 10, recorded * 8) << "restored " << duration << " s of " << recorded;
    EXPECT_GT(std::atoll(rows[0][5].c_str()), 0) << "the audio was kept";

    const std::string folder = Folder(rows[0][2]);
    const std::string video = folder + "/" + rows[0][3];
    ASSERT_TRUE(std::filesystem::exists(video)) << video;
    const long long frames = (FileSize(folder + "/" + rows[0][4]) - 1) / 5;
    EXPECT_EQ(DecodeReport(video), std::to_string(frames)) << video;
}

// Chunk rows on any slot whose chunk started at or after `since` (seconds
// since the epoch).
long long ChunksStartedSince(long long since) {
    long long count = 0;
    for (const std::string& slot : kSlotPaths) {
        const std::string database = RootPath(slot) + "/storage.db";
        if (!std::filesystem::exists(database)) continue;
        count += std::atoll(
            Sql(database, "SELECT count(*) FROM chunk WHERE chunk_start_time >= " + std::to_string(since) + ";").c_str());
    }
    return count;
}

// The newest chunk row of each slot (0 when it has none).
std::map<std::string, long long> NewestChunkIds() {
    std::map<std::string, long long> newest;
    for (const std::string& slot : kSlotPaths) {
        const std::string database = RootPath(slot) + "/storage.db";
        newest[slot] = std::filesystem::exists(database)
                           ? std::atoll(Sql(database, "SELECT ifnull(max(chunk_id), 0) FROM chunk;").c_str())
                           : 0;
    }
    return newest;
}

// The slot of the chunk that started first among those newer than `before`;
// empty while there is none.
std::string SlotOfFirstChunkAfter(const std::map<std::string, long long>& before) {
    std::string first;
    long long firstStart = 0;
    for (const std::string& slot : kSlotPaths) {
        const std::string database = RootPath(slot) + "/storage.db";
        if (!std::filesystem::exists(database)) continue;
        const std::string start = Sql(database, "SELECT min(chunk_start_time) FROM chunk WHERE chunk_id > " +
                                                    std::to_string(before.at(slot)) + ";");
        if (start.empty()) continue;
        if (first.empty() || std::atoll(start.c_str()) < firstStart) {
            first = slot;
            firstStart = std::atoll(start.c_str());
        }
    }
    return first;
}

// A restarted mediad records on the first slot that is ready (a card,
// seconds after the start) and does not wait for the disk, which settles for
// a minute and whose check is then held in hdparm until the test ends: the
// first new chunk is on a card, and once it is there the disk's slot is
// still unknown, however slow the machine. How long it took is shown, not
// judged: that is the machine's speed.
TEST_F(MediadSystem, RestartedRecordsOnTheFirstReadySlotBeforeTheDiskSettles) {
    test::SetRows(kRecordChannelList, "record_enable=1", "record_channel_id=0");
    StartMediad();
    MountDisk();
    ASSERT_TRUE(WaitUntil([] { return !ClosedChunks().empty(); }, 120s)) << Diagnosis();
    mediad_->Process().Signal(SIGKILL);
    mediad_->Finish();
    mediad_.reset();

    const std::map<std::string, long long> before = NewestChunkIds();
    const test::StandinHold diskCheck("hdparm");
    const auto started = std::chrono::steady_clock::now();
    mediad_ = std::make_unique<Mediad>();
    std::string slot;
    int disk = STORAGE_STATE_UNKNOWN;
    ASSERT_TRUE(WaitUntil(
        [&] {
            slot = SlotOfFirstChunkAfter(before);
            if (slot.empty()) return false;
            // Read after the chunk was seen: the disk's state at that moment
            // or later.
            disk = SlotState(STORAGE_SLOT_HDD);
            return true;
        },
        90s))
        << Diagnosis();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::cout << "recording again " << seconds << " s after the restart, on " << slot << std::endl;
    RecordProperty("seconds_to_record", std::to_string(seconds));
    EXPECT_NE(slot, "/media/hdd") << "the first chunk after the restart is on the disk: " << Diagnosis();
    EXPECT_EQ(disk, STORAGE_STATE_UNKNOWN) << "the recording waited for the disk: " << Diagnosis();
    ASSERT_TRUE(mediad_->WaitReady(client_));
}

// Lines of a table of the log ("error_log", "system_log") whose details
// contain `text`.
long long LogLines(const std::string& table, const std::string& text) {
    return std::atoll(Sql(RootPath("/var/log/sqlite3/logs.db"),
                          "SELECT count(*) FROM " + table + " WHERE details LIKE '%" + text + "%';")
                          .c_str());
}

bool ACardIsReady() {
    return SlotState(STORAGE_SLOT_SD1) == STORAGE_STATE_READY || SlotState(STORAGE_SLOT_SD2) == STORAGE_STATE_READY;
}

bool AChunkWithBothStreamsClosed() { return !WithBothStreams(ClosedChunks()).empty(); }

// The capture stand-in of the daemons started meanwhile holds its frames
// while the hold lasts, as a starved capture process would.
class CaptureHold {
public:
    void Release() { hold_.Release(); }

private:
    test::StandinHold hold_{"mcfwcapture"};
    const ScopedEnvironment environment_{"MCFW_STANDIN_HOLD", hold_.Path().c_str()};
};

// The capture held past the channel's wait for its stream: the channel's
// start fails while the cards become ready. Once the hold ends the channel
// is built again and records, on a slot chosen while it was down.
TEST_F(MediadSystem, AChannelWhoseStreamStartedTooLateRecordsOnceTheHoldEnds) {
    CaptureHold capture;
    test::SetRows(kRecordChannelList, "record_enable=1", "record_channel_id=0");
    mediad_ = std::make_unique<Mediad>();
    ASSERT_TRUE(WaitUntil([] { return LogLines("error_log", "start channel") > 0; }, 90s)) << Diagnosis();
    ASSERT_TRUE(WaitUntil(ACardIsReady, 90s)) << Diagnosis();
    ASSERT_TRUE(mediad_->WaitReady(client_));
    capture.Release();
    EXPECT_TRUE(WaitUntil(AChunkWithBothStreamsClosed, 120s)) << Diagnosis();
}

// config.db kept busy by another writer past the limit of the write that
// notes the start of recording: once it is free, the channel records. The
// stream is held until the database is busy, so that the channel's start
// comes after, and the daemon's own start before.
TEST_F(MediadSystem, AChannelWhoseRecordStartFoundTheConfigurationBusyRecordsOnceItIsFree) {
    CaptureHold capture;
    test::SetRows(kRecordChannelList, "record_enable=1", "record_channel_id=0");
    mediad_ = std::make_unique<Mediad>();
    ASSERT_TRUE(WaitUntil([] { return LogLines("system_log", "mediad, ver") > 0; }, 90s)) << Diagnosis();
    test::ConfigWriteHold busy;
    capture.Release();
    // Ready once its channels were started, their writes refused.
    ASSERT_TRUE(mediad_->WaitReady(client_));
    busy.Release();
    EXPECT_TRUE(WaitUntil(AChunkWithBothStreamsClosed, 120s)) << Diagnosis();
}

// The disk kept just over its reserve, so that the chunk being written fills
// it: a stop right after that chunk closes, while the space refresh it asked
// for still runs, ends in order (status 0, no sanitizer finding).
TEST_F(MediadSystem, StopsInOrderRightAfterAChunkClosesOnAFullDisk) {
    test::SetRows(kRecordChannelList, "record_enable=1", "record_channel_id=0");
    StartMediad();
    MountDisk();
    const std::string disk = RootPath("/media/hdd");
    ASSERT_TRUE(WaitUntil([&] { return ChunksStartedSince(0) > 0 && std::filesystem::exists(disk + "/storage.db"); }, 120s))
        << Diagnosis();
    struct statvfs info {};
    ASSERT_EQ(statvfs(disk.c_str(), &info), 0);
    constexpr unsigned long long kMinimumReserve = 2025066528;  // the board's, with the shipped catalogs
    const unsigned long long reserve = std::max<unsigned long long>(info.f_blocks / 10 * info.f_frsize, kMinimumReserve);
    const unsigned long long free = info.f_bfree * info.f_frsize;
    ASSERT_GT(free, reserve + (1 << 20));
    SystemExec("fallocate -l " + std::to_string(free - reserve - (64 << 10)) + " '" + disk + "/filler'", {0});

    const std::size_t closed = ClosedChunks().size();
    ASSERT_TRUE(WaitUntil([&] { return ClosedChunks().size() > closed; }, 60s)) << Diagnosis();
    mediad_->Process().Signal(SIGTERM);
    const Outcome outcome = mediad_->Process().Finish();
    mediad_.reset();
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.err.find("Sanitizer"), std::string::npos) << outcome.err;
}

// Chunks the starts so far repaired (OK_RESTORE_CHUNK): those a stop left open.
long long RestoredChunks() {
    return std::atoll(Sql(RootPath("/var/log/sqlite3/logs.db"),
                          "SELECT count(*) FROM system_log WHERE code=" + std::to_string(OK_RESTORE_CHUNK) + ";")
                          .c_str());
}

// config.db held by another program, exclusively and then for writes, while
// mediad records a long chunk and is told to stop (SIGTERM, as the
// supervisor's stop sends): it ends within the supervisor's 30 s before its
// SIGKILL, with status 0, and the chunk open at the stop was closed, so that
// the next start has nothing to repair.
TEST_F(MediadSystem, AStopWhileTheConfigurationIsHeldEndsInTimeWithNothingToRepair) {
    test::SetRows(kRecordChannelList, "max_duration=600, record_enable=1", "record_channel_id=0");
    StartMediad();
    MountDisk();
    for (const test::ConfigHold hold : {test::ConfigHold::kReadsAndWrites, test::ConfigHold::kWrites}) {
        SCOPED_TRACE(hold == test::ConfigHold::kWrites ? "held for writes" : "held exclusively");
        ASSERT_TRUE(WaitUntil([] { return NewestOpenChunk().has_value(); }, 120s)) << Diagnosis();
        {
            test::ConfigWriteHold busy(hold);
            mediad_->Process().Signal(SIGTERM);
            EXPECT_TRUE(mediad_->Process().Ends()) << "not stopped before the supervisor's kill";
        }
        const Outcome outcome = mediad_->Process().Finish();
        mediad_.reset();
        EXPECT_EQ(outcome.status, 0);
        EXPECT_EQ(outcome.err.find("Sanitizer"), std::string::npos) << outcome.err;

        const long long repaired = RestoredChunks();
        const long long diskChecks = LogLines("system_log", "from 11 to 2 on slot HDD");
        StartMediad();
        MountDisk();
        // The disk's check, its database's repair among it, has ended.
        ASSERT_TRUE(WaitUntil([&] { return LogLines("system_log", "from 11 to 2 on slot HDD") > diskChecks; }, 120s))
            << Diagnosis();
        EXPECT_EQ(RestoredChunks(), repaired) << "the stop left a chunk to repair: " << Diagnosis();
    }
}

// A command of the API through helmd, in a session of the admin.
Variant CallAsAdmin(BusClient& client, MapVariant command) {
    const std::string session = Md5Hex("session of admin");
    Sql(kUsersDatabasePath, "UPDATE users SET session='" + session + "' WHERE user_login='admin';");
    command[kSession] = session;
    command["ip"] = "127.0.0.1";
    return client.Call(kHelmdBusName, kCommand, command, 65000);
}

// The media laid out by the board's script hold a storage.db made from the
// schema alone; mediad fills in the catalogs it writes into a database of
// its own, and the export of a recorded chunk is described.
TEST_F(MediadSystem, ASlotDatabaseFromTheSchemaAloneGetsItsCatalogsAndExports) {
    const std::string database = RootPath("/media/hdd/storage.db");
    StartMediad();
    MountDisk();
    test::SetRows(kRecordChannelList, "record_enable=1", "record_channel_id=0");
    Emit(kUpdateChannelMember, {{kRecordChannelId, 0LL}});
    // Recording may begin on a card while the disk still settles, then
    // moves to the disk: the disk's first closed chunk is the one looked at.
    const auto firstOnTheDisk = [] {
        for (const ListedChunk& closed : ClosedChunks()) {
            if (closed.slot == "/media/hdd") return std::optional<ListedChunk>(closed);
        }
        return std::optional<ListedChunk>();
    };
    ASSERT_TRUE(WaitUntil([&] { return firstOnTheDisk().has_value(); }, 240s)) << Diagnosis();
    const ListedChunk chunk = *firstOnTheDisk();
    for (const char* table : {"audio_source", "video_source", "video_format"}) {
        EXPECT_NE(Sql(database, std::string("SELECT count(*) FROM ") + table + ";"), "0") << table;
    }

    const Variant reply = CallAsAdmin(client_, {{kAct, "get_chunk"},
                                                {kStorageSlotId, "2"},
                                                {kChunkId, std::to_string(chunk.id)},
                                                {kExportType, kAviType},
                                                {kDeviceExportPattern, "{date}_{time}_{channel}"}});
    EXPECT_EQ(ReturnCode(reply), 0x30000 + OK_API_GET_CHUNK) << VariantToText(reply);
    EXPECT_TRUE(HasField(kVideoWidth, reply)) << VariantToText(reply);
}

// A card pulled out while a chunk is open on it. The cards settle alike
// after the start, and the recording begins on whichever is ready first.
// `diskChosenNext`: the disk came in after the chunk began, so the next
// chunk already goes there; otherwise there is no disk, and the next chunk
// goes on the other card.
struct CardPull {
    const char* name;
    bool diskChosenNext;
};

void PrintTo(const CardPull& pull, std::ostream* out) { *out << pull.name; }

class MediadCardPull : public MediadSystem, public ::testing::WithParamInterface<CardPull> {
protected:
    // The hot-plug handler's signal: the slot host's sysfs path.
    static void EmitPresence(const std::string& member, const std::string& host) {
        BusConnection connection;
        connection.Connect();
        BusMessage signal;
        ASSERT_TRUE(signal.NewSignal(kObjectPath, kSignalInterface, member));
        ASSERT_TRUE(signal.AppendString(RootPath(host)));
        ASSERT_EQ(connection.SendSignal(signal), 0);
    }
    // Files the process holds open on the file system of device `device`.
    static std::vector<std::string> FilesOn(pid_t pid, dev_t device) {
        std::vector<std::string> files;
        const std::string directory = "/proc/" + std::to_string(pid) + "/fd";
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator(directory, error)) {
            struct stat info {};
            if (::stat(entry.path().c_str(), &info) == 0 && info.st_dev == device) {
                files.push_back(std::filesystem::read_symlink(entry.path(), error).string());
            }
        }
        return files;
    }
};

// Whether a card holds an open chunk with video: its slot and that chunk's id.
// Two cards often become ready in the same second, and either may win.
bool CardRecordingVideo(int& slot, std::string& chunk) {
    for (const int card : {STORAGE_SLOT_SD1, STORAGE_SLOT_SD2}) {
        chunk = Sql(ReadOnly(RootPath(kSlotPaths[card]) + "/storage.db"),
                    "SELECT chunk_id FROM chunk WHERE ifnull(chunk_finish,0)=0 AND "
                    "chunk_video_file_name IS NOT NULL ORDER BY chunk_id DESC LIMIT 1;");
        if (!chunk.empty()) {
            slot = card;
            return true;
        }
    }
    return false;
}

TEST_P(MediadCardPull, APulledCardEndsItsOpenChunkAtOnceAndRecordingGoesOnElsewhere) {
    const CardPull& pull = GetParam();
    // Chunks of ten minutes: the open one can only end early by the pull.
    test::SetRows(kRecordChannelList, "max_duration=600, record_enable=1", "record_channel_id=0");
    if (!pull.diskChosenNext) MediaSlot("remove hdd");
    StartMediad();
    int pulled = STORAGE_SLOT_NONE;
    std::string chunk;
    ASSERT_TRUE(WaitUntil([&] { return CardRecordingVideo(pulled, chunk); }, 120s)) << Diagnosis();
    const std::string name = pulled == STORAGE_SLOT_SD1 ? "sd1" : "sd2";
    const std::string card = RootPath(kSlotPaths[pulled]);
    const std::string nextSlot = pull.diskChosenNext ? "/media/hdd" : kSlotPaths[STORAGE_SLOT_SD2 - pulled];
    std::cout << "recording on " << name << ", going on on " << nextSlot << " after the pull" << std::endl;
    if (pull.diskChosenNext) {
        MountDisk();
        ASSERT_TRUE(WaitUntil(
            [] {
                const int disk = SlotState(STORAGE_SLOT_HDD);
                return disk == STORAGE_STATE_READY || disk == STORAGE_STATE_RECORDING;
            },
            60s))
            << Diagnosis();
    }
    struct stat cardFileSystem {};
    ASSERT_EQ(::stat(card.c_str(), &cardFileSystem), 0);
    const long long pulledAt = std::time(nullptr);

    MediaSlot("remove " + name);
    EmitPresence(kStorageRemoveMember, pulled == STORAGE_SLOT_SD1
                                           ? "/sys/devices/platform/ocp/ocp:l4ls@48000000/48060000.mmc/mmc_host/mmc0"
                                           : "/sys/devices/platform/ocp/ocp:l4ls@48000000/481d8000.mmc/mmc_host/mmc1");
    // The removal is known once the slot is out of service.
    ASSERT_TRUE(WaitUntil([&] { return SlotState(pulled) == STORAGE_STATE_EMPTY; }, 150s)) << Diagnosis();
    const pid_t pid = mediad_->Process().Pid();
    std::vector<std::string> held;
    EXPECT_TRUE(
        WaitUntil([&] { return (held = FilesOn(pid, cardFileSystem.st_dev)).empty() && !test::Mounted(card); }, 20s))
        << "mediad still holds " << held.size() << " files on the card (" << (held.empty() ? "" : held.front())
        << "), mounted: " << test::Mounted(card);
    const std::string copy = RootPath("/tmp/pulled-card.db");
    SystemExec("debugfs -R 'dump /storage.db " + copy + "' '" + VornRoot() + "/var/lib/standin/media/" + name +
                   ".img' 2>/dev/null",
               {0});
    EXPECT_EQ(Sql(ReadOnly(copy), "SELECT chunk_finish FROM chunk WHERE chunk_id=" + chunk + ";"), "1")
        << "the open chunk " << chunk << " is finished on the card";
    const std::string next = RootPath(nextSlot) + "/storage.db";
    EXPECT_TRUE(WaitUntil(
        [&] {
            return std::atoll(Sql(ReadOnly(next), "SELECT count(*) FROM chunk WHERE chunk_video_file_name IS NOT "
                                                  "NULL AND chunk_start_time >= " + std::to_string(pulledAt) + ";")
                                  .c_str()) > 0;
        },
        30s))
        << "recording goes on on " << nextSlot << ": " << Diagnosis();
    const std::string log = Sql(RootPath("/var/log/sqlite3/logs.db"), "SELECT * FROM system_log;");
    EXPECT_EQ(log.find("target is busy"), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(Slots, MediadCardPull,
                         ::testing::Values(CardPull{"NextChunkOnTheCard", false}, CardPull{"NextChunkOnTheDisk", true}),
                         [](const ::testing::TestParamInfo<CardPull>& param) { return std::string(param.param.name); });

// Holds the card's check: its lock attribute answers no read meanwhile.
test::StandinHold::File CardCheckHold(const std::string& slot) {
    std::string state = MediaSlot("state " + slot);
    while (!state.empty() && std::isspace(static_cast<unsigned char>(state.back()))) state.pop_back();
    return {state + "/hold"};
}

// The debug lines of mediad's recorder and encoder stand-in, in the order
// they were written: what each saw, and when against the other.
class ElementLog {
public:
    static constexpr std::size_t kNone = std::string::npos;

    ElementLog()
        : path_(RootPath("/var/log/element-debug.log")),
          file_("GST_DEBUG_FILE", path_.c_str()),
          levels_("GST_DEBUG", "segmentation:5,mcfwvenc:5"),
          plain_("GST_DEBUG_NO_COLOR", "1") {}

    // The number of the first line from `from` on that holds every one of
    // `words`; kNone when there is none yet.
    std::size_t Find(const std::vector<std::string>& words, std::size_t from = 0) const {
        const std::vector<std::string> lines = Lines();
        for (std::size_t i = from; i < lines.size(); ++i) {
            if (HoldsAll(lines[i], words)) return i;
        }
        return kNone;
    }
    long long Count(const std::vector<std::string>& words) const {
        const std::vector<std::string> lines = Lines();
        return std::count_if(lines.begin(), lines.end(),
                             [&](const std::string& line) { return HoldsAll(line, words); });
    }
    // The last lines, for a failure's diagnosis.
    std::string Tail() const {
        const std::vector<std::string> lines = Lines();
        std::string tail;
        for (std::size_t i = lines.size() > 40 ? lines.size() - 40 : 0; i < lines.size(); ++i) tail += lines[i] + "\n";
        return tail;
    }

private:
    static bool HoldsAll(const std::string& line, const std::vector<std::string>& words) {
        return std::all_of(words.begin(), words.end(),
                           [&](const std::string& word) { return line.find(word) != std::string::npos; });
    }
    std::vector<std::string> Lines() const {
        std::ifstream file(path_);
        std::vector<std::string> lines;
        for (std::string line; std::getline(file, line);) lines.push_back(line);
        return lines;
    }

    std::string path_;
    ScopedEnvironment file_;
    ScopedEnvironment levels_;
    ScopedEnvironment plain_;
};

// A chunk row of a card, with its files as the card holds them.
struct CardChunk {
    std::string slot;
    long long id = 0;
    bool finished = false;
    // The files' names (empty when the row names none), their sizes as
    // listed, and their sizes on the medium (-1: no such file).
    std::string video, audio;
    long long videoSize = 0, audioSize = 0;
    long long videoOnMedium = -1, indexOnMedium = -1, audioOnMedium = -1;

    // Whole seconds of video on the medium, as a restore counts them: index
    // records at the factory's 25 fps.
    long long VideoSeconds() const { return indexOnMedium > 1 ? (indexOnMedium - 1) / 5 / 25 : 0; }
};

// The chunk rows of both cards newer than `after` (the newest ids of each slot).
std::vector<CardChunk> CardChunksAfter(const std::map<std::string, long long>& after) {
    std::vector<CardChunk> chunks;
    for (const std::string slot : {"/media/sd1", "/media/sd2"}) {
        const std::string database = RootPath(slot) + "/storage.db";
        if (!std::filesystem::exists(database)) continue;
        for (const std::vector<std::string>& fields : SqlRows(
                 database,
                 "SELECT c.chunk_id, ifnull(c.chunk_finish, 0), r.record_path, ifnull(c.chunk_video_file_name, ''), "
                 "ifnull(c.chunk_audio_file_name, ''), ifnull(c.chunk_video_size, 0), "
                 "ifnull(c.chunk_audio_size, 0) FROM chunk c JOIN record r USING (record_id) WHERE c.chunk_id > " +
                     std::to_string(after.at(slot)) + " ORDER BY c.chunk_id;",
                 7)) {
            CardChunk chunk;
            chunk.slot = slot;
            chunk.id = std::atoll(fields[0].c_str());
            chunk.finished = fields[1] == "1";
            chunk.video = fields[3];
            chunk.audio = fields[4];
            chunk.videoSize = std::atoll(fields[5].c_str());
            chunk.audioSize = std::atoll(fields[6].c_str());
            if (!chunk.video.empty()) chunk.videoOnMedium = FileSize(Folder(fields[2]) + "/" + chunk.video);
            if (!chunk.video.empty()) chunk.indexOnMedium = FileSize(Folder(fields[2]) + "/" + chunk.video + ".index");
            if (!chunk.audio.empty()) chunk.audioOnMedium = FileSize(Folder(fields[2]) + "/" + chunk.audio);
            chunks.push_back(chunk);
        }
    }
    return chunks;
}

std::string Describe(const std::vector<CardChunk>& chunks) {
    std::string text;
    for (const CardChunk& chunk : chunks) {
        text += chunk.slot + " chunk " + std::to_string(chunk.id) + (chunk.finished ? " finished" : " open") +
                ": video '" + chunk.video + "' " + std::to_string(chunk.videoSize) + " (file " +
                std::to_string(chunk.videoOnMedium) + "), audio '" + chunk.audio + "' " +
                std::to_string(chunk.audioSize) + " (file " + std::to_string(chunk.audioOnMedium) + ")\n";
    }
    return text;
}

// The disk slot switched off and both cards in, as on the simulated board,
// with channel 0 told to record in chunks of the given seconds, and the
// recorder's debug lines.
class MediadOnCards : public MediadSystem {
protected:
    explicit MediadOnCards(int chunkSeconds) : chunkSeconds_(chunkSeconds) {}
    void SetUp() override {
        MediadSystem::SetUp();
        if (HasFatalFailure()) return;
        test::SetRows(kStorageList, "storage_slot_state=0", "storage_slot_id=2");
        test::SetRows(kRecordChannelList, "max_duration=" + std::to_string(chunkSeconds_) + ", record_enable=1",
                      "record_channel_id=0");
    }

    ElementLog log_;

private:
    const int chunkSeconds_;
};

// At every start of mediad the cards are checked at once, and the one ready
// first is recorded on until SD1, which the selection prefers, is ready too.
class MediadCardsReadyTogether : public MediadOnCards {
protected:
    // Chunks of ten minutes: the chunk begun at the start is the only one.
    MediadCardsReadyTogether() : MediadOnCards(600) {}

    // Starts mediad and makes the two cards ready in the race's worst order:
    // SD2 first, where the audio begins a chunk at once while the video
    // waits for its next key frame; then SD1 before that key frame comes.
    // The encoder's key frames are held meanwhile, so the window cannot
    // close early.
    void StartWithTheCardsReadyTogether() {
        const std::map<std::string, long long> before = NewestChunkIds();
        test::StandinHold sd1(CardCheckHold("sd1"));
        test::StandinHold sd2(CardCheckHold("sd2"));
        StartMediad();
        const std::string recorder = "<" + MakeChannelElementName(kSegmentation, 0) + ">";
        const std::string encoder = "<" + MakeChannelElementName(kVideoEnc, 0) + ">";
        // Told to record, the recorder has had a key frame since: it begins
        // both streams as soon as it has a medium.
        ASSERT_TRUE(WaitUntil(
            [&] {
                const std::size_t enabled = log_.Find({recorder, "record_state_enable", "state_enable=(int)1"});
                return enabled != ElementLog::kNone &&
                       log_.Find({encoder, "key frame out"}, enabled + 1) != ElementLog::kNone;
            },
            120s))
            << log_.Tail() << Diagnosis();
        test::StandinHold keys("mcfwvenc");
        ASSERT_TRUE(WaitUntil([&] {
            return log_.Find({encoder, "key frame held"}) != ElementLog::kNone;
        })) << log_.Tail();

        sd2.Release();
        std::vector<CardChunk> chunks;
        ASSERT_TRUE(WaitUntil(
            [&] {
                chunks = CardChunksAfter(before);
                return !chunks.empty() && !chunks.front().audio.empty();
            },
            120s))
            << Diagnosis();
        ASSERT_EQ(chunks.size(), 1u) << Describe(chunks);
        ASSERT_EQ(chunks.front().slot, "/media/sd2") << Describe(chunks);
        ASSERT_EQ(chunks.front().video, "") << "the video began before SD1 was ready: " << Describe(chunks);

        sd1.Release();
        // SD1 is ready and chosen, and the recorder has taken the change on
        // both its pads, video and audio.
        ASSERT_TRUE(WaitUntil(
            [&] {
                return log_.Count({recorder, "storage_change, ", "/media/sd1"}) >= 2;
            },
            120s))
            << log_.Tail() << Diagnosis();
        keys.Release();
        // The video has begun, and seconds of it are on a medium (what a
        // restore keeps of a chunk cut by a kill).
        ASSERT_TRUE(WaitUntil(
            [&] {
                chunks = CardChunksAfter(before);
                return std::any_of(chunks.begin(), chunks.end(),
                                   [](const CardChunk& chunk) { return chunk.VideoSeconds() >= 2; });
            },
            120s))
            << Describe(chunks) << Diagnosis();
        std::cout << Describe(CardChunksAfter(before));
    }
};

TEST_F(MediadCardsReadyTogether, EveryChunkKeepsBothStreamsOnTheMediumItBeganOn) {
    const std::map<std::string, long long> before = NewestChunkIds();
    StartWithTheCardsReadyTogether();
    if (HasFatalFailure()) return;
    mediad_->Process().Signal(SIGKILL);
    mediad_->Finish();
    mediad_.reset();

    StartWithTheCardsReadyTogether();
    if (HasFatalFailure()) return;
    // Each chunk names files of both streams, and both hold data on the card
    // that lists them; the chunk the kill cut is finished with both sizes.
    const std::vector<CardChunk> chunks = CardChunksAfter(before);
    std::cout << "after the start, a kill and a restart:\n" << Describe(chunks);
    for (const CardChunk& chunk : chunks) {
        EXPECT_TRUE(chunk.videoOnMedium > 0 && chunk.audioOnMedium > 0)
            << "chunk " << chunk.id << " on " << chunk.slot << " lacks a stream";
    }
    EXPECT_EQ(chunks.size(), 2u) << "one chunk for each start";
    EXPECT_TRUE(!chunks.empty() && chunks.front().finished && chunks.front().videoSize > 0 &&
                chunks.front().audioSize > 0)
        << "the chunk cut by the kill is restored";
    mediad_->Process().Signal(SIGTERM);
    EXPECT_EQ(mediad_->Finish(), 0);
    mediad_.reset();
}

// Chunks of half an hour, so that a chunk ends early only because its card
// is left. The card that records is formatted while the other is ready,
// SD1 and then SD2: the other card records at once (its state 3: a chunk
// was created there), no chunk is created on the card being formatted,
// and the format runs and brings the card back. When SD2 is formatted,
// SD1, back from its own format, is already chosen for the next chunk
// while SD2 still holds the open one. The seconds from each command to the
// other card's state 3 are shown, not judged.
class MediadFormatWhileRecording : public MediadOnCards {
protected:
    MediadFormatWhileRecording() : MediadOnCards(1800) {}

    // The gateway's storage_format: the method makes the slot busy, the
    // signal runs the format.
    void Format(int slot) {
        BusClient caller;
        caller.Call(kMediadBusName, kStorageFormatMember, MapVariant{{kStorageSlotId, static_cast<long long>(slot)}},
                    30000);
        ASSERT_EQ(caller.LastError(), "");
        Emit(kStorageFormatMember, {{kStorageSlotId, static_cast<long long>(slot)},
                                    {kStoragePasswordEnable, 1LL},
                                    {kStorageDescription, "FRESH"}});
    }
    // The recorder's storage_change events to the slot's mount path, on
    // either pad.
    long long ChangesTo(int slot) const {
        return log_.Count({"<" + MakeChannelElementName(kSegmentation, 0) + ">", "storage_change, ",
                           kSlotPaths[static_cast<std::size_t>(slot)]});
    }
};

TEST_F(MediadFormatWhileRecording, TheOtherCardRecordsAtOnceAndTheFormattedCardComesBack) {
    {
        // Recording begins on SD1 alone.
        test::StandinHold sd2(CardCheckHold("sd2"));
        StartMediad();
        ASSERT_TRUE(WaitUntil([] { return SlotState(STORAGE_SLOT_SD1) == STORAGE_STATE_RECORDING; }, 120s))
            << Diagnosis();
    }
    ASSERT_TRUE(WaitUntil([] { return SlotState(STORAGE_SLOT_SD2) == STORAGE_STATE_READY; }, 120s)) << Diagnosis();
    for (const int formatted : {STORAGE_SLOT_SD1, STORAGE_SLOT_SD2}) {
        const int other = STORAGE_SLOT_SD1 + STORAGE_SLOT_SD2 - formatted;
        const std::string name = formatted == STORAGE_SLOT_SD1 ? "SD1" : "SD2";
        SCOPED_TRACE("formatting " + name);
        ASSERT_EQ(SlotState(formatted), STORAGE_STATE_RECORDING) << Diagnosis();
        ASSERT_EQ(SlotState(other), STORAGE_STATE_READY) << Diagnosis();
        // The "create" lines of chunks on the card.
        const std::string createdThere = kSlotPaths[static_cast<std::size_t>(formatted)] + "|";
        const long long created = LogLines("system_log", createdThere);
        ASSERT_GT(created, 0);
        const long long changesToSd1 = ChangesTo(STORAGE_SLOT_SD1);

        const auto commanded = std::chrono::steady_clock::now();
        Format(formatted);
        ASSERT_TRUE(WaitUntil([&] { return SlotState(other) == STORAGE_STATE_RECORDING; }, 120s))
            << "the other card records: " << log_.Tail() << Diagnosis();
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - commanded).count();
        std::cout << "formatting " << name << ": the other card records " << seconds << " s after the command"
                  << std::endl;
        RecordProperty("seconds_to_the_other_card_" + name, std::to_string(seconds));
        ASSERT_TRUE(WaitUntil([&] { return SlotState(formatted) == STORAGE_STATE_READY; }, 300s))
            << "the formatted card comes back: " << Diagnosis();
        // The choice made after the format (SD1, which the selection
        // prefers) has reached the recorder on both pads: the next chunk
        // goes to SD1 once the open one ends.
        ASSERT_TRUE(WaitUntil([&] { return ChangesTo(STORAGE_SLOT_SD1) >= changesToSd1 + 2; })) << log_.Tail();
        EXPECT_EQ(LogLines("system_log", createdThere), created)
            << "a chunk was created on the card being formatted: " << Diagnosis();
        EXPECT_EQ(SlotState(other), STORAGE_STATE_RECORDING);
    }
}

// Lines of the board's system and error logs that contain `text`, read
// without the escapes of a message's text ("No\ space").
int LogLinesWith(const std::string& text) {
    const std::string logs = RootPath("/var/log/sqlite3/logs.db");
    std::istringstream lines(Sql(logs, "SELECT * FROM system_log;") + "\n" + Sql(logs, "SELECT * FROM error_log;"));
    int count = 0;
    for (std::string line; std::getline(lines, line);) {
        std::erase(line, '\\');
        count += line.find(text) != std::string::npos;
    }
    return count;
}

// State changes the log shows for the slot ("State changed from 3 to 8 on
// slot SD1").
int StateChanges(const std::string& slotName) { return LogLinesWith(" on slot " + slotName); }

std::string SlotName(int slot) { return slot == STORAGE_SLOT_SD1 ? "SD1" : "SD2"; }

// Foreign files that leave the card `room` bytes the daemons' writes may
// still take (none: until the medium refuses even theirs).
void FillCard(int slot, unsigned long long room) {
    test::FillLeaving(RootPath(kSlotPaths[slot]) + "/foreign", room);
}

// Files on the card that no chunk row names: anything but its database,
// the room kept for it and the foreign files.
std::vector<std::string> UnnamedFiles(int slot) {
    const std::string card = RootPath(kSlotPaths[slot]);
    const std::string named = Sql(ReadOnly(card + "/storage.db"),
                                  "SELECT group_concat(name, '/') FROM (SELECT chunk_video_file_name AS name FROM chunk "
                                  "UNION SELECT chunk_video_index_file_name FROM chunk UNION SELECT "
                                  "chunk_audio_file_name FROM chunk);");
    std::vector<std::string> unnamed;
    for (const auto& entry : std::filesystem::directory_iterator(card)) {
        const std::string name = entry.path().filename();
        if (name.starts_with("storage.") || name == "lost+found" || name == "foreign" || name.ends_with(".deleted")) {
            continue;
        }
        if (("/" + named + "/").find("/" + name + "/") == std::string::npos) {
            unnamed.push_back(name + " (" + std::to_string(FileSize(entry.path())) + " bytes)");
        }
    }
    return unnamed;
}

// The chunk open on the card holds seconds of video, judged by the bytes
// written (the encoder stand-in gives some 160 KB a second), not by the
// clock: a chunk cut under a second in is dropped as empty, and the tests
// that fill a card mean to cut a chunk that stays.
bool OpenChunkHoldsSecondsOfVideo(int slot) {
    const std::string card = RootPath(kSlotPaths[slot]);
    const std::string file = Sql(ReadOnly(card + "/storage.db"),
                                 "SELECT chunk_video_file_name FROM chunk WHERE ifnull(chunk_finish,0)=0 AND "
                                 "chunk_video_file_name IS NOT NULL ORDER BY chunk_id DESC LIMIT 1;");
    if (file.empty()) return false;
    std::error_code error;
    const auto size = std::filesystem::file_size(card + "/" + file, error);
    return !error && size >= 512 * 1024;
}

// Every chunk on the card is finished, none of 0 s.
bool ChunksFinished(int slot) {
    return Sql(ReadOnly(RootPath(kSlotPaths[slot]) + "/storage.db"),
               "SELECT count(*) FROM chunk WHERE ifnull(chunk_finish,0)=0 OR ifnull(chunk_duration,0)=0;") == "0";
}

// The newest chunk on the card is deleted through the command API.
void ExpectNewestChunkDeletes(BusClient& client, int slot) {
    const std::string database = ReadOnly(RootPath(kSlotPaths[slot]) + "/storage.db");
    const std::string chunk = Sql(database, "SELECT max(chunk_id) FROM chunk;");
    ASSERT_FALSE(chunk.empty());
    const Variant reply =
        CallAsAdmin(client, {{kAct, "delete_chunk"}, {kStorageSlotId, std::to_string(slot)}, {kChunkId, chunk}});
    EXPECT_EQ(ReturnCode(reply), kReplyFlag | OK_API_DELETE_CHUNK) << VariantToText(reply);
    EXPECT_EQ(Sql(database, "SELECT count(*) FROM chunk WHERE chunk_id=" + chunk + ";"), "0");
}

// A foreign file takes the room of the card being recorded, leaving none at
// all (not even to the super-user's writes) or 8 MB. The first write that
// finds no room moves the recording to the other card at the next key
// frame: the chunk it cut is closed and listed with its record finished,
// and can be deleted; no stream has a second write refused, the full card
// goes to 8 once and never takes a chunk again, and no file on it is left
// that no row names. How long the move took is shown, not judged.
class MediadFullCard : public MediadSystem, public ::testing::WithParamInterface<unsigned long long> {};

TEST_P(MediadFullCard, TheFirstWriteWithoutRoomMovesTheRecordingToTheOtherCard) {
    const unsigned long long room = GetParam();
    test::SetRows(kRecordChannelList, "max_duration=600, record_enable=1", "record_channel_id=0");
    MediaSlot("remove hdd");
    StartMediad();
    int filledSlot = STORAGE_SLOT_NONE;
    std::string openChunk;
    ASSERT_TRUE(WaitUntil([&] { return CardRecordingVideo(filledSlot, openChunk); }, 120s)) << Diagnosis();
    const int otherSlot = STORAGE_SLOT_SD1 + STORAGE_SLOT_SD2 - filledSlot;
    const std::string card = RootPath(kSlotPaths[filledSlot]);
    const std::string cardDatabase = ReadOnly(card + "/storage.db");
    const std::string filledName = SlotName(filledSlot);
    std::cout << "recording on " << filledName << ", which is filled" << std::endl;
    ASSERT_EQ(LogLinesWith("No space left"), 0);
    ASSERT_TRUE(WaitUntil([&] { return OpenChunkHoldsSecondsOfVideo(filledSlot); }, 120s)) << Diagnosis();
    const int changesBefore = StateChanges(filledName);
    const long long filledAt = std::time(nullptr);
    FillCard(filledSlot, room);
    const auto filled = std::chrono::steady_clock::now();
    const std::string otherCard = ReadOnly(RootPath(kSlotPaths[otherSlot]) + "/storage.db");
    ASSERT_TRUE(WaitUntil(
        [&] {
            return Sql(otherCard,
                       "SELECT count(*) FROM chunk WHERE chunk_video_file_name IS NOT NULL AND "
                       "chunk_start_time >= " +
                           std::to_string(filledAt) + ";") != "0";
        },
        180s))
        << "recording goes on on the other card: " << Diagnosis();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - filled).count();
    ASSERT_TRUE(WaitUntil([&] {
        return Sql(cardDatabase, "SELECT count(*) FROM chunk WHERE ifnull(chunk_finish,0)=0;") == "0";
    })) << "the cut chunk is still open: "
        << Diagnosis();
    std::cout << "recording on the other card " << seconds << " s after the card was filled, "
              << LogLinesWith("No space left") << " lines \"No space left\"" << std::endl;
    RecordProperty("seconds_to_the_other_card", std::to_string(seconds));
    EXPECT_LE(LogLinesWith("No space left"), 2) << Diagnosis();
    EXPECT_EQ(LogLinesWith("from 8 to 3 on slot " + filledName), 0) << "the full card took a chunk again: " << Diagnosis();
    EXPECT_EQ(Sql(cardDatabase, "SELECT count(*) FROM chunk WHERE chunk_finish=1 AND chunk_duration>=1;"), "1")
        << "the cut chunk is listed: " << Diagnosis();
    EXPECT_EQ(Sql(cardDatabase, "SELECT count(*) FROM record WHERE ifnull(record_finish,0)=0;"), "0")
        << "the cut chunk's record is finished: " << Diagnosis();
    EXPECT_TRUE(WaitUntil([&] { return SlotState(filledSlot) == STORAGE_STATE_FULL; })) << Diagnosis();
    EXPECT_EQ(StateChanges(filledName) - changesBefore, 1) << "the full card went back and forth: " << Diagnosis();
    EXPECT_EQ(UnnamedFiles(filledSlot), std::vector<std::string>{}) << Diagnosis();
    ExpectNewestChunkDeletes(client_, filledSlot);
}

INSTANTIATE_TEST_SUITE_P(Room, MediadFullCard, ::testing::Values(0ULL, 8ULL << 20),
                         [](const ::testing::TestParamInfo<unsigned long long>& room) {
                             return room.param == 0 ? std::string("NoneLeft") : std::string("EightMegabytesLeft");
                         });

// Chunks with video that began on the card at or after `since`.
bool VideoChunksSince(int slot, long long since) {
    return Sql(ReadOnly(RootPath(kSlotPaths[slot]) + "/storage.db"),
               "SELECT count(*) FROM chunk WHERE chunk_video_file_name IS NOT NULL AND chunk_start_time >= " +
                   std::to_string(since) + ";") != "0";
}

// State changes into ready (2) or recording (3) the log shows for the slot.
int ChangesIntoService(const std::string& slotName) {
    return LogLinesWith("to 2 on slot " + slotName) + LogLinesWith("to 3 on slot " + slotName);
}

bool FullOrBlocked(int slot) {
    const int state = SlotState(slot);
    return state == STORAGE_STATE_FULL || state == STORAGE_STATE_BLOCKED;
}

// Every card full, with no room at all, as a board finds them: SD2 filled
// while idle, then SD1 while it records. First the card recorded on is filled
// until the recording leaves it, and freed again, until both hold chunks and
// SD1, which the selection takes first, records. Then the idle SD2 is filled
// and, at once, SD1. SD2 is judged by its free space as it is now: no chunk
// goes to it. The cut chunk is finished and can be deleted, each card ends
// full (8; 9, blocked, when the rotation's switch time leaves it no chunk to
// delete) and never goes back into service, and no file is left that no row
// names.
TEST_F(MediadSystem, WithEveryCardFullNoCardTakesAChunkAndTheCutOneIsFinished) {
    test::SetRows(kRecordChannelList, "max_duration=600, record_enable=1", "record_channel_id=0");
    MediaSlot("remove hdd");
    StartMediad();
    const int recording = STORAGE_SLOT_SD1, idle = STORAGE_SLOT_SD2;
    // The card recorded on is filled until the recording leaves it for the
    // other card, then freed again.
    const auto fillUntilTheRecordingLeaves = [&](int card) {
        const int other = STORAGE_SLOT_SD1 + STORAGE_SLOT_SD2 - card;
        const long long filledAt = std::time(nullptr);
        FillCard(card, 0);
        const bool left = WaitUntil(
            [&] { return VideoChunksSince(other, filledAt) && SlotState(card) == STORAGE_STATE_FULL; }, 180s);
        std::filesystem::remove_all(RootPath(kSlotPaths[card]) + "/foreign");
        return left;
    };
    int first = STORAGE_SLOT_NONE;
    std::string openChunk;
    ASSERT_TRUE(WaitUntil([&] { return CardRecordingVideo(first, openChunk); }, 120s)) << Diagnosis();
    if (first == recording) {
        ASSERT_TRUE(fillUntilTheRecordingLeaves(recording)) << Diagnosis();
    }
    ASSERT_TRUE(fillUntilTheRecordingLeaves(idle)) << Diagnosis();
    ASSERT_TRUE(WaitUntil(
        [&] { return SlotState(recording) == STORAGE_STATE_RECORDING && SlotState(idle) == STORAGE_STATE_READY; },
        150s))
        << "the freed card is back after a space pass, and SD1 records: " << Diagnosis();
    const std::string idleName = SlotName(idle), recordingName = SlotName(recording);
    std::cout << "recording on " << recordingName << "; " << idleName << " is filled while idle, then "
              << recordingName << std::endl;
    const int idleInService = ChangesIntoService(idleName);
    const int recordingInService = ChangesIntoService(recordingName);
    ASSERT_TRUE(WaitUntil([&] { return OpenChunkHoldsSecondsOfVideo(recording); }, 120s)) << Diagnosis();
    const long long filledAt = std::time(nullptr);
    FillCard(idle, 0);
    FillCard(recording, 0);

    ASSERT_TRUE(WaitUntil([&] { return ChunksFinished(recording) && FullOrBlocked(recording); }, 180s))
        << "the cut chunk is finished and the card full: " << Diagnosis();
    EXPECT_TRUE(WaitUntil([&] { return FullOrBlocked(idle); }, 90s)) << Diagnosis();
    // The next selection after both are full (a space pass's, at the
    // latest) changes nothing.
    const int failedLookups = LogLinesWith("Storage lookup completely failed");
    EXPECT_TRUE(WaitUntil([&] { return LogLinesWith("Storage lookup completely failed") > failedLookups; }, 150s))
        << Diagnosis();
    std::cout << idleName << " in state " << SlotState(idle) << ", " << recordingName << " in state "
              << SlotState(recording) << std::endl;
    EXPECT_TRUE(FullOrBlocked(idle));
    EXPECT_TRUE(FullOrBlocked(recording));
    EXPECT_EQ(ChangesIntoService(idleName), idleInService) << "the full idle card was chosen: " << Diagnosis();
    EXPECT_EQ(ChangesIntoService(recordingName), recordingInService) << Diagnosis();
    EXPECT_FALSE(VideoChunksSince(idle, filledAt)) << Diagnosis();
    for (const int card : {idle, recording}) {
        EXPECT_TRUE(ChunksFinished(card)) << Diagnosis();
        EXPECT_EQ(UnnamedFiles(card), std::vector<std::string>{}) << SlotName(card) << ": " << Diagnosis();
    }
    ExpectNewestChunkDeletes(client_, recording);
}

// config.db held by another program past the lock limit of every write
// while the card recorded on fills, on each card in turn: first held
// exclusively (its readers wait too), then for writes alone. The other card
// records during the hold, and the full card leaves state 3 at once in
// mediad's memory (its log line), though its row cannot follow; within a
// space pass after the hold, the rows say 8 and 3 as memory does. Freed,
// the card is back in service after a pass.
TEST_F(MediadSystem, AFullCardIsLeftWhileConfigurationIsHeldAndItsRowFollows) {
    test::SetRows(kRecordChannelList, "max_duration=600, record_enable=1", "record_channel_id=0");
    MediaSlot("remove hdd");
    StartMediad();
    int filled = STORAGE_SLOT_NONE;
    std::string openChunk;
    ASSERT_TRUE(WaitUntil([&] { return CardRecordingVideo(filled, openChunk); }, 120s)) << Diagnosis();
    for (const test::ConfigHold hold : {test::ConfigHold::kReadsAndWrites, test::ConfigHold::kWrites}) {
        const int other = STORAGE_SLOT_SD1 + STORAGE_SLOT_SD2 - filled;
        const std::string name = SlotName(filled);
        const std::string holdName = hold == test::ConfigHold::kWrites ? "for writes" : "exclusively";
        SCOPED_TRACE("filling " + name + " with config.db held " + holdName);
        ASSERT_TRUE(WaitUntil([&] { return OpenChunkHoldsSecondsOfVideo(filled); }, 120s)) << Diagnosis();
        const std::string left = "from 3 to 8 on slot " + name;
        const std::string rowLags = name + ": its row in storage_list could not be written";
        const int leftBefore = LogLinesWith(left);
        const int rowLagsBefore = LogLinesWith(rowLags);
        const long long filledAt = std::time(nullptr);
        {
            test::ConfigWriteHold busy(hold);
            FillCard(filled, 0);
            EXPECT_TRUE(WaitUntil([&] { return VideoChunksSince(other, filledAt); }, 120s))
                << "the other card records during the hold: " << Diagnosis();
            EXPECT_TRUE(WaitUntil([&] { return LogLinesWith(left) > leftBefore; }))
                << "the full card leaves state 3 in memory: " << Diagnosis();
            EXPECT_TRUE(WaitUntil([&] { return LogLinesWith(rowLags) > rowLagsBefore; }))
                << "held past the limit of the row's write: " << Diagnosis();
        }
        const auto freed = std::chrono::steady_clock::now();
        EXPECT_TRUE(WaitUntil(
            [&] { return SlotState(filled) == STORAGE_STATE_FULL && SlotState(other) == STORAGE_STATE_RECORDING; },
            70s))
            << "the rows follow within a space pass: " << Diagnosis();
        std::cout << name << " filled with config.db held " << holdName << ": its row says 8 "
                  << std::chrono::duration<double>(std::chrono::steady_clock::now() - freed).count()
                  << " s after the hold" << std::endl;
        EXPECT_EQ(LogLinesWith(left), leftBefore + 1) << Diagnosis();
        std::filesystem::remove_all(RootPath(kSlotPaths[filled]) + "/foreign");
        ASSERT_TRUE(WaitUntil([&] { return SlotState(filled) == STORAGE_STATE_READY; }, 90s))
            << "the freed card is back after a space pass: " << Diagnosis();
        filled = other;
    }
}

}  // namespace
}  // namespace vorn
