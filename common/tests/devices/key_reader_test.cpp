#include <fcntl.h>
#include <linux/input.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "common/devices/device_paths.h"
#include "common/devices/key_reader.h"
#include "common/tests/devices/device_tree.h"
#include "common/unique_fd.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The key code and value as input_event carries them: 1 for press, 0 for release, 2 for
// autorepeat.
struct Event {
    int code;
    int value;
};

// Stands in for the kernel's input core: writes records of the host's
// struct input_event into the stand-in device's FIFO, each key event followed
// by its report as the kernel sends it.
class KeyInjector {
public:
    KeyInjector() { Connect(); }

    // Opening a FIFO write-only with O_NONBLOCK fails with ENXIO while no reader has it open. This
    // is why SetUp makes the reader before the injector, and why Connect needs a reader.
    void Connect() { fifo_.Reset(::open(kKeyInputDevicePath.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)); }
    void Disconnect() { fifo_.Reset(); }

    void Send(const Event& event) {
        WriteRecord(EV_KEY, event.code, event.value);
        WriteRecord(EV_SYN, SYN_REPORT, 0);
    }
    void WriteBytes(const void* bytes, std::size_t count) {
        ASSERT_EQ(::write(fifo_.Get(), bytes, count), static_cast<ssize_t>(count));
    }
    // FIONREAD gives the bytes written but not yet read. The ioctl's result is not checked, so a
    // failure reads as 0 pending bytes.
    int Pending() const {
        int bytes = 0;
        ::ioctl(fifo_.Get(), FIONREAD, &bytes);
        return bytes;
    }

private:
    void WriteRecord(int type, int code, int value) {
        input_event record{};
        record.type = static_cast<__u16>(type);
        record.code = static_cast<__u16>(code);
        record.value = value;
        WriteBytes(&record, sizeof record);
    }

    UniqueFd fifo_;
};

class KeyReaderTest : public ::testing::Test {
protected:
    void SetUp() override {
        MakeFreshDeviceTree();
        reader_ = std::make_unique<KeyReader>();
        injector_ = std::make_unique<KeyInjector>();
    }

    // Polls until the device holds nothing more; the key events taken in.
    int TakeInEverything() {
        int taken = 0;
        while (injector_->Pending() > 0) taken += reader_->Poll(1000);
        return taken;
    }

    std::unique_ptr<KeyReader> reader_;
    std::unique_ptr<KeyInjector> injector_;
};

TEST_F(KeyReaderTest, RegisteredKeysStartUp) {
    // The codes come back ascending, but indexes are not in code order: 60, 61 and 59 have indexes
    // 0, 1 and 2.
    EXPECT_EQ(reader_->GetKeyCodes(), (std::vector<int>{59, 60, 61}));
    for (const auto& [code, index] : std::vector<std::pair<int, int>>{{60, 0}, {61, 1}, {59, 2}}) {
        const auto key = reader_->GetKeyState(code);
        ASSERT_TRUE(key);
        EXPECT_EQ(key->index, index);
        EXPECT_EQ(key->lastValue, 0);  // the stand-in reports no key down at start
        EXPECT_EQ(key->state, 0);
        EXPECT_FALSE(key->changed);
    }
    // For an unregistered code, ExchangeChanged and SetKeyIndex return false and create no entry.
    EXPECT_FALSE(reader_->GetKeyState(30));
    EXPECT_FALSE(reader_->ExchangeChanged(30, true));
    EXPECT_FALSE(reader_->GetKeyState(30));
    EXPECT_FALSE(reader_->SetKeyIndex(30, 3));
    EXPECT_TRUE(reader_->SetKeyIndex(61, 3));
    EXPECT_EQ(reader_->GetKeyState(61)->index, 3);
}

struct SequenceCase {
    std::string name;
    std::vector<Event> events;
    int counted;
    int code;
    int state;
    int lastValue;
    bool changed;
};

TEST_F(KeyReaderTest, EventSequences) {
    // Each case checks the counted key events and the end state of one key. Value 2 updates
    // lastValue but never raises changed or alters state. Other values raise changed when they
    // differ from lastValue. Reports and unregistered codes are not counted. So "autorepeat alone"
    // goes from lastValue 0 to 2 with changed still false.
    const std::vector<SequenceCase> cases = {
        {"press and release", {{59, 1}, {59, 0}}, 2, 59, 0, 0, true},
        {"press only", {{60, 1}}, 1, 60, 1, 1, true},
        {"autorepeat after press", {{60, 1}, {60, 2}, {60, 2}, {60, 2}}, 4, 60, 1, 2, true},
        {"release after autorepeat", {{61, 1}, {61, 2}, {61, 0}}, 3, 61, 0, 0, true},
        {"autorepeat alone", {{61, 2}, {61, 2}}, 2, 61, 0, 2, false},
        {"release of a key up", {{59, 0}}, 1, 59, 0, 0, false},
        {"other value", {{61, 5}}, 1, 61, 0, 5, true},
        {"unregistered key", {{30, 1}, {30, 0}, {58, 1}}, 0, 59, 0, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case uses a fresh reader, so its keys start up with no changed flag.
        KeyReader reader;
        for (const auto& event : c.events) injector_->Send(event);
        int counted = 0;
        while (injector_->Pending() > 0) counted += reader.Poll(1000);
        EXPECT_EQ(counted, c.counted);
        const auto key = reader.GetKeyState(c.code);
        ASSERT_TRUE(key);
        EXPECT_EQ(key->state, c.state);
        EXPECT_EQ(key->lastValue, c.lastValue);
        EXPECT_EQ(key->changed, c.changed);
        // ExchangeChanged returns the old flag and stores the new one, so the second call with
        // false sees false.
        EXPECT_EQ(reader.ExchangeChanged(c.code, false), c.changed);
        EXPECT_FALSE(reader.ExchangeChanged(c.code, false));
    }
}

TEST_F(KeyReaderTest, HeldKeyFlagsOnlyPressAndRelease) {
    injector_->Send({60, 1});
    EXPECT_EQ(TakeInEverything(), 1);
    EXPECT_TRUE(reader_->ExchangeChanged(60, false));
    for (int i = 0; i < 5; ++i) injector_->Send({60, 2});
    EXPECT_EQ(TakeInEverything(), 5);
    EXPECT_FALSE(reader_->ExchangeChanged(60, false));
    EXPECT_EQ(reader_->GetKeyState(60)->state, 1);
    injector_->Send({60, 0});
    EXPECT_EQ(TakeInEverything(), 1);
    // The release counts as a change because it differs from the last autorepeat value of 2; a run
    // of autorepeats left changed clear.
    EXPECT_TRUE(reader_->ExchangeChanged(60, false));  // 0 differs from 2
    EXPECT_EQ(reader_->GetKeyState(60)->state, 0);
}

TEST_F(KeyReaderTest, EachPollTakesInOneRecord) {
    injector_->Send({59, 1});  // key record and its report
    EXPECT_EQ(reader_->Poll(1000), 1);
    // After one Poll exactly one record, the report, is still pending.
    EXPECT_EQ(injector_->Pending(), static_cast<int>(sizeof(input_event)));
    EXPECT_EQ(reader_->Poll(1000), 0);  // the report
    EXPECT_EQ(injector_->Pending(), 0);
}

TEST_F(KeyReaderTest, TruncatedRecordIsSkipped) {
    input_event record{};
    record.type = EV_KEY;
    record.code = 59;
    record.value = 1;
    // Poll must consume and drop the partial bytes so that the next whole record starts at a
    // record boundary.
    injector_->WriteBytes(&record, 16);  // the layout of a 32-bit time stamp
    EXPECT_EQ(reader_->Poll(1000), 0);
    EXPECT_EQ(injector_->Pending(), 0);
    EXPECT_FALSE(reader_->GetKeyState(59)->changed);
    injector_->Send({59, 1});
    EXPECT_EQ(TakeInEverything(), 1);
    EXPECT_EQ(reader_->GetKeyState(59)->state, 1);
}

TEST_F(KeyReaderTest, PollWithoutInputWaitsOutTheTimeout) {
    const auto start = Clock::now();
    EXPECT_EQ(reader_->Poll(200), 0);
    // The 10 ms of slack allows for clock granularity. The check is that Poll blocks rather than
    // returning early.
    EXPECT_GE(Clock::now() - start, 190ms);
}

// A readable wake descriptor ends a long wait at once, without taking in the
// device's events; they are there for the next poll.
TEST_F(KeyReaderTest, WakeDescriptorEndsTheWaitAtOnce) {
    int wake[2];
    ASSERT_EQ(::pipe2(wake, O_CLOEXEC), 0);
    const UniqueFd wakeRead(wake[0]);
    const UniqueFd wakeWrite(wake[1]);
    ASSERT_EQ(::write(wakeWrite.Get(), "x", 1), 1);
    const auto start = Clock::now();
    // The wake byte is never read, so the descriptor stays readable. The next Poll also returns 0
    // at once, although a press is pending. TakeInEverything polls without the wake descriptor and
    // takes the press in.
    EXPECT_EQ(reader_->Poll(120000, wakeRead.Get()), 0);
    EXPECT_LT(Clock::now() - start, 60s) << "ended by the wake, long before the time-out";
    injector_->Send({60, 1});
    EXPECT_EQ(reader_->Poll(30000, wakeRead.Get()), 0);
    EXPECT_EQ(TakeInEverything(), 1);
    EXPECT_EQ(reader_->GetKeyState(60)->state, 1);
}

TEST_F(KeyReaderTest, PollWithAQuietWakeDescriptorWaitsOutTheTimeout) {
    int wake[2];
    ASSERT_EQ(::pipe2(wake, O_CLOEXEC), 0);
    const UniqueFd wakeRead(wake[0]);
    const UniqueFd wakeWrite(wake[1]);
    const auto start = Clock::now();
    EXPECT_EQ(reader_->Poll(200, wakeRead.Get()), 0);
    EXPECT_GE(Clock::now() - start, 190ms);
    injector_->Send({59, 1});
    // A quiet wake descriptor does not hide device input; the pending press is counted.
    EXPECT_EQ(reader_->Poll(30000, wakeRead.Get()), 1);
}

// When the last writer leaves, the FIFO reports a hang-up on every poll; the
// reader must neither spin nor lose the next writer's events.
TEST_F(KeyReaderTest, SurvivesTheWriterLeaving) {
    // With the only writer closed, the FIFO reports a hang-up. Poll must still wait out its 200 ms
    // and then take in the reconnected writer's press.
    injector_->Disconnect();
    const auto start = Clock::now();
    EXPECT_EQ(reader_->Poll(200), 0);
    EXPECT_GE(Clock::now() - start, 190ms);
    injector_->Connect();
    injector_->Send({61, 1});
    EXPECT_EQ(TakeInEverything(), 1);
    EXPECT_EQ(reader_->GetKeyState(61)->state, 1);
}

TEST_F(KeyReaderTest, WithoutTheDeviceNothingIsReported) {
    // Both fixture objects are dropped first, so the new reader starts with no device node at all.
    // Its codes stay registered, Poll only sleeps out its time-out, and no state changes.
    injector_.reset();
    reader_.reset();
    std::filesystem::remove(kKeyInputDevicePath);
    KeyReader reader;
    EXPECT_EQ(reader.GetKeyCodes(), (std::vector<int>{59, 60, 61}));
    const auto start = Clock::now();
    EXPECT_EQ(reader.Poll(100), 0);
    EXPECT_GE(Clock::now() - start, 90ms);
    EXPECT_EQ(reader.ReadEvents(3), 0);
    EXPECT_FALSE(reader.ExchangeChanged(59, false));
    EXPECT_EQ(reader.GetKeyState(61)->state, 0);
}

}  // namespace
