// mediad's D-Bus members as the control daemon and the hot-plug handler use
// them, on a simulated board with media in its slots: requests checked
// before anything runs, slot work away from the loop (measured by the
// heartbeat), the format description handed over as one word, presence
// strings, the input watch and the front-panel key.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/constants.h"
#include "common/dbus/bus_connection.h"
#include "common/dbus/bus_message.h"
#include "common/dbus/dbus_wire.h"
#include "common/devices/device_paths.h"
#include "common/paths.h"
#include "common/system_exec.h"
#include "common/testing/board_root.h"
#include "common/testing/board_slots.h"
#include "common/testing/config_write_hold.h"
#include "common/testing/log_socket.h"
#include "common/testing/signal_listener.h"
#include "common/testing/standin_hold.h"
#include "media/storage/storage_params.h"
#include "media/tests/media_pipeline_fixture.h"
#include "media/tests/mediad_process_fixture.h"

namespace vorn {
namespace {

using namespace std::chrono_literals;
using test::SlotMounted;
using test::SlotState;
using test::WaitUntil;

std::string SourceScript(const std::string& name) { return std::string(VORN_SOURCE_DIR) + "/platform/devices/" + name; }

// Signals as the control daemon and the hot-plug handler send them.
class SignalSender {
public:
    SignalSender() { connection_.Connect(); }
    void Emit(const std::string& member, const Variant& body) {
        BusMessage signal;
        ASSERT_TRUE(signal.NewSignal(kObjectPath, kSignalInterface, member));
        AppendVariant(body, signal);
        ASSERT_EQ(connection_.SendSignal(signal), 0);
    }
    // The presence form: one plain string.
    void EmitPath(const std::string& member, const std::string& path) {
        BusMessage signal;
        ASSERT_TRUE(signal.NewSignal(kObjectPath, kSignalInterface, member));
        ASSERT_TRUE(signal.AppendString(path));
        ASSERT_EQ(connection_.SendSignal(signal), 0);
    }

private:
    BusConnection connection_;
};

std::string LedMode(const std::string& name) {
    std::ifstream trigger(LedDirectory(name) + "/trigger");
    std::string mode;
    std::getline(trigger, mode);
    if (mode == "none") {
        std::ifstream brightness(LedDirectory(name) + "/brightness");
        std::getline(brightness, mode);
    }
    return mode;
}

// The sysfs host of a card slot, as the hot-plug handler names it.
std::string CardHost(int slot) {
    return RootPath(slot == 0 ? "/sys/devices/platform/ocp/ocp:l4ls@48000000/48060000.mmc/mmc_host/mmc0"
                              : "/sys/devices/platform/ocp/ocp:l4ls@48000000/481d8000.mmc/mmc_host/mmc1");
}

// A card pulled and its removal handled: out of its slot, unmounted.
bool CardGone(int slot) {
    return SlotState(slot) == STORAGE_STATE_EMPTY && !SlotMounted(static_cast<STORAGE_SLOT_ID_LIST>(slot));
}

// A register of the first decoder, replaced in one step (a reader never
// sees the file empty).
void SetRegister(const std::string& reg, const std::string& bytes) {
    const std::string path = RootPath("/var/lib/standin/i2c/i2c-1/5c/" + reg);
    std::ofstream(path + ".new") << bytes << "\n";
    std::filesystem::rename(path + ".new", path);
}

// A fresh board; with media, small ext4 images in the named slots.
class MediadMembers : public ::testing::Test {
protected:
    void SetUp() override {
        ReleaseMedia();
        LayOutBoard();
        test::EnableFactoryChannels();
        PrepareDaemonEnvironment();
        log_ = std::make_unique<LogSocket>();
    }
    void TearDown() override {
        log_.reset();
        ReleaseMedia();
    }
    static void ReleaseMedia() {
        if (!VornRoot().empty()) std::system(("'" + SourceScript("release-mounts") + "' '" + VornRoot() + "'").c_str());
    }
    // A medium as the board's own: a password of its own, stored in
    // storage_passwd.db, and put in unlocked.
    void InsertMedium(const std::string& slot, const std::string& label, const std::string& size = "64M") {
        const std::string image = RootPath("/images/" + slot + ".img");
        const std::string mediaSlot = "'" + SourceScript("media-slot") + "' '" + VornRoot() + "' ";
        std::filesystem::create_directories(RootPath("/images"));
        const std::string prep = RootPath("/images/prep-" + slot);
        SystemExec("truncate -s " + size + " '" + image + "' && mkfs.ext4 -q -F -L " + label + " '" + image +
                       "' && mkdir -p '" + prep + "' && mount -o loop '" + image + "' '" + prep + "'",
                   {0});
        Sql(prep + "/storage.db", ".read " + std::string(VORN_BINARY_DIR) + "/share/storage_database.sql");
        SystemExec("umount '" + prep + "'", {0});
        SystemExec(mediaSlot + "insert " + slot + " '" + image + "'", {0});
        std::string state = SystemExec(mediaSlot + "state " + slot, {0});
        while (!state.empty() && state.back() == '\n') state.pop_back();
        const std::string password = "pw" + label;
        std::string cid = std::filesystem::path(state).filename().string();
        if (slot == "hdd") {
            cid = SystemExec("head -n 1 '" + state + "/model' | tr -d '\\n'; printf ' '; head -n 1 '" + state +
                                 "/serial' | tr -d '\\n'",
                             {0});
            std::ofstream(state + "/enabled") << "1\n";
        }
        std::ofstream(state + "/password") << password << "\n";
        Sql(RootPath("/var/lib/vorn/storage_passwd.db"),
            "INSERT OR REPLACE INTO storage_password_list (storage_cid, storage_password, storage_description, "
            "storage_total_space) VALUES ('" + cid + "', '" + password + "', '" + label + "', 0);");
        SystemExec(mediaSlot + "unlock " + slot, {0});
    }
    void ExpectCleanExit(Mediad& mediad) {
        EXPECT_EQ(ReturnCode(client_.Call(kMediadBusName, kExitMember)), OK);
        EXPECT_EQ(mediad.Finish(), 0);
    }
    // Two cards with room to record (sparse images).
    void InsertCards() {
        InsertMedium("sd1", "CARD", "4G");
        InsertMedium("sd2", "SPARE", "4G");
    }
    // Takes a card out and tells mediad so, as the README's block does.
    void PullCard(int slot) {
        const std::string name = slot == 0 ? "sd1" : "sd2";
        SystemExec("'" + SourceScript("media-slot") + "' '" + VornRoot() + "' remove " + name, {0});
        sender_.EmitPath(kStorageRemoveMember, CardHost(slot));
    }
    std::string StandinCalls() const {
        std::ifstream calls(RootPath("/var/log/standin-calls.log"));
        return std::string(std::istreambuf_iterator<char>(calls), {});
    }
    // Reads of the first video decoder's status register (what the input
    // watch does each pass) that answered `status`.
    static std::size_t DecoderStatusReads(const std::string& status) {
        std::ifstream transfers(RootPath("/var/log/i2c-transfers.log"));
        std::size_t count = 0;
        bool asked = false;
        for (std::string line; std::getline(transfers, line);) {
            if (line.rfind("i2c-1 5c ", 0) != 0) continue;
            count += asked && line == "i2c-1 5c read " + status;
            asked = line == "i2c-1 5c write 88";
        }
        return count;
    }
    std::size_t LogCount(const std::string& fragment) const {
        std::size_t count = 0;
        for (const std::string& line : log_->Lines()) count += line.find(fragment) != std::string::npos;
        return count;
    }

    std::unique_ptr<LogSocket> log_;
    BusClient client_;
    SignalSender sender_;
};

TEST_F(MediadMembers, RequestsAreCheckedAndAnsweredAsTheCallersExpect) {
    Mediad mediad;
    ASSERT_TRUE(mediad.WaitReady(client_));

    struct Case {
        std::string member;
        MapVariant body;
        std::string key;  // the refused key, "" for OK
        long long code = UNKNOWN;
    };
    const std::vector<Case> cases = {
        {kStorageDeleteChunkMember, {}, kStorageSlotId},
        {kStorageDeleteChunkMember, {{kStorageSlotId, 0LL}}, kChunkId},
        {kStorageDeleteChunkMember, {{kStorageSlotId, 3LL}, {kChunkId, 1LL}}, kStorageSlotId},
        {kRecordChannelGetLevelMember, {}, kRecordChannelId},
        {kRecordChannelGetLevelMember, {{kRecordChannelId, 9LL}}, kRecordChannelId, ARGUMENT},
        {kRecordChannelGetLevelMember, {{kRecordChannelId, 0LL}}, ""},
        {kStopStreamMember, {{kRecordChannelId, "zero"}}, kRecordChannelId},
        {kResetChannelMember, {}, kRecordChannelId},
        {kResetAudioMember, {}, kAudioSourceId},
        {kResetVideoMember, {{kVideoSourceId, -1LL}}, kVideoSourceId},
        {kStartStreamMember, {}, kRecordChannelId},
        {kRtspSessionsMember, {}, kRecordChannelId},
        {kRtspSessionsMember, {{kRecordChannelId, 1LL}}, ""},
        {kTemperature, {{kStorageSlotId, 4LL}}, kStorageSlotId},
        {kStorageFormatMember, {}, kStorageSlotId},
        {kStorageFormatMember, {{kStorageSlotId, 3LL}}, kStorageSlotId},
        {kStorageUnmountMember, {{kStorageSlotId, -1LL}}, kStorageSlotId},
        {kStorageSetReadOnlyMember, {{kStorageSlotId, 1LL << 40}}, kStorageSlotId},
        {kStopChannelMember, {}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.member + " " + VariantToText(c.body));
        const Variant reply = client_.Call(kMediadBusName, c.member, c.body, 30000);
        if (c.key.empty()) {
            EXPECT_EQ(ReturnCode(reply), OK);
            continue;
        }
        EXPECT_EQ(ReturnCode(reply), c.code);
        EXPECT_EQ(GetFieldOr(kReturnMessage, reply, Variant("")).get<std::string>().rfind(c.key, 0), 0u)
            << "the message begins with the key: " << VariantToText(reply);
    }

    // Slot 3 is "none": no temperature, still OK.
    const Variant none = client_.Call(kMediadBusName, kTemperature, MapVariant{{kStorageSlotId, 3LL}});
    EXPECT_EQ(ReturnCode(none), OK);
    EXPECT_FALSE(HasField(kTemperature, none));
    const Variant stream = client_.Call(kMediadBusName, kStartStreamMember, MapVariant{{kRecordChannelId, 7LL}});
    EXPECT_EQ(ReturnCode(stream), UNKNOWN);
    EXPECT_EQ(GetFieldOr(kStreamUrl, stream, Variant("x")).get<std::string>(), "");

    // Signals naming no slot or channel of the board are refused and logged.
    sender_.Emit(kStorageMountMember, MapVariant{{kStorageSlotId, 3LL}});
    sender_.Emit(kStorageUnmountMember, MapVariant{{kStorageSlotId, 7LL}});
    sender_.Emit(kSlotUpdateMember, MapVariant{{kStorageSlotId, 1LL << 40}});
    sender_.Emit(kStorageFormatMember, MapVariant{{kStorageSlotId, 0LL}, {kStoragePasswordEnable, 2LL},
                                                  {kStorageDescription, "X"}});
    sender_.Emit(kUpdateChannelMember, MapVariant{{kRecordChannelId, 9LL}});
    sender_.Emit(kMotionStartMember, MapVariant{{kRecordChannelId, 3LL}});
    ASSERT_TRUE(WaitUntil([&] { return LogCount("|ARGUMENT|record_channel_id") >= 2; }))
        << ::testing::PrintToString(log_->Lines());
    EXPECT_TRUE(WaitUntil([&] { return LogCount("storage_slot_id") >= 3; }));
    EXPECT_TRUE(WaitUntil([&] { return LogCount("storage_password_enable") >= 1; }));
    EXPECT_EQ(StandinCalls().find("mksdrecord"), std::string::npos) << "nothing was formatted";

    // The first decoder loses its sync: one line, however many passes of the
    // watch find it lost, and none when it comes back.
    SetRegister("88", "00");
    ASSERT_TRUE(log_->WaitFor("|VIDEO_SYNC_OFF|Channel 1", 20s));
    const std::size_t lost = DecoderStatusReads("00");
    ASSERT_TRUE(WaitUntil([&] { return DecoderStatusReads("00") >= lost + 3; })) << "the watch reads on";
    const std::size_t locked = DecoderStatusReads("06");
    SetRegister("88", "06");
    // Two passes saw the sync back: the first one's lines are out.
    ASSERT_TRUE(WaitUntil([&] { return DecoderStatusReads("06") >= locked + 2; }));
    // Any line of the passes so far comes before the answer to a signal sent now.
    const std::size_t refused = LogCount("|ARGUMENT|record_channel_id");
    sender_.Emit(kUpdateChannelMember, MapVariant{{kRecordChannelId, 9LL}});
    ASSERT_TRUE(WaitUntil([&] { return LogCount("|ARGUMENT|record_channel_id") > refused; }));
    EXPECT_EQ(LogCount("|VIDEO_SYNC_OFF|"), 1u) << ::testing::PrintToString(log_->Lines());

    EXPECT_EQ(ReturnCode(client_.Call(kMediadBusName, kExitMember)), OK);
    EXPECT_EQ(mediad.Finish(), 0);
}

TEST_F(MediadMembers, SlotWorkRunsOffTheLoopAndTheDescriptionStaysOneWord) {
    InsertMedium("sd1", "OLD");
    Mediad mediad;
    ASSERT_TRUE(mediad.WaitReady(client_));
    ASSERT_TRUE(WaitUntil([] { return SlotMounted(STORAGE_SLOT_SD1); }, 60s))
        << "slot 0 initialised after its settle: " << ::testing::PrintToString(log_->Lines());

    // The method only makes the slot busy: an empty answer, nothing formatted.
    BusClient caller;
    const Variant begun = caller.Call(kMediadBusName, kStorageFormatMember, MapVariant{{kStorageSlotId, 0LL}}, 30000);
    EXPECT_FALSE(begun.valid()) << VariantToText(begun);
    EXPECT_EQ(caller.LastError(), "");
    EXPECT_EQ(StandinCalls().find("mksdrecord"), std::string::npos);

    // The format script is held until the test lets it go; the loop beats
    // meanwhile (a loop that ran the format itself would send none).
    test::StandinHold held("mksdrecord.sh");  // the format script waits before its work
    const HeartbeatWatch heartbeats(kMediadModule);
    const std::string sentinel = RootPath("/formatted-by-shell");
    const std::string description = "N$(touch " + sentinel + ")";
    sender_.Emit(kStorageFormatMember, MapVariant{{kStorageSlotId, 0LL},
                                                  {kStoragePasswordEnable, 1LL},
                                                  {kStorageDescription, description}});
    ASSERT_TRUE(WaitUntil([&] { return StandinCalls().find("mksdrecord.sh") != std::string::npos; }, 30s))
        << ::testing::PrintToString(log_->Lines());
    const auto running = Clock::now();
    EXPECT_TRUE(WaitUntil([&] { return heartbeats.CountBetween(running, Clock::now()) >= 3; }))
        << "the loop stopped beating during the format";
    EXPECT_EQ(ReturnCode(client_.Call(kMediadBusName, kInfoMember)), OK) << "answered during the format";
    RecordBeats(heartbeats, running, Clock::now(), "largest_heartbeat_gap_during_format_ms");
    held.Release();
    ASSERT_TRUE(WaitUntil([] { return SlotMounted(STORAGE_SLOT_SD1); }, 60s))
        << "the slot comes back after its format: " << ::testing::PrintToString(log_->Lines());
    // A mount request on the mounted slot runs its check again.
    sender_.Emit(kStorageMountMember, MapVariant{{kStorageSlotId, 0LL}});
    EXPECT_NE(StandinCalls().find("mksdrecord.sh " + RootPath("/dev/mmcblk0") + " " + description + "\n"),
              std::string::npos)
        << StandinCalls();
    EXPECT_FALSE(std::filesystem::exists(sentinel)) << "the description never ran as shell text";

    // A card put into slot 1 afterwards: its presence string brings it in.
    InsertMedium("sd2", "LATE");
    ASSERT_FALSE(SlotMounted(STORAGE_SLOT_SD2));
    sender_.EmitPath(kStorageChangeMember, "/sys/devices/platform/ocp/no-such-host");
    for (int i = 0; i < 3; ++i) {
        sender_.EmitPath(kStorageAddMember,
                         RootPath("/sys/devices/platform/ocp/ocp:l4ls@48000000/481d8000.mmc/mmc_host/mmc1/mmc1:0001"));
    }
    EXPECT_TRUE(WaitUntil([] { return SlotMounted(STORAGE_SLOT_SD2); }, 150s)) << ::testing::PrintToString(log_->Lines());

    EXPECT_EQ(ReturnCode(client_.Call(kMediadBusName, kExitMember)), OK);
    EXPECT_EQ(mediad.Finish(), 0);
}

// The disk settles for a minute after the start, and its check (held in
// hdparm) does not end before the test lets it: the recording card (whichever
// card was ready first) pulled meanwhile is left while the disk's slot is
// still busy, however long the start took on this machine.
TEST_F(MediadMembers, ACardPulledWhileTheDiskSettlesIsLeftAtOnce) {
    InsertCards();
    InsertMedium("hdd", "DISK");
    test::StandinHold diskCheck("hdparm");
    test::SetRows(kRecordChannelList, "record_enable=1", "record_channel_id=0");
    Mediad mediad;
    ASSERT_TRUE(mediad.WaitReady(client_));
    int card = STORAGE_SLOT_NONE;
    ASSERT_TRUE(WaitUntil(
        [&] {
            for (const int slot : {STORAGE_SLOT_SD1, STORAGE_SLOT_SD2}) {
                if (SlotState(slot) == STORAGE_STATE_RECORDING) card = slot;
            }
            return card != STORAGE_SLOT_NONE;
        },
        60s))
        << ::testing::PrintToString(log_->Lines());
    ASSERT_EQ(SlotState(2), STORAGE_STATE_UNKNOWN) << "the disk settles";

    PullCard(card);
    ASSERT_TRUE(WaitUntil([&] { return CardGone(card); }, 150s)) << ::testing::PrintToString(log_->Lines());
    EXPECT_EQ(SlotState(2), STORAGE_STATE_UNKNOWN) << "the disk's slot was served before the pulled card";
    EXPECT_EQ(LogCount(card == STORAGE_SLOT_SD1 ? "SD1: medium removed" : "SD2: medium removed"), 1u);

    diskCheck.Release();
    EXPECT_TRUE(WaitUntil([] { return SlotState(2) != STORAGE_STATE_UNKNOWN; }, 150s)) << "the disk's check ends";
    ExpectCleanExit(mediad);
}

// A card pulled while the other card formats is left while the format still
// runs (held by the test in the format script). The card being formatted
// reports a change meanwhile, as a card whose partition is rewritten does.
TEST_F(MediadMembers, ACardPulledWhileTheOtherFormatsIsLeftAtOnce) {
    InsertCards();
    Mediad mediad;
    ASSERT_TRUE(mediad.WaitReady(client_));
    // The disk's first check, a minute after the start, is over.
    ASSERT_TRUE(WaitUntil([] { return SlotState(2) == STORAGE_STATE_EMPTY; }, 150s))
        << ::testing::PrintToString(log_->Lines());
    ASSERT_TRUE(SlotMounted(STORAGE_SLOT_SD1) && SlotMounted(STORAGE_SLOT_SD2));

    test::StandinHold held("mksdrecord.sh");  // the format script waits before its work
    BusClient caller;
    caller.Call(kMediadBusName, kStorageFormatMember, MapVariant{{kStorageSlotId, 1LL}}, 30000);
    sender_.Emit(kStorageFormatMember,
                 MapVariant{{kStorageSlotId, 1LL}, {kStoragePasswordEnable, 1LL}, {kStorageDescription, "FRESH"}});
    ASSERT_TRUE(WaitUntil([&] { return StandinCalls().find("mksdrecord.sh") != std::string::npos; }, 60s))
        << ::testing::PrintToString(log_->Lines());
    sender_.EmitPath(kStorageChangeMember, CardHost(1) + "/mmc1:0001");
    PullCard(0);
    EXPECT_TRUE(WaitUntil([] { return CardGone(0); }, 60s))
        << "the pulled card waited for the other card's format: " << ::testing::PrintToString(log_->Lines());
    EXPECT_EQ(SlotState(1), STORAGE_STATE_FORMATTING) << "the format still runs";

    held.Release();
    EXPECT_TRUE(WaitUntil([] { return SlotState(1) == STORAGE_STATE_READY && SlotMounted(STORAGE_SLOT_SD2); }, 60s))
        << "the format ends: " << ::testing::PrintToString(log_->Lines());
    ExpectCleanExit(mediad);
}

// The operator disables a card while another program holds config.db, its
// readers refused too: the row says 0, then "slot_disable" and "slot_update"
// come as the control daemon sends them. The update waits for config.db
// instead of being dropped, and once it is free the card ends disabled
// (busy no more); enabled again, it is back in service.
TEST_F(MediadMembers, ACardDisabledWhileTheConfigurationIsHeldEndsDisabled) {
    InsertMedium("sd1", "CARD", "4G");
    Mediad mediad;
    ASSERT_TRUE(mediad.WaitReady(client_));
    ASSERT_TRUE(WaitUntil([] { return SlotState(0) == STORAGE_STATE_READY; }, 60s))
        << ::testing::PrintToString(log_->Lines());
    Sql(kConfigDatabasePath, "UPDATE storage_list SET storage_slot_state=0 WHERE storage_slot_id=0;");
    {
        test::ConfigWriteHold busy(test::ConfigHold::kReadsAndWrites);
        sender_.Emit(kSlotDisableMember, MapVariant{{kStorageSlotId, 0LL}});
        sender_.Emit(kSlotUpdateMember, MapVariant{{kStorageSlotId, 0LL}});
        EXPECT_TRUE(log_->WaitFor("SD1: its settings in storage_list could not be read"))
            << ::testing::PrintToString(log_->Lines());
    }
    EXPECT_TRUE(log_->WaitFor("State changed from 4 to 0 on slot SD1")) << ::testing::PrintToString(log_->Lines());
    EXPECT_TRUE(WaitUntil([] { return SlotState(0) == STORAGE_STATE_EMPTY && !SlotMounted(STORAGE_SLOT_SD1); }));

    Sql(kConfigDatabasePath, "UPDATE storage_list SET storage_slot_state=1 WHERE storage_slot_id=0;");
    sender_.Emit(kSlotUpdateMember, MapVariant{{kStorageSlotId, 0LL}});
    EXPECT_TRUE(WaitUntil([] { return SlotState(0) == STORAGE_STATE_READY && SlotMounted(STORAGE_SLOT_SD1); }, 60s))
        << "the card was never disabled: " << ::testing::PrintToString(log_->Lines());
    ExpectCleanExit(mediad);
}

TEST_F(MediadMembers, HoldingTheKeyStepsToTheDiskAndReleasingEjectsIt) {
    InsertMedium("sd1", "CARD");
    InsertMedium("hdd", "DISK");
    Mediad mediad;
    ASSERT_TRUE(mediad.WaitReady(client_));
    ASSERT_TRUE(WaitUntil([] { return SlotMounted(STORAGE_SLOT_SD1); }, 60s));
    // The disk's presence settles for a minute; the operator's mount does not wait.
    sender_.Emit(kStorageMountMember, MapVariant{{kStorageSlotId, 2LL}});
    ASSERT_TRUE(WaitUntil([] { return SlotMounted(STORAGE_SLOT_HDD); }, 60s));

    const std::string diskGreen = "r340:green:storage3", diskRed = "r340:red:storage3";
    const std::string cardGreen = "r340:green:storage1";
    sender_.Emit(kKeyCsMember, MapVariant{{kState, 1LL}});
    ASSERT_TRUE(WaitUntil([&] { return LedMode(cardGreen) == "1" && LedMode("r340:red:storage1") == "1"; }, 20s))
        << "the card is shown first";
    ASSERT_TRUE(WaitUntil([&] { return LedMode(diskGreen) == "1" && LedMode(diskRed) == "1"; }, 20s))
        << "then the disk";
    EXPECT_TRUE(SlotMounted(STORAGE_SLOT_HDD));
    sender_.Emit(kKeyCsMember, MapVariant{{kState, 0LL}});
    EXPECT_TRUE(WaitUntil([] { return !SlotMounted(STORAGE_SLOT_HDD); }, 60s)) << "the disk is ejected";
    EXPECT_TRUE(SlotMounted(STORAGE_SLOT_SD1));
    // A release without a press is ignored.
    sender_.Emit(kKeyCsMember, MapVariant{{kState, 0LL}});

    EXPECT_EQ(ReturnCode(client_.Call(kMediadBusName, kExitMember)), OK);
    EXPECT_EQ(mediad.Finish(), 0);
}

// The detector settings of a source reach the record channel it feeds, found
// by the channel's own source id: channel 0 records the second video source,
// and channel 1 (switched off) the first.
TEST_F(MediadMembers, DetectorSettingsReachTheChannelTheSourceFeeds) {
    test::SetRows(kRecordChannelList, "video_source_id=1, record_enable=0", "record_channel_id=0");
    test::SetRows(kRecordChannelList, "video_source_id=0, record_channel_enable=0", "record_channel_id=1");
    test::SetRows(kVideoSourceList, "video_enable=1, video_activity_detector_enable=0");
    test::SetRows(kAudioSourceList, "audio_activity_detector_enable=0");
    std::mutex mutex;
    std::vector<long long> motionChannels;
    SignalListener detectors({kGstreamerInterface}, [&](ReplyMessage& message) {
        if (!message.IsSignal(kGstreamerInterface, kMotionStartMember)) return;
        std::lock_guard<std::mutex> lock(mutex);
        motionChannels.push_back(GetFieldOr(kRecordChannelId, ReadVariant(message), Variant(-1LL)).get<long long>());
    });
    Mediad mediad;
    ASSERT_TRUE(mediad.WaitReady(client_));

    // The stand-in's picture moves: a threshold of 0 fires at once.
    test::SetRows(kVideoSourceList,
                  "video_activity_detector_enable=1, video_activity_detector_threshold=0, video_activity_detector_x=10, "
                  "video_activity_detector_y=20, video_activity_detector_width=50, video_activity_detector_height=50",
                  "video_source_id=1");
    sender_.Emit(kUpdateVideoChannelMember, MapVariant{{kVideoSourceId, 1LL}});
    EXPECT_TRUE(test::WaitUntil(
        [&] {
            std::lock_guard<std::mutex> lock(mutex);
            return !motionChannels.empty();
        },
        std::chrono::seconds(20)))
        << "no motion_start after the settings of video source 1";
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (const long long channel : motionChannels) EXPECT_EQ(channel, 0) << "only channel 0 records source 1";
    }
    mediad.Process().Signal(SIGTERM);
    EXPECT_EQ(mediad.Finish(), 0);
}

}  // namespace
}  // namespace vorn
