// replayd on a private bus with a fresh board: a chunk recorded by the
// "segmentation" element lies in slot SD1 with its storage.db rows, the
// archive stream row names it, and real RTSP clients (ffprobe, ffmpeg, a
// raw socket) play it.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/constants.h"
#include "common/errors.h"
#include "common/paths.h"
#include "common/testing/bus_client.h"
#include "common/testing/child_process.h"
#include "common/testing/daemon_ready.h"
#include "common/testing/log_socket.h"
#include "common/testing/wait.h"
#include "common/unique_fd.h"

namespace vorn {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kRecordSeconds = 6;
// replayd gives a client's session 30 s: a stream that ends before then ended
// because its client left, however busy the machine.
constexpr auto kBeforeASessionTimesOut = 20s;

sockaddr_in Loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// A TCP socket bound to a loopback port (listening when asked): holds the port.
class LoopbackSocket {
public:
    explicit LoopbackSocket(int port = 0, bool listening = false) : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address = Loopback(port);
        bound_ = bind(fd_.Get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
                 (!listening || listen(fd_.Get(), 1) == 0);
        socklen_t length = sizeof(address);
        getsockname(fd_.Get(), reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
    }
    bool Bound() const { return bound_; }
    int Port() const { return port_; }

private:
    UniqueFd fd_;
    bool bound_ = false;
    int port_ = 0;
};

int FreePort() { return LoopbackSocket().Port(); }

UniqueFd ConnectTo(int port) {
    UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address = Loopback(port);
    if (connect(fd.Get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) fd.Reset();
    return fd;
}

bool Accepts(int port) { return ConnectTo(port).IsOpen(); }

// The local addresses listening on a TCP port, as the kernel's socket tables
// write them ("0100007F" is 127.0.0.1).
std::vector<std::string> ListeningAddresses(int port) {
    char portHex[8];
    std::snprintf(portHex, sizeof portHex, "%04X", port);
    std::vector<std::string> addresses;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream lines(table);
        std::string line;
        std::getline(lines, line);  // the heading
        while (std::getline(lines, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state;
            fields >> slot >> local >> remote >> state;
            const size_t colon = local.find(':');
            if (state == "0A" && local.substr(colon + 1) == portHex) addresses.push_back(local.substr(0, colon));
        }
    }
    return addresses;
}

// One RTSP request on a connection; the status code of the answer (0: none).
int RtspRequest(const UniqueFd& fd, const std::string& method, const std::string& url, int sequence,
                const std::string& headers = "Accept: application/sdp\r\n") {
    const std::string request = method + " " + url + " RTSP/1.0\r\nCSeq: " + std::to_string(sequence) +
                                "\r\nUser-Agent: replayd-test\r\n" + headers + "\r\n";
    if (write(fd.Get(), request.data(), request.size()) != static_cast<ssize_t>(request.size())) return 0;
    std::string answer;
    char buffer[4096];
    timeval timeout{10, 0};
    setsockopt(fd.Get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    while (answer.find("\r\n\r\n") == std::string::npos) {
        const ssize_t got = read(fd.Get(), buffer, sizeof(buffer));
        if (got <= 0) break;
        answer.append(buffer, static_cast<size_t>(got));
    }
    if (answer.rfind("RTSP/1.0 ", 0) != 0) return 0;
    return std::atoi(answer.c_str() + 9);
}

std::string RunTool(const std::vector<std::string>& argv, int* status = nullptr) {
    Child child(argv);
    Outcome outcome = child.Finish();
    if (status != nullptr) *status = outcome.status;
    return outcome.out;
}

// The checksum column of framemd5 lines.
std::vector<std::string> FrameHashes(const std::string& framemd5) {
    std::vector<std::string> hashes;
    std::istringstream lines(framemd5);
    for (std::string line; std::getline(lines, line);) {
        if (line.empty() || line[0] == '#') continue;
        hashes.push_back(line.substr(line.rfind(',') + 1));
    }
    return hashes;
}

std::vector<std::string> FfmpegVideoHashes(const std::string& url) {
    return {"ffmpeg", "-nostdin", "-v", "error", "-rtsp_transport", "tcp", "-probesize", "32768",
            "-analyzeduration", "500000", "-i", url, "-map", "0:v", "-f", "framemd5", "-"};
}

// The recorded chunk, made once for the program by the real plug-ins.
struct Recording {
    std::string directory;
    std::string video;  // file names
    std::string audio;
    std::vector<std::string> videoHashes;  // decoded frames of the data file
};

Recording MakeRecording() {
    Recording recording;
    char pattern[] = "/tmp/replayd-recording.XXXXXX";
    recording.directory = mkdtemp(pattern);
    int status = -1;
    RunTool({std::string(VORN_BINARY_DIR) + "/bin/segmentation-record", "--mount", recording.directory, "--seconds",
         std::to_string(kRecordSeconds), "--chunk", "60", "--video", "h264", "--audio", "pcm16"},
        &status);
    EXPECT_EQ(status, 0);
    for (const auto& entry : std::filesystem::directory_iterator(recording.directory)) {
        const std::string name = entry.path().filename();
        if (name.ends_with(".h264_3")) recording.video = name;
        if (name.ends_with(".pcm16_3")) recording.audio = name;
    }
    recording.videoHashes = FrameHashes(RunTool({"ffmpeg", "-nostdin", "-v", "error", "-f", "h264", "-i",
                                             recording.directory + "/" + recording.video, "-map", "0:v", "-f",
                                             "framemd5", "-"}));
    return recording;
}

// The sqlite3 tool waiting for the daemon's writes rather than failing on them.
std::string Sql(const std::string& database, const std::string& statement) {
    std::string output = RunTool({"sqlite3", "-cmd", ".timeout 5000", database, statement});
    while (!output.empty() && output.back() == '\n') output.pop_back();
    return output;
}

long long ReturnCode(const Variant& reply) { return GetFieldOr(kReturnCode, reply, Variant(-1LL)).get<long long>(); }
std::string ReturnMessage(const Variant& reply) {
    return GetFieldOr(kReturnMessage, reply, Variant(std::string())).get<std::string>();
}

class ReplaydTest : public ::testing::Test {
public:
    static void SetUpTestSuite() { recording_ = new Recording(MakeRecording()); }
    static void TearDownTestSuite() {
        std::filesystem::remove_all(recording_->directory);
        delete recording_;
    }

    void SetUp() override {
        ASSERT_FALSE(recording_->video.empty() || recording_->audio.empty()) << "no recording";
        ASSERT_FALSE(recording_->videoHashes.empty());
        std::filesystem::remove_all(VornRoot());
        const std::string command = std::string(VORN_SOURCE_DIR) + "/scripts/lay-out-board '" + VornRoot() +
                                    "' '" + VORN_BINARY_DIR + "' >/dev/null";
        ASSERT_EQ(std::system(command.c_str()), 0);
        log_ = std::make_unique<LogSocket>();
        mount_ = RootPath("/media/sd1");
        for (const auto& entry : std::filesystem::directory_iterator(recording_->directory)) {
            std::filesystem::copy_file(entry.path(), mount_ + "/" + entry.path().filename().string());
        }
        StorageSql(".read " + std::string(VORN_BINARY_DIR) + "/share/storage_database.sql");
        StorageSql("INSERT INTO record (record_id, record_channel_id) VALUES (1, 3);"
                   "INSERT INTO video_profile (video_profile_id, video_format_id, video_framerate, video_codec) "
                   "VALUES (1, 0, 25, 'h264');"
                   "INSERT INTO audio_profile (audio_profile_id, audio_samplerate, audio_channel_count, audio_codec) "
                   "VALUES (1, 8000, 1, 'pcm16');"
                   "INSERT INTO chunk (chunk_id, record_id, chunk_duration, chunk_video_file_name, "
                   "chunk_video_index_file_name, chunk_audio_file_name) VALUES (1, 1, " +
                   std::to_string(kRecordSeconds) + ", '" + recording_->video + "', '" + recording_->video +
                   ".index', '" + recording_->audio + "');");
        port_ = FreePort();
        ConfigSql("UPDATE archive_stream SET stream_type='RTSP', archive_stream_port=" + std::to_string(port_) +
                  ", storage_slot_id=0, chunk_id=1, archive_stream_url='rtsp://stale';");
    }

    void TearDown() override {
        if (replayd_) {
            replayd_->Signal(SIGTERM);
            const Outcome outcome = replayd_->Finish();
            EXPECT_EQ(outcome.status, 0) << outcome.err;
        }
        replayd_.reset();
        log_.reset();
    }

    void StartReplayd() {
        replayd_ = std::make_unique<Child>(std::vector<std::string>{std::string(VORN_BINARY_DIR) + "/bin/replayd"});
        ASSERT_TRUE(WaitInitialized(client_, *replayd_, kReplaydBusName));
    }

    std::string StorageSql(const std::string& statement) { return Sql(mount_ + "/storage.db", statement); }
    std::string ConfigSql(const std::string& statement) { return Sql(kConfigDatabasePath, statement); }
    std::string Url() { return ConfigSql("SELECT archive_stream_url FROM archive_stream;"); }
    std::string ExpectedUrl(int port) const { return "rtsp://127.0.0.1:" + std::to_string(port) + "/archive"; }

    Variant ArchiveStart() { return client_.Call(kReplaydBusName, kArchiveStartMember, Variant(), 20000); }
    Variant ArchiveStop() { return client_.Call(kReplaydBusName, kArchiveStopMember, Variant(), 20000); }

    // After a client left: URL cleared and the port closed, because the
    // client left: well before its session would have timed out (30 s).
    ::testing::AssertionResult StreamEndsWithItsClient() {
        const auto start = Clock::now();
        const bool ended = WaitUntil([&] { return Url().empty() && !Accepts(port_); });
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
        if (!ended || took >= kBeforeASessionTimesOut) {
            return ::testing::AssertionFailure() << "URL '" << Url() << "', port open " << Accepts(port_) << " after "
                                                 << took.count() << " ms";
        }
        std::cout << "the stream ended " << took.count() << " ms after its client left" << std::endl;
        return ::testing::AssertionSuccess();
    }

    static Recording* recording_;
    std::unique_ptr<LogSocket> log_;
    BusClient client_;
    std::unique_ptr<Child> replayd_;
    std::string mount_;
    int port_ = 0;
    std::unique_ptr<LoopbackSocket> listener_;  // a port somebody else listens on
};

Recording* ReplaydTest::recording_ = nullptr;

TEST_F(ReplaydTest, StartClearsAStaleUrlAndStopWithoutStreamAnswersOk) {
    StartReplayd();
    EXPECT_EQ(Url(), "");
    EXPECT_EQ(ReturnCode(ArchiveStop()), OK);
    const Variant info = client_.Call(kReplaydBusName, kInfoMember);
    EXPECT_EQ(ReturnCode(info), OK);
    EXPECT_EQ(ReturnMessage(info).rfind("replayd", 0), 0u);
}

TEST_F(ReplaydTest, PlaysTheRecordedChunkToFfprobeAndFfmpeg) {
    StartReplayd();
    const Variant reply = ArchiveStart();
    ASSERT_EQ(ReturnCode(reply), OK) << VariantToText(reply);
    EXPECT_EQ(GetFieldOr(kArchiveStreamUrl, reply, Variant(std::string())).get<std::string>(), ExpectedUrl(port_));
    EXPECT_EQ(Url(), ExpectedUrl(port_));
    // The server listens on the address its URL names, nowhere else.
    EXPECT_EQ(ListeningAddresses(port_), std::vector<std::string>{"0100007F"});

    int status = -1;
    const std::string streams = RunTool({"ffprobe", "-v", "error", "-rtsp_transport", "tcp", "-show_entries",
                                     "stream=codec_name,codec_type", "-of", "csv=p=0", ExpectedUrl(port_)},
                                    &status);
    EXPECT_EQ(status, 0);
    EXPECT_NE(streams.find("h264,video"), std::string::npos) << streams;
    EXPECT_NE(streams.find("aac,audio"), std::string::npos) << streams;
    EXPECT_TRUE(StreamEndsWithItsClient());

    ASSERT_EQ(ReturnCode(ArchiveStart()), OK);
    const std::string frames = RunTool(FfmpegVideoHashes(ExpectedUrl(port_)), &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(FrameHashes(frames), recording_->videoHashes);
    EXPECT_TRUE(StreamEndsWithItsClient());
}

// While one client plays, another one's DESCRIBE is refused and the first
// client still gets every frame.
TEST_F(ReplaydTest, SecondDescribeIsRefusedWhileTheFirstClientPlays) {
    StartReplayd();
    ASSERT_EQ(ReturnCode(ArchiveStart()), OK);
    Child first(FfmpegVideoHashes(ExpectedUrl(port_)));
    ASSERT_EQ(first.ReadLine(30000).rfind("#format", 0), 0u);  // its input is open: it holds the stream

    const UniqueFd second = ConnectTo(port_);
    ASSERT_TRUE(second.IsOpen());
    EXPECT_EQ(RtspRequest(second, "DESCRIBE", ExpectedUrl(port_), 1), 503);
    EXPECT_EQ(RtspRequest(second, "SETUP", ExpectedUrl(port_) + "/stream=0", 2,
                          "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n"),
              503);

    const Outcome outcome = first.Finish();
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(FrameHashes(outcome.out), recording_->videoHashes);
}

TEST_F(ReplaydTest, ClientKilledWithoutTeardownEndsTheStream) {
    StartReplayd();
    ASSERT_EQ(ReturnCode(ArchiveStart()), OK);
    {
        Child client(FfmpegVideoHashes(ExpectedUrl(port_)));
        ASSERT_EQ(client.ReadLine(30000).rfind("#format", 0), 0u);
        client.Signal(SIGKILL);
        client.Finish();
    }
    EXPECT_TRUE(StreamEndsWithItsClient());

    // A client that only asked for the description and hung up.
    ASSERT_EQ(ReturnCode(ArchiveStart()), OK);
    {
        const UniqueFd raw = ConnectTo(port_);
        EXPECT_EQ(RtspRequest(raw, "DESCRIBE", ExpectedUrl(port_), 1), 200);
    }
    EXPECT_TRUE(StreamEndsWithItsClient());

    // The next start plays normally.
    ASSERT_EQ(ReturnCode(ArchiveStart()), OK);
    int status = -1;
    const std::string streams = RunTool({"ffprobe", "-v", "error", "-rtsp_transport", "tcp", "-show_entries",
                                     "stream=codec_name", "-of", "csv=p=0", ExpectedUrl(port_)},
                                    &status);
    EXPECT_EQ(status, 0);
    EXPECT_NE(streams.find("h264"), std::string::npos);
}

TEST_F(ReplaydTest, ArchiveStopAndSigtermEndTheStream) {
    StartReplayd();
    ASSERT_EQ(ReturnCode(ArchiveStart()), OK);
    ASSERT_TRUE(Accepts(port_));
    EXPECT_EQ(ReturnCode(ArchiveStop()), OK);
    EXPECT_EQ(Url(), "");
    EXPECT_FALSE(Accepts(port_));

    ASSERT_EQ(ReturnCode(ArchiveStart()), OK);
    replayd_->Signal(SIGTERM);
    const Outcome outcome = replayd_->Finish();
    replayd_.reset();
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(Url(), "");
    EXPECT_FALSE(Accepts(port_));
}

struct FailedStart {
    const char* what;
    std::function<void(ReplaydTest&)> damage;
    long long code;
    std::string message;  // prefix; empty: not checked
};

// Every failed start answers the error, stops the stream that was playing
// and leaves no URL behind; the daemon goes on serving.
TEST_F(ReplaydTest, FailedStartsAnswerTheErrorAndLeaveNoUrl) {
    const std::string video = recording_->video;
    auto config = [](const std::string& sql) {
        return [sql](ReplaydTest& test) { test.ConfigSql("UPDATE archive_stream SET " + sql + ";"); };
    };
    auto storage = [](const std::string& sql) {
        return [sql](ReplaydTest& test) { test.StorageSql(sql); };
    };
    const FailedStart cases[] = {
        {"port 1023", config("archive_stream_port=1023"), UNKNOWN, kArchiveStreamPort},
        {"port 65536", config("archive_stream_port=65536"), UNKNOWN, kArchiveStreamPort},
        {"slot 3", config("storage_slot_id=3"), UNKNOWN, kStorageSlotId},
        {"missing chunk", config("chunk_id=99"), UNKNOWN, kRecordId},
        {"stream type", config("stream_type='HTTP'"), GST_NO_SOURCE, ""},
        {"no profiles", storage("DELETE FROM video_profile; DELETE FROM audio_profile;"), GST_NO_SOURCE, ""},
        {"frame rate 0", storage("UPDATE video_profile SET video_framerate=0;"), INTERNAL, "Video frame rate error"},
        {"damaged index",
         [video](ReplaydTest& test) { std::ofstream(test.mount_ + "/" + video + ".index", std::ios::binary) << "x"; },
         INTERNAL, "Index file prefix error"},
        {"index is a directory",
         [video](ReplaydTest& test) {
             std::filesystem::remove(test.mount_ + "/" + video + ".index");
             std::filesystem::create_directory(test.mount_ + "/" + video + ".index");
         },
         INTERNAL, "Index file stat error"},
        {"data file missing", [video](ReplaydTest& test) { std::filesystem::remove(test.mount_ + "/" + video); },
         INTERNAL, "Frames file stat error"},
        {"name outside the slot", storage("UPDATE chunk SET chunk_audio_file_name='../../../etc/passwd';"), INTERNAL,
         "Recorded file name error"},
        {"port in use",
         [](ReplaydTest& test) {
             test.listener_ = std::make_unique<LoopbackSocket>(FreePort(), true);
             test.ConfigSql("UPDATE archive_stream SET archive_stream_port=" + std::to_string(test.listener_->Port()) +
                            ";");
         },
         GST_INIT, "Error attaching RTSP server"},
    };
    StartReplayd();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A chunk plays...
        ConfigSql("UPDATE archive_stream SET stream_type='RTSP', archive_stream_port=" + std::to_string(port_) +
                  ", storage_slot_id=0, chunk_id=1;");
        ASSERT_EQ(ReturnCode(ArchiveStart()), OK);
        ASSERT_TRUE(Accepts(port_));
        // ...and the next start fails.
        c.damage(*this);
        const Variant reply = ArchiveStart();
        EXPECT_EQ(ReturnCode(reply), c.code) << VariantToText(reply);
        EXPECT_EQ(ReturnMessage(reply).rfind(c.message, 0), 0u) << ReturnMessage(reply);
        EXPECT_EQ(Url(), "");
        EXPECT_FALSE(Accepts(port_));
        EXPECT_EQ(ReturnCode(client_.Call(kReplaydBusName, kInitializationMember)), OK);
        // Repair for the next case.
        std::filesystem::remove_all(mount_ + "/" + video + ".index");
        std::filesystem::copy_file(recording_->directory + "/" + video + ".index", mount_ + "/" + video + ".index");
        std::filesystem::copy_file(recording_->directory + "/" + video, mount_ + "/" + video,
                                   std::filesystem::copy_options::overwrite_existing);
        StorageSql("DELETE FROM video_profile; DELETE FROM audio_profile;"
                   "INSERT INTO video_profile (video_profile_id, video_format_id, video_framerate, video_codec) "
                   "VALUES (1, 0, 25, 'h264');"
                   "INSERT INTO audio_profile (audio_profile_id, audio_samplerate, audio_channel_count, audio_codec) "
                   "VALUES (1, 8000, 1, 'pcm16');"
                   "UPDATE chunk SET chunk_audio_file_name='" + recording_->audio + "';");
    }
}

// A row without a stream type is refused before anything changes: the chunk
// being played goes on.
TEST_F(ReplaydTest, UnreadableStreamTypeKeepsThePlayingChunk) {
    StartReplayd();
    ASSERT_EQ(ReturnCode(ArchiveStart()), OK);
    ConfigSql("UPDATE archive_stream SET stream_type=NULL;");
    const Variant reply = ArchiveStart();
    EXPECT_EQ(ReturnCode(reply), UNKNOWN);
    EXPECT_EQ(ReturnMessage(reply).rfind(kStreamType, 0), 0u);
    EXPECT_EQ(Url(), ExpectedUrl(port_));
    EXPECT_TRUE(Accepts(port_));
}

size_t OpenFds(pid_t pid) {
    size_t count = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
        ++count;
    }
    return count;
}

long ResidentKb(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    }
    return -1;
}

// The files of the chunk that the process holds open.
size_t HeldChunkFiles(pid_t pid, const std::string& mount) {
    size_t count = 0;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
        if (std::filesystem::read_symlink(entry.path(), error).string().rfind(mount + "/", 0) == 0) ++count;
    }
    return count;
}

// A client that plays the chunk to its end and tears the session down: the
// media goes with the server, its threads and its files with it, every time.
// The stream has closed the chunk's files by the time it reports its stop
// (the URL cleared).
TEST_F(ReplaydTest, PlaybacksToTheEndLeaveNothingBehind) {
    StartReplayd();
    size_t fds = 0;
    for (int play = 0; play < 3; ++play) {
        SCOPED_TRACE(play);
        ASSERT_EQ(ReturnCode(ArchiveStart()), OK);
        int status = -1;
        const std::string frames = RunTool(FfmpegVideoHashes(ExpectedUrl(port_)), &status);
        EXPECT_EQ(status, 0);
        EXPECT_EQ(FrameHashes(frames), recording_->videoHashes);
        ASSERT_TRUE(WaitUntil([&] { return Url().empty(); }, 10s));
        EXPECT_EQ(HeldChunkFiles(replayd_->Pid(), mount_), 0u);
        ASSERT_TRUE(WaitUntil([&] { return !Accepts(port_); }, 10s));
        if (play == 0) fds = OpenFds(replayd_->Pid());
    }
    EXPECT_TRUE(WaitUntil([&] { return OpenFds(replayd_->Pid()) <= fds; }, 10s))
        << OpenFds(replayd_->Pid()) << " fds, " << fds << " after the first playback";
}

// The slot's folder mounted over itself: the chunk's files are opened on that
// mount. Whatever a failure leaves mounted goes lazily at the end.
struct BindMount {
    explicit BindMount(const std::string& folder) : path(folder) {
        int status = -1;
        RunTool({"mount", "--bind", path, path}, &status);
        on = status == 0;
    }
    ~BindMount() {
        if (on) RunTool({"umount", "-l", path});
    }
    BindMount(const BindMount&) = delete;
    BindMount& operator=(const BindMount&) = delete;
    std::string path;
    bool on = false;
};

// One way a playing stream stops: `end` plays and ends it, and returns once
// the stop is reported (the owner's reply, or the URL cleared for a stream
// that ended by itself).
class ReplaydEndingTest;
struct Ending {
    const char* name;
    std::function<void(ReplaydEndingTest&)> end;
};
void PrintTo(const Ending& ending, std::ostream* out) { *out << ending.name; }

class ReplaydEndingTest : public ReplaydTest, public ::testing::WithParamInterface<Ending> {
public:
    // A client that holds the stream: its input is open, frames flow.
    std::unique_ptr<Child> PlayingClient() {
        auto client = std::make_unique<Child>(FfmpegVideoHashes(ExpectedUrl(port_)));
        EXPECT_EQ(client->ReadLine(30000).rfind("#format", 0), 0u);
        return client;
    }
    void StoppedByItself() { EXPECT_TRUE(WaitUntil([&] { return Url().empty(); }, 10s)) << Url(); }
};

// However a stream stops, it leaves the medium it was played from free: when
// the stop is reported replayd holds no file of the chunk, and the slot
// unmounts at once, as a card taken out does, with no "target is busy".
TEST_P(ReplaydEndingTest, AnEndedSessionLeavesItsMediumFreeToUnmount) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounts the slot";
    StartReplayd();
    BindMount slot(mount_);
    ASSERT_TRUE(slot.on);
    ASSERT_EQ(ReturnCode(ArchiveStart()), OK);
    ASSERT_TRUE(Accepts(port_));

    GetParam().end(*this);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(Url(), "");
    EXPECT_EQ(HeldChunkFiles(replayd_->Pid(), mount_), 0u);
    Child umount({"umount", mount_});
    const Outcome outcome = umount.Finish();
    slot.on = outcome.status != 0;
    EXPECT_FALSE(slot.on) << outcome.err;
    EXPECT_TRUE(WaitUntil([&] { return !Accepts(port_); }));
}

const Ending kEndings[] = {
    {"PlayedToTheEnd",
     [](ReplaydEndingTest& t) {
         RunTool(FfmpegVideoHashes(t.ExpectedUrl(t.port_)));
         t.StoppedByItself();
     }},
    {"ClientKilled",
     [](ReplaydEndingTest& t) {
         auto client = t.PlayingClient();
         client->Signal(SIGKILL);
         client->Finish();
         t.StoppedByItself();
     }},
    // ffmpeg sends TEARDOWN when it has read the second it was asked for.
    {"TeardownWhilePlaying",
     [](ReplaydEndingTest& t) {
         RunTool({"ffmpeg", "-nostdin", "-v", "error", "-rtsp_transport", "tcp", "-i", t.ExpectedUrl(t.port_), "-t",
                  "1", "-map", "0:v", "-f", "framemd5", "-"});
         t.StoppedByItself();
     }},
    {"DescribedAndHungUp",
     [](ReplaydEndingTest& t) {
         {
             const UniqueFd raw = ConnectTo(t.port_);
             EXPECT_EQ(RtspRequest(raw, "DESCRIBE", t.ExpectedUrl(t.port_), 1), 200);
         }
         t.StoppedByItself();
     }},
    {"ArchiveStopWhilePlaying",
     [](ReplaydEndingTest& t) {
         auto client = t.PlayingClient();
         EXPECT_EQ(ReturnCode(t.ArchiveStop()), OK);
     }},
    // The next start stops the stream before it reads what to play.
    {"NextStartWhilePlaying",
     [](ReplaydEndingTest& t) {
         auto client = t.PlayingClient();
         t.ConfigSql("UPDATE archive_stream SET stream_type='HTTP';");
         EXPECT_EQ(ReturnCode(t.ArchiveStart()), GST_NO_SOURCE);
     }},
};

std::string EndingName(const ::testing::TestParamInfo<Ending>& ending) { return ending.param.name; }

INSTANTIATE_TEST_SUITE_P(Endings, ReplaydEndingTest, ::testing::ValuesIn(kEndings), EndingName);

TEST_F(ReplaydTest, TwentyStartStopCyclesKeepFdsAndMemoryFlat) {
    // Freed memory is handed back at once, so that growth shows.
    const char* asan = std::getenv("ASAN_OPTIONS");
    setenv("ASAN_OPTIONS", (std::string(asan ? asan : "") + ":quarantine_size_mb=0").c_str(), 1);
    StartReplayd();
    if (asan != nullptr) setenv("ASAN_OPTIONS", asan, 1);

    auto cycle = [&] {
        ASSERT_EQ(ReturnCode(ArchiveStart()), OK);
        {
            // A client makes a media, then hangs up: the stream ends by itself.
            const UniqueFd raw = ConnectTo(port_);
            ASSERT_EQ(RtspRequest(raw, "DESCRIBE", ExpectedUrl(port_), 1), 200);
        }
        ASSERT_TRUE(StreamEndsWithItsClient());
        ASSERT_EQ(ReturnCode(ArchiveStart()), OK);
        ASSERT_EQ(ReturnCode(ArchiveStop()), OK);
        ASSERT_FALSE(Accepts(port_));
    };
    for (int i = 0; i < 3; ++i) cycle();
    const size_t fds = OpenFds(replayd_->Pid());
    const long rss = ResidentKb(replayd_->Pid());
    for (int i = 0; i < 20; ++i) {
        SCOPED_TRACE(i);
        cycle();
        if (HasFatalFailure()) return;
    }
    // The media's threads wind down on their own after the server is gone.
    EXPECT_TRUE(WaitUntil([&] { return OpenFds(replayd_->Pid()) <= fds; }, 10s))
        << OpenFds(replayd_->Pid()) << " fds, " << fds << " before";
    const long grown = ResidentKb(replayd_->Pid()) - rss;
#if !defined(__SANITIZE_THREAD__)
    // ThreadSanitizer keeps what it knows of every thread that ever ran, and
    // each cycle's media runs new ones: its memory grows with no leak of ours.
    EXPECT_LT(grown, 8 * 1024) << grown << " kB more after 20 cycles";
#endif
    std::cerr << "20 cycles: " << OpenFds(replayd_->Pid()) << " fds (" << fds << " before), RSS +" << grown
              << " kB\n";
}

}  // namespace
}  // namespace vorn
