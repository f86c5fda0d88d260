// A client that knows only helmd's "command" drives the real media daemon on
// a simulated board with its three media (ext4 images on loop devices): a
// channel is configured, enabled, asked to record and to stop, its live
// stream asked for, and a card is formatted, unmounted and mounted again,
// every state seen through the list commands.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>

#include "common/system_exec.h"
#include "control/tests/channels/commands_fixture.h"

namespace helmd_test {
namespace {

using namespace std::chrono_literals;

constexpr long long kSlotEmpty = 0;
constexpr long long kSlotReady = 2;
constexpr long long kSlotRecording = 3;
constexpr long long kCard = 1;  // the second SD card slot

// A loopback port nobody listens on right now.
int FreePort() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
}

bool Eventually(const std::function<bool()>& condition, std::chrono::seconds limit = 90s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(200ms);
    }
    return true;
}

// Undoes every mount and loop device of the board; a medium the media daemon
// has just let go of may take a moment to come free.
void ReleaseMounts() {
    const std::string release =
        "'" + std::string(VORN_SOURCE_DIR) + "/platform/devices/release-mounts' '" + VornRoot() + "'";
    const std::string held = "losetup -l -n -O BACK-FILE | grep -qF '" + VornRoot() + "/'";
    Eventually([&] { return std::system(release.c_str()) == 0 && std::system(held.c_str()) != 0; }, 30s);
}

class MediaBoard : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_EQ(::geteuid(), 0u) << "the board's media are loop-mounted images: run as root";
        ReleaseMounts();
        std::filesystem::remove_all(VornRoot());
        const std::string layOut = "'" + std::string(VORN_SOURCE_DIR) + "/scripts/lay-out-board' --media '" +
                                   VornRoot() + "' '" + VORN_BINARY_DIR + "' >/dev/null";
        ASSERT_EQ(std::system(layOut.c_str()), 0);
        // Both channels' sources on; the media daemon builds channel 0 at
        // its start, channel 1 stays off.
        Sql(kConfigDatabasePath,
            "UPDATE record_channel_list SET record_channel_enable=(record_channel_id=0); "
            "UPDATE video_source_list SET video_enable=1, video_codec='h264', video_framerate=25, video_format_id=0; "
            "UPDATE audio_source_list SET audio_enable=1, audio_format_id=11; "
            "UPDATE stream_list SET stream_port=20000+record_channel_id; UPDATE archive_stream SET archive_stream_port=20010;");
        PreloadI2cStandin();
        log_ = new LogSocket();
        client_ = new BusClient();
        helmd_ = new HelmdProcess();
        ASSERT_TRUE(helmd_->WaitReady(*client_)) << "helmd did not start";
        mediad_ = new Child(std::vector<std::string>{std::string(VORN_BINARY_DIR) + "/bin/mediad"});
        ASSERT_TRUE(Eventually([] {
            const Variant reply = client_->Call(kMediadBusName, kInitializationMember, MapVariant{}, 1000);
            return reply.valid() && ReturnCode(reply) == OK;
        })) << "mediad did not start";
    }
    static void TearDownTestSuite() {
        for (Child* child : {mediad_, helmd_ != nullptr ? &helmd_->Process() : nullptr}) {
            if (child == nullptr) continue;
            child->Signal(SIGTERM);
            const Outcome outcome = child->Finish();
            EXPECT_EQ(outcome.err.find("Sanitizer"), std::string::npos) << outcome.err;
        }
        if (log_ != nullptr) {
            std::ofstream lines(RootPath("/var/log/test-log-lines"));
            for (const std::string& line : log_->Lines()) lines << line << "\n";
        }
        delete mediad_;
        delete helmd_;
        delete client_;
        delete log_;
        mediad_ = nullptr;
        helmd_ = nullptr;
        client_ = nullptr;
        log_ = nullptr;
        ReleaseMounts();
    }

    void SetUp() override {
        session_ = Md5Hex("session of admin");
        Sql(kUsersDatabasePath, "UPDATE users SET session='" + session_ + "' WHERE user_login='admin';");
    }

    Variant Run(MapVariant request) {
        request[kSession] = session_;
        return client_->Command(request);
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
    long long SlotState(long long slot) { return GetFieldOr(kStorageState, Slot(slot), Variant(-2LL)).get<long long>(); }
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
    static bool Mounted(const std::string& path) {
        return ReadText("/proc/mounts").find(" " + path + " ") != std::string::npos;
    }

    static inline LogSocket* log_ = nullptr;
    static inline BusClient* client_ = nullptr;
    static inline HelmdProcess* helmd_ = nullptr;
    static inline Child* mediad_ = nullptr;
    std::string session_;
};

// The channel's settings and recording flag reach the media daemon, which
// rebuilds the channel; a live stream it does not start is the command's
// failure, and the stream row does not claim a running stream.
TEST_F(MediaBoard, ChannelCommandsReachTheMediaDaemon) {
    ASSERT_TRUE(Eventually([&] { return SlotState(2) == kSlotReady || SlotState(2) == kSlotRecording; }))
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

    for (const long long id : {0LL, 1LL}) {
        // The rows keep their ports after a failed start: each channel its own.
        const int port = FreePort() + static_cast<int>(id);
        reply = Run({{kAct, "start_stream"}, {kRecordChannelId, id}, {kStreamType, "RTSP"}, {kStreamPort, port},
                     {kStreamBitrate, 500000}, {kStreamFramerate, 10}});
        if (ReturnCode(reply) == Success(42)) {
            // A media daemon that attaches the stream gives its address.
            EXPECT_EQ(GetFieldOr(kStreamUrl, reply, Variant("")).get<std::string>(),
                      "rtsp://127.0.0.1:" + std::to_string(port) + "/channel_" + std::to_string(id));
            EXPECT_EQ(ReturnCode(Run({{kAct, "stop_stream"}, {kRecordChannelId, id}})), Success(41));
        } else {
            EXPECT_EQ(ReturnCode(reply), UNKNOWN) << VariantToText(reply);
            EXPECT_EQ(Message(reply).rfind("com.quorsel.mediad start_stream", 0), 0u) << Message(reply);
        }
    }
    // Channel 1 is not built: its stream cannot start.
    EXPECT_EQ(ReturnCode(reply), UNKNOWN);
    reply = Run({{kAct, "stop_stream"}, {kRecordChannelId, 1}});
    EXPECT_EQ(ReturnCode(reply), Success(41)) << VariantToText(reply);
    EXPECT_EQ(GetFieldOr(kStreamEnable, ListRow("get_stream_list", kStreamList, 1), Variant()), Variant(0LL));

    reply = Run({{kAct, "disable_record_channel"}, {kRecordChannelId, 0}});
    EXPECT_EQ(ReturnCode(reply), Success(32)) << VariantToText(reply);
}

TEST_F(MediaBoard, CardFormattedUnmountedAndMounted) {
    ASSERT_TRUE(Eventually([&] { return SlotState(kCard) == kSlotReady; })) << VariantToText(Slot(kCard));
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
    EXPECT_TRUE(Eventually([&] {
        const long long state = SlotState(kCard);
        seen.insert(state);
        return state == kSlotReady &&
               GetFieldOr(kStorageDescription, Slot(kCard), Variant("")).get<std::string>() == "Fresh_card";
    })) << VariantToText(Slot(kCard));
    EXPECT_TRUE(seen.count(4) + seen.count(7) > 0) << "the slot never showed the format";
    EXPECT_TRUE(Mounted(mountPath));
    EXPECT_EQ(Sql(mountPath + "/storage.db", "SELECT COUNT(*) FROM sqlite_master WHERE name='left_over';"), "0")
        << "a fresh recording database";

    reply = Run({{kAct, "storage_unmount"}, {kStorageSlotId, kCard}});
    ASSERT_EQ(ReturnCode(reply), Success(59)) << VariantToText(reply);
    EXPECT_TRUE(Eventually([&] { return SlotState(kCard) == kSlotEmpty && !Mounted(mountPath); }))
        << VariantToText(Slot(kCard));
    // Nothing to act on without a mounted medium.
    reply = Run({{kAct, "set_storage_read_only"}, {kStorageSlotId, kCard}});
    EXPECT_EQ(ReturnCode(reply), ARGUMENT);

    reply = Run({{kAct, "storage_mount"}, {kStorageSlotId, kCard}});
    ASSERT_EQ(ReturnCode(reply), Success(58)) << VariantToText(reply);
    EXPECT_TRUE(Eventually([&] { return SlotState(kCard) == kSlotReady && Mounted(mountPath); }))
        << VariantToText(Slot(kCard));
}

}  // namespace
}  // namespace helmd_test
