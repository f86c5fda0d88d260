// A client that knows only helmd's "command" drives the real media daemon and
// the playback daemon on a simulated board with its three media (ext4 images
// on loop devices): a channel is configured, enabled, asked to record and to
// stop, its live stream started and played by ffprobe and stopped, a chunk it
// recorded played back over RTSP, and a card formatted, unmounted and
// mounted again, every state seen through the list commands.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/storage_slots.h"
#include "common/testing/board_slots.h"
#include "common/testing/loopback_port.h"
#include "common/testing/wait.h"
#include "common/unique_fd.h"
#include "control/tests/mediad_board.h"

namespace helmd_test {
namespace {

using namespace std::chrono_literals;
using vorn::test::Mounted;
using vorn::test::SlotState;

constexpr long long kSlotEmpty = vorn::STORAGE_STATE_EMPTY;
constexpr long long kSlotReady = vorn::STORAGE_STATE_READY;
constexpr long long kSlotRecording = vorn::STORAGE_STATE_RECORDING;
constexpr long long kCard = vorn::STORAGE_SLOT_SD2;
const std::vector<std::string> kSlotPaths = {"/media/sd1", "/media/sd2", "/media/hdd"};

// `count` loopback ports nobody listens on, all different.
std::vector<int> FreePorts(std::size_t count) {
    std::set<int> ports;
    while (ports.size() < count) ports.insert(FreePort());
    return {ports.begin(), ports.end()};
}

bool Accepts(int port) {
    const UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return connect(fd.Get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
}

long long FileSize(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? static_cast<long long>(info.st_size) : -1;
}

// A client tool, stopped if it hangs; its standard output.
std::string RunTool(std::vector<std::string> argv, int* status) {
    argv.insert(argv.begin(), {"timeout", "-s", "KILL", "180"});
    Child tool(argv);
    const Outcome outcome = tool.Finish();
    *status = outcome.status;
    if (outcome.status != 0) std::cerr << argv[4] << ": " << outcome.err << std::endl;
    return outcome.out;
}

// "codec_name,codec_type" per line, of what ffprobe finds at `url`.
std::string ProbeStreams(const std::string& url, int* status) {
    return RunTool({"ffprobe", "-v", "error", "-rtsp_transport", "tcp", "-show_entries",
                    "stream=codec_name,codec_type", "-of", "csv=p=0", url},
                   status);
}

// The checksums of the decoded video frames of `input` (with its options).
std::vector<std::string> VideoFrameHashes(std::vector<std::string> input, int* status) {
    std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-v", "error"};
    argv.insert(argv.end(), input.begin(), input.end());
    argv.insert(argv.end(), {"-map", "0:v", "-f", "framemd5", "-"});
    std::vector<std::string> hashes;
    std::istringstream lines(RunTool(argv, status));
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line[0] != '#') hashes.push_back(line.substr(line.rfind(',') + 1));
    }
    return hashes;
}

// A chunk as its slot's storage.db lists it.
struct RecordedChunk {
    long long slot = -1;
    long long id = -1;
    std::string video;  // the data file, as seen from this machine
    bool finished = false;
};

// The newest chunk of channel 0 on any slot.
RecordedChunk NewestChunk() {
    RecordedChunk newest;
    for (std::size_t slot = 0; slot < kSlotPaths.size(); ++slot) {
        const std::string database = RootPath(kSlotPaths[slot]) + "/storage.db";
        if (!std::filesystem::exists(database)) continue;
        const std::string row = Sql(database,
                                    "SELECT c.chunk_id, c.chunk_finish, r.record_path, c.chunk_video_file_name "
                                    "FROM chunk c JOIN record r USING (record_id) WHERE r.record_channel_id=0 "
                                    "AND c.chunk_video_file_name IS NOT NULL ORDER BY c.chunk_id DESC LIMIT 1;");
        std::vector<std::string> fields;
        std::istringstream cells(row);
        for (std::string cell; std::getline(cells, cell, '|');) fields.push_back(cell);
        if (fields.size() != 4) continue;
        // The database keeps the board's path, which here lies under the root.
        const std::string folder = fields[2].rfind(VornRoot(), 0) == 0 ? fields[2] : RootPath(fields[2]);
        newest = {static_cast<long long>(slot), std::atoll(fields[0].c_str()), folder + "/" + fields[3],
                  fields[1] == "1"};
        return newest;
    }
    return newest;
}

class MediaBoard : public MediadBoard {
protected:
    static void SetUpTestSuite() {
        // Both channels' sources on; the media daemon builds channel 0 at
        // its start, channel 1 stays off. The archive stream's factory port
        // is webd's: a free one instead.
        const std::vector<int> ports = FreePorts(3);
        StartBoard(BoardMedia::kImages,
                   "UPDATE record_channel_list SET record_channel_enable=(record_channel_id=0); "
                   "UPDATE video_source_list SET video_enable=1, video_codec='h264', video_framerate=25, "
                   "video_format_id=0; "
                   "UPDATE audio_source_list SET audio_enable=1, audio_format_id=11; "
                   "UPDATE stream_list SET stream_port=CASE record_channel_id WHEN 0 THEN " +
                       std::to_string(ports[0]) + " ELSE " + std::to_string(ports[1]) +
                       " END; UPDATE archive_stream SET archive_stream_port=" + std::to_string(ports[2]) + ";");
        if (HasFatalFailure()) return;
        replayd_ = StartDaemon("replayd");
        ASSERT_TRUE(DaemonReady(replayd_, kReplaydBusName, 60s)) << "replayd did not start";
    }

    // A slot's row as get_storage_list gives it.
    Variant Slot(long long slot) {
        const Variant reply = Run({{kAct, "get_storage_list"}});
        const Variant rows = GetFieldOr(kStorageList, reply, Variant());
        if (rows.is<VectorVariant>()) {
            for (const Variant& row : rows.get<VectorVariant>()) {
                if (GetFieldOr(kStorageSlotId, row, Variant(-1LL)) == Variant(slot)) return row;
            }
        }
        return Variant();
    }
    long long RecordState(long long channel) {
        const Variant reply = Run({{kAct, "get_record_channel_state"}, {kRecordChannelId, channel}});
        return GetFieldOr(kRecordState, reply, Variant(-1LL)).get<long long>();
    }
    Variant ListRow(const std::string& act, const std::string& key, long long channel) {
        const Variant rows = GetFieldOr(key, Run({{kAct, act}}), Variant());
        if (rows.is<VectorVariant>()) {
            for (const Variant& row : rows.get<VectorVariant>()) {
                if (GetFieldOr(kRecordChannelId, row, Variant(-1LL)) == Variant(channel)) return row;
            }
        }
        return Variant();
    }
    Variant StreamRow(long long channel) { return ListRow("get_stream_list", kStreamList, channel); }
    std::string ArchiveUrl() {
        return GetFieldOr(kArchiveStreamUrl, Run({{kAct, "get_archive_stream_info"}}), Variant("")).get<std::string>();
    }

    static inline Child* replayd_ = nullptr;
};

// The channel's settings and recording flag reach the media daemon, which
// rebuilds the channel; a live stream it does not start is the command's
// failure, and the stream row does not claim a running stream.
TEST_F(MediaBoard, ChannelCommandsReachTheMediaDaemon) {
    ASSERT_TRUE(WaitUntil([&] { return SlotState(2) == kSlotReady || SlotState(2) == kSlotRecording; }, 90s))
        << VariantToText(Slot(2));

    Variant reply = Run({{kAct, "set_record_channel_configuration"}, {kRecordChannelId, 0}, {kMaxDuration, 600},
                         {kRecordImportance, 2}});
    ASSERT_EQ(ReturnCode(reply), Success(37)) << VariantToText(reply);
    reply = Run({{kAct, "enable_record_channel"}, {kRecordChannelId, 0}});
    ASSERT_EQ(ReturnCode(reply), Success(31)) << VariantToText(reply);
    Variant channel = ListRow("get_record_channel_list", kRecordChannelList, 0);
    EXPECT_NE(VariantToText(channel).find("max_duration=600 record_channel_enable=1 record_channel_id=0"),
              std::string::npos)
        << VariantToText(channel);

    reply = Run({{kAct, "start_record_channel"}, {kRecordChannelId, 0}});
    ASSERT_EQ(ReturnCode(reply), Success(27)) << VariantToText(reply);
    EXPECT_EQ(GetFieldOr(kRecordEnable, ListRow("get_record_channel_list", kRecordChannelList, 0), Variant()),
              Variant(1LL));
    EXPECT_NE(RecordState(0), 0) << "the channel asks for recording";
    reply = Run({{kAct, "stop_record_channel"}, {kRecordChannelId, 0}});
    ASSERT_EQ(ReturnCode(reply), Success(26)) << VariantToText(reply);
    EXPECT_EQ(RecordState(0), 0);

    // The live stream plays while it runs, and its row says so.
    const std::vector<int> ports = FreePorts(2);
    reply = Run({{kAct, "start_stream"}, {kRecordChannelId, 0}, {kStreamType, "RTSP"}, {kStreamPort, ports[0]},
                 {kStreamBitrate, 500000}, {kStreamFramerate, 10}});
    ASSERT_EQ(ReturnCode(reply), Success(42)) << VariantToText(reply);
    const std::string url = "rtsp://127.0.0.1:" + std::to_string(ports[0]) + "/channel_0";
    EXPECT_EQ(GetFieldOr(kStreamUrl, reply, Variant("")).get<std::string>(), url);
    Variant stream = StreamRow(0);
    EXPECT_EQ(GetFieldOr(kStreamEnable, stream, Variant()), Variant(1LL)) << VariantToText(stream);
    EXPECT_EQ(GetFieldOr(kStreamUrl, stream, Variant()), Variant(url)) << VariantToText(stream);
    EXPECT_EQ(GetFieldOr(kStreamPort, stream, Variant()), Variant(static_cast<long long>(ports[0])));
    int status = -1;
    const std::string streams = ProbeStreams(url, &status);
    EXPECT_EQ(status, 0);
    EXPECT_NE(streams.find("h264,video"), std::string::npos) << streams;
    EXPECT_NE(streams.find("aac,audio"), std::string::npos) << streams;

    reply = Run({{kAct, "stop_stream"}, {kRecordChannelId, 0}});
    EXPECT_EQ(ReturnCode(reply), Success(41)) << VariantToText(reply);
    stream = StreamRow(0);
    EXPECT_EQ(GetFieldOr(kStreamEnable, stream, Variant()), Variant(0LL)) << VariantToText(stream);
    EXPECT_EQ(GetFieldOr(kStreamUrl, stream, Variant("")), Variant("")) << VariantToText(stream);
    EXPECT_TRUE(WaitUntil([&] { return !Accepts(ports[0]); }, 30s)) << "the stream's port stays open";

    // Channel 1 is not built: its stream cannot start, and its row does not
    // claim a running stream.
    reply = Run({{kAct, "start_stream"}, {kRecordChannelId, 1}, {kStreamType, "RTSP"}, {kStreamPort, ports[1]},
                 {kStreamBitrate, 500000}, {kStreamFramerate, 10}});
    EXPECT_EQ(ReturnCode(reply), UNKNOWN) << VariantToText(reply);
    EXPECT_EQ(Message(reply).rfind("com.quorsel.mediad start_stream", 0), 0u) << Message(reply);
    reply = Run({{kAct, "stop_stream"}, {kRecordChannelId, 1}});
    EXPECT_EQ(ReturnCode(reply), Success(41)) << VariantToText(reply);
    EXPECT_EQ(GetFieldOr(kStreamEnable, StreamRow(1), Variant()), Variant(0LL));

    reply = Run({{kAct, "disable_record_channel"}, {kRecordChannelId, 0}});
    EXPECT_EQ(ReturnCode(reply), Success(32)) << VariantToText(reply);
}

// A chunk channel 0 records is played back over RTSP through
// start_archive_stream: the playback daemon serves it to ffprobe and ffmpeg
// (every frame of the chunk's data file), the URL goes once the client has
// left, and stop_archive_stream ends a stream nobody played.
TEST_F(MediaBoard, RecordedChunkPlaysThroughTheArchiveStream) {
    ASSERT_EQ(ReturnCode(Run({{kAct, "enable_record_channel"}, {kRecordChannelId, 0}})), Success(31));
    const long long before = NewestChunk().id;
    ASSERT_EQ(ReturnCode(Run({{kAct, "start_record_channel"}, {kRecordChannelId, 0}})), Success(27));
    // Some seconds of pictures in a new chunk, then the recording stops and
    // the chunk is closed.
    RecordedChunk chunk;
    ASSERT_TRUE(WaitUntil(
        [&] {
            chunk = NewestChunk();
            return chunk.id != before && FileSize(chunk.video) > 200 * 1024;
        },
        180s))
        << "chunk " << chunk.id << " " << chunk.video << " " << FileSize(chunk.video);
    ASSERT_EQ(ReturnCode(Run({{kAct, "stop_record_channel"}, {kRecordChannelId, 0}})), Success(26));
    const long long recorded = chunk.id;
    ASSERT_TRUE(WaitUntil([&] {
        chunk = NewestChunk();
        return chunk.id == recorded && chunk.finished;
    }, 90s)) << "chunk " << recorded << " was not closed";
    int status = -1;
    const std::vector<std::string> frames = VideoFrameHashes({"-f", "h264", "-i", chunk.video}, &status);
    ASSERT_FALSE(frames.empty()) << chunk.video;

    const int port = FreePorts(1).front();
    const MapVariant start{{kAct, "start_archive_stream"}, {kChunkId, chunk.id},  {kChunkOffset, 0LL},
                           {kStorageSlotId, chunk.slot},   {kStreamType, "RTSP"}, {kArchiveStreamPort, port}};
    const std::string url = "rtsp://127.0.0.1:" + std::to_string(port) + "/archive";
    Variant reply = Run(start);
    ASSERT_EQ(reply, Variant(MapVariant{{kReturnCode, Success(47)}, {kArchiveStreamUrl, url}}));
    const Variant info = Run({{kAct, "get_archive_stream_info"}});
    EXPECT_EQ(GetFieldOr(kChunkId, info, Variant()), Variant(chunk.id)) << VariantToText(info);
    EXPECT_EQ(GetFieldOr(kStorageSlotId, info, Variant()), Variant(chunk.slot)) << VariantToText(info);
    EXPECT_EQ(ArchiveUrl(), url);
    const std::string streams = ProbeStreams(url, &status);
    EXPECT_EQ(status, 0);
    EXPECT_NE(streams.find("h264,video"), std::string::npos) << streams;
    EXPECT_NE(streams.find(",audio"), std::string::npos) << streams;
    // The client left: the stream ends by itself.
    EXPECT_TRUE(WaitUntil([&] { return ArchiveUrl().empty() && !Accepts(port); }, 30s)) << ArchiveUrl();

    ASSERT_EQ(ReturnCode(Run(start)), Success(47));
    EXPECT_EQ(VideoFrameHashes({"-rtsp_transport", "tcp", "-i", url}, &status), frames);
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(WaitUntil([&] { return ArchiveUrl().empty() && !Accepts(port); }, 30s)) << ArchiveUrl();

    ASSERT_EQ(ReturnCode(Run(start)), Success(47));
    EXPECT_TRUE(Accepts(port));
    reply = Run({{kAct, "stop_archive_stream"}});
    EXPECT_EQ(reply, Variant(MapVariant{{kReturnCode, Success(48)}}));
    EXPECT_EQ(ArchiveUrl(), "");
    EXPECT_FALSE(Accepts(port));
}

TEST_F(MediaBoard, CardFormattedUnmountedAndMounted) {
    ASSERT_TRUE(WaitUntil([&] { return SlotState(kCard) == kSlotReady; }, 90s)) << VariantToText(Slot(kCard));
    const std::string mountPath = RootPath("/media/sd2");
    EXPECT_TRUE(Mounted(mountPath));

    // The card in the slot keeps its password.
    const std::string cid = GetFieldOr(kStorageCid, Slot(kCard), Variant("")).get<std::string>();
    ASSERT_FALSE(cid.empty());
    Variant reply = Run({{kAct, "delete_storage_password"}, {kStorageCid, cid}});
    EXPECT_EQ(ReturnCode(reply), ARGUMENT);
    EXPECT_EQ(Message(reply), "storage_cid");
    EXPECT_EQ(Sql(kStoragePasswdDatabasePath, "SELECT COUNT(*) FROM storage_password_list WHERE storage_cid='" + cid + "';"),
              "1");

    Sql(mountPath + "/storage.db", "CREATE TABLE left_over (x);");
    reply = Run({{kAct, "storage_format"}, {kStorageSlotId, kCard}, {kStorageDescription, "Fresh_card"},
                 {kStoragePasswordEnable, 1}});
    ASSERT_EQ(ReturnCode(reply), Success(57)) << VariantToText(reply);
    std::set<long long> seen{SlotState(kCard)};
    EXPECT_TRUE(WaitUntil([&] {
        const long long state = SlotState(kCard);
        seen.insert(state);
        return state == kSlotReady &&
               GetFieldOr(kStorageDescription, Slot(kCard), Variant("")).get<std::string>() == "Fresh_card";
    }, 90s)) << VariantToText(Slot(kCard));
    EXPECT_TRUE(seen.count(vorn::STORAGE_STATE_BUSY) + seen.count(vorn::STORAGE_STATE_FORMATTING) > 0) << "the slot never showed the format";
    EXPECT_TRUE(Mounted(mountPath));
    EXPECT_EQ(Sql(mountPath + "/storage.db", "SELECT COUNT(*) FROM sqlite_master WHERE name='left_over';"), "0")
        << "a fresh recording database";

    reply = Run({{kAct, "storage_unmount"}, {kStorageSlotId, kCard}});
    ASSERT_EQ(ReturnCode(reply), Success(59)) << VariantToText(reply);
    EXPECT_TRUE(WaitUntil([&] { return SlotState(kCard) == kSlotEmpty && !Mounted(mountPath); }, 90s))
        << VariantToText(Slot(kCard));
    // Nothing to act on without a mounted medium.
    reply = Run({{kAct, "set_storage_read_only"}, {kStorageSlotId, kCard}});
    EXPECT_EQ(ReturnCode(reply), ARGUMENT);

    reply = Run({{kAct, "storage_mount"}, {kStorageSlotId, kCard}});
    ASSERT_EQ(ReturnCode(reply), Success(58)) << VariantToText(reply);
    EXPECT_TRUE(WaitUntil([&] { return SlotState(kCard) == kSlotReady && Mounted(mountPath); }, 90s))
        << VariantToText(Slot(kCard));
}

}  // namespace
}  // namespace helmd_test
