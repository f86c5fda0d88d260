/*
 * Tests VideoStateEnable and AudioStateEnable with a scripted I2C backend and a settings source
 * that stands in for the database. The source returns a revision and a row lookup. The lookup
 * records its table, id column and id, and fails the test if bus 1's PathMutex is held at that
 * moment. Video state comes from one register read of a decoder chosen by source id. Audio state
 * comes from a configuration write followed by 37 conversions, of which only the last 32 are
 * averaged and scaled.
 */
#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/constants.h"
#include "common/devices/signal_probes.h"
#include "common/path_mutex.h"
#include "common/testing/scripted_i2c_backend.h"
#include "common/tests/devices/device_tree.h"

namespace {

using Bytes = ScriptedI2cBackend::Bytes;

class SignalProbeTest : public ::testing::Test {
protected:
    void SetUp() override { MakeFreshDeviceTree(); }

    // Settings as config.db would give them; the reader checks that the bus
    // is not held while the database is read.
    ProbeSettingsSource Settings(int revision, std::optional<MapVariant> row) {
        return {[revision] { return revision; },
                [this, row](const std::string& table, const std::string& idColumn, std::int64_t id) -> Variant {
                    readTable_ = table;
                    readColumn_ = idColumn;
                    readId_ = id;
                    // The lookup tries the same in-process mutex that guards bus 1. If it cannot
                    // get the mutex, the row was read while a handle was open.
                    std::unique_lock<std::mutex> bus(PathMutex(kI2cBus1Path), std::try_to_lock);
                    EXPECT_TRUE(bus.owns_lock()) << "database read while the bus is held";
                    return row ? Variant(*row) : Variant();
                }};
    }

    std::shared_ptr<ScriptedI2cBackend> backend_ = std::make_shared<ScriptedI2cBackend>();
    ScopedI2cBackend scoped_{backend_};
    std::string readTable_, readColumn_;
    std::int64_t readId_ = -1;
};

struct VideoCase {
    std::int64_t sourceId;
    std::uint8_t decoder;
    long long enable;
    std::uint8_t status;
    VIDEO_SYNC_STATE expected;
};

TEST_F(SignalProbeTest, VideoStateFromDecoderStatusAndEnable) {
    // Source 0 reads decoder 0x5C; sources 1 and 7 read 0x5D. Sync is locked only when both bits
    // 0x02 and 0x04 of the status are set, so 0x06 and 0xFF lock while 0x02, 0x04 and 0xF9 do not.
    // Enable 0 gives locked whatever the status.
    const std::vector<VideoCase> cases = {
        {0, 0x5C, 1, 0x00, VIDEO_SYNC_LOST},   {0, 0x5C, 1, 0x02, VIDEO_SYNC_LOST},
        {0, 0x5C, 1, 0x04, VIDEO_SYNC_LOST},   {0, 0x5C, 1, 0x06, VIDEO_SYNC_LOCKED},
        {1, 0x5D, 1, 0xFF, VIDEO_SYNC_LOCKED}, {1, 0x5D, 1, 0xF9, VIDEO_SYNC_LOST},
        {7, 0x5D, 3, 0x00, VIDEO_SYNC_LOST},   {0, 0x5C, 0, 0x00, VIDEO_SYNC_LOCKED},
        {1, 0x5D, 0, 0xFF, VIDEO_SYNC_LOCKED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("source " + std::to_string(c.sourceId) + " status " + std::to_string(c.status));
        auto backend = std::make_shared<ScriptedI2cBackend>();
        backend->SetRegister(kI2cBus1Path, c.decoder, 0x88, {c.status});
        ScopedI2cBackend scoped(backend);
        EXPECT_EQ(VideoStateEnable(c.sourceId, Settings(5, MapVariant{{kVideoEnable, c.enable}})), c.expected);
        EXPECT_EQ(readTable_, "video_source_list");
        EXPECT_EQ(readColumn_, "video_source_id");
        EXPECT_EQ(readId_, c.sourceId);
        // The register is read even when enable is 0: one write of 0x88 and one read.
        EXPECT_EQ(backend->Transfers().size(), 2u);
    }
}

TEST_F(SignalProbeTest, VideoErrors) {
    backend_->SetRegister(kI2cBus1Path, 0x5C, 0x88, {0x06});
    // A missing row, a negative enable and a non-numeric enable each throw FindException.
    EXPECT_THROW(VideoStateEnable(0, Settings(5, std::nullopt)), FindException);
    EXPECT_THROW(VideoStateEnable(0, Settings(5, MapVariant{{kVideoEnable, -1}})), FindException);
    EXPECT_THROW(VideoStateEnable(0, Settings(5, MapVariant{{kVideoEnable, "on"}})), FindException);
    try {
        VideoStateEnable(1, Settings(5, MapVariant{{kVideoEnable, 1}}));  // nothing answers at 0x5D
        ADD_FAILURE() << "no error";
    } catch (const std::logic_error& error) {
        // 0x5D is 93 in the message; no device was scripted there.
        EXPECT_STREQ(error.what(), "Can't write slave address:93");
    }
}

struct AudioCase {
    std::string name;
    int revision;
    MapVariant row;
    std::int64_t sourceId;
    Bytes reading;                         // answered by every averaged reading
    AUDIO_CURRENT_STATE state;
    long long mean;
    std::optional<std::uint8_t> config;    // first configuration byte; none = bus untouched
};

MapVariant AudioRow(long long voltage, long long enable) {
    return {{kAudioVoltage, voltage}, {kAudioEnable, enable}};
}

TEST_F(SignalProbeTest, AudioMeansAndThresholdsByRevision) {
    const std::vector<AudioCase> cases = {
        {"microphone unpowered", 5, {{kAudioVoltage, 0}}, 0, {}, AUDIO_CURRENT_NORMAL, 0, std::nullopt},
        {"revision 2", 2, AudioRow(12, 1), 0, {}, AUDIO_CURRENT_NORMAL, 0, std::nullopt},
        {"revision 1", 1, AudioRow(60, 1), 0, {}, AUDIO_CURRENT_NORMAL, 0, std::nullopt},
        {"source disabled", 5, AudioRow(12, 0), 0, {}, AUDIO_CURRENT_NORMAL, 0, std::nullopt},
        {"rev 4 value 512", 4, AudioRow(12, 1), 0, {0x20, 0x00}, AUDIO_CURRENT_NORMAL, 5120, 0x42},
        {"rev 4 value 128", 4, AudioRow(12, 1), 1, {0x08, 0x00}, AUDIO_CURRENT_NORMAL, 1280, 0x52},
        {"rev 4 value 80", 4, AudioRow(5, 1), 0, {0x05, 0x00}, AUDIO_CURRENT_LOW, 800, 0x42},
        {"rev 3 low nibble", 3, AudioRow(5, 1), 3, {0x06, 0xF7}, AUDIO_CURRENT_NORMAL, 1110, 0x72},
        {"rev 5 at 60 V", 5, AudioRow(60, 1), 0, {0x0F, 0x00}, AUDIO_CURRENT_HIGH, 10560, 0x44},
        {"rev 5 at 12 V", 5, AudioRow(12, 1), 2, {0x0F, 0x00}, AUDIO_CURRENT_NORMAL, 10560, 0x64},
        {"rev 6 over 21000", 6, AudioRow(12, 1), 6, {0x77, 0x80}, AUDIO_CURRENT_HIGH, 1912 * 44, 0x64},
        {"rev 5 full scale", 5, AudioRow(12, 1), 1, {0xFF, 0xF0}, AUDIO_CURRENT_HIGH, 4095 * 44, 0x54},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto backend = std::make_shared<ScriptedI2cBackend>();
        backend->SetRegister(kI2cBus1Path, 0x48, 0x00, c.reading);
        // The first five readings are thrown away; make them count if they were not.
        backend->QueueReadings(kI2cBus1Path, 0x48, 0x00, std::vector<Bytes>(5, Bytes{0xFF, 0xF0}));
        ScopedI2cBackend scoped(backend);

        const auto [state, mean] = AudioStateEnable(c.sourceId, Settings(c.revision, c.row));
        EXPECT_EQ(state, c.state);
        EXPECT_EQ(mean, c.mean);
        EXPECT_EQ(readTable_, "audio_source_list");
        EXPECT_EQ(readColumn_, "audio_source_id");
        const auto transfers = backend->Transfers();
        if (!c.config) {
            EXPECT_TRUE(transfers.empty());
            continue;
        }
        // One configuration write, then 37 register reads, each a write of register 0x00 followed
        // by a read: 5 dropped and 32 averaged.
        ASSERT_EQ(transfers.size(), 1u + 37u * 2u);
        EXPECT_EQ(transfers[0].bytes, (Bytes{0x01, *c.config, 0x88}));
        for (std::size_t i = 1; i < transfers.size(); i += 2) {
            EXPECT_EQ(transfers[i].bytes, Bytes{0x00});
            EXPECT_FALSE(transfers[i + 1].isWrite);
        }
    }
}

TEST_F(SignalProbeTest, AudioMeanIsTheSumOverThirtyTwoRoundedDown) {
    std::vector<Bytes> readings(5, Bytes{0xFF, 0xF0});
    readings.insert(readings.end(), 31, Bytes{0x06, 0x40});  // 100
    readings.push_back(Bytes{0x08, 0x30});                   // 131
    backend_->QueueReadings(kI2cBus1Path, 0x48, 0x00, readings);
    const auto result = AudioStateEnable(0, Settings(4, AudioRow(12, 1)));
    // Raw values are 31 × 100 + 131 = 3231, times 10 for revision 4 gives 32310, and 32310 / 32 =
    // 1009.69 is rounded down to 1009.
    EXPECT_EQ(result, std::make_pair(AUDIO_CURRENT_NORMAL, 1009LL));  // 32310 / 32
}

TEST_F(SignalProbeTest, AudioErrors) {
    EXPECT_THROW(AudioStateEnable(0, Settings(5, std::nullopt)), FindException);
    EXPECT_THROW(AudioStateEnable(0, Settings(5, MapVariant{{kAudioVoltage, -5}})), FindException);
    // A voltage of 12 with no enable column throws, while voltage 0 returned before enable was
    // needed.
    EXPECT_THROW(AudioStateEnable(0, Settings(5, MapVariant{{kAudioVoltage, 12}})), FindException);
    try {
        AudioStateEnable(0, Settings(5, AudioRow(12, 1)));  // no converter answers
        ADD_FAILURE() << "no error";
    } catch (const std::logic_error& error) {
        // The configuration write to 0x48, 72 in decimal, fails with errno 121 because no device
        // was scripted there.
        EXPECT_STREQ(error.what(), "Can't write errno: 121 slave address:72");
    }
    // After the error the probe must have released bus 1's in-process mutex.
    std::unique_lock<std::mutex> bus(PathMutex(kI2cBus1Path), std::try_to_lock);
    EXPECT_TRUE(bus.owns_lock()) << "bus left locked after the error";
}

}  // namespace
