/*
 * Checks how helmd handles start and stop signals from the timer, audio and motion triggers. Each
 * signal sets one state column of record_channel_list for channel 0 and is broadcast again, and a
 * stop may be followed by update_channel. Tests set the states with SQL, emit through SignalWatch,
 * and use Drain's marker to know that helmd has handled every signal sent before it. They then
 * compare the broadcasts, the columns and the counts of notice and error lines in the log.
 */
#include <gtest/gtest.h>

#include "control/tests/helmd_fixture.h"
#include "control/tests/users/signal_watch.h"

namespace helmd_test {
namespace {

struct Trigger {
    const char* name;
    const std::string& interface;
    const std::string& startMember;
    const std::string& stopMember;
    const std::string& column;
    const char* startNotice;
};

// Per trigger: the interface, start and stop members, the state column, and the notice fragment
// that EachEventIsLoggedAsANotice looks for after "@Business".
const Trigger kTriggers[] = {
    {"timer", kTimerInterface, kTimerStartMember, kTimerStopMember, kRecordTimerState, "|32822|OK_TIMER_START"},
    {"acousto", kGstreamerInterface, kAcoustoStartMember, kAcoustoStopMember, kRecordAudioActivityDetectorState,
     "|32824|OK_ACOUSTO_START"},
    {"motion", kGstreamerInterface, kMotionStartMember, kMotionStopMember, kRecordVideoActivityDetectorState,
     "|32826|OK_MOTION_START"},
};

// Differs from SignalWatch::kMarkerChannel, so the marker trigger that Drain sends never changes
// this channel's states.
constexpr long long kChannel = 0;

class Triggers : public HelmdSuite {
protected:
    // Drops broadcasts from earlier tests.
    void SetUp() override { watch_.Drain(); }

    // Sets the three trigger states of the test channel.
    static void SetStates(long long timer, long long audio, long long video) {
        Sql(kConfigDatabasePath, "UPDATE record_channel_list SET record_timer_state=" + std::to_string(timer) +
                                     ", record_audio_activity_detector_state=" + std::to_string(audio) +
                                     ", record_video_activity_detector_state=" + std::to_string(video) +
                                     " WHERE record_channel_id=" + std::to_string(kChannel) + ";");
    }
    static std::string State(const std::string& column) {
        return Sql(kConfigDatabasePath, "SELECT " + column + " FROM record_channel_list WHERE record_channel_id=" +
                                            std::to_string(kChannel) + ";");
    }
    static std::string Channels() { return Sql(kConfigDatabasePath, "SELECT * FROM record_channel_list;"); }
    static bool Has(const std::string& line, const char* fragment) { return line.find(fragment) != std::string::npos; }
    // Error lines about a trigger's channel id, and the notice lines of trigger events.
    static size_t CountErrors() {
        size_t count = 0;
        for (const auto& line : log_->Lines()) {
            // A bool adds 0 or 1. This counts lines that mention record_channel_id with an UNKNOWN
            // or ARGUMENT level.
            count += Has(line, "record_channel_id") && (Has(line, "|UNKNOWN|") || Has(line, "|ARGUMENT|"));
        }
        return count;
    }
    static size_t CountNotices() {
        size_t count = 0;
        for (const auto& line : log_->Lines()) {
            // Also counts the acousto start notice of every marker that Drain sends.
            count += Has(line, "|OK_TIMER_") || Has(line, "|OK_ACOUSTO_") || Has(line, "|OK_MOTION_");
        }
        return count;
    }

    SignalWatch watch_;
};

// Every trigger from every state: a start makes it 2, a stop turns 2 into 1
// and leaves 0 and 1; every event is passed on, and a stop that leaves no
// trigger active is followed by "update_channel".
TEST_F(Triggers, StateTable) {
    for (const Trigger& trigger : kTriggers) {
        for (long long before : {0LL, 1LL, 2LL}) {
            for (bool start : {true, false}) {
                // All three states are reset to 1 so that no other trigger is at 2. That is why
                // every stop in this table is followed by update_channel.
                SetStates(1, 1, 1);
                Sql(kConfigDatabasePath, "UPDATE record_channel_list SET " + trigger.column + "=" + std::to_string(before) +
                                             " WHERE record_channel_id=0;");
                const std::string& member = start ? trigger.startMember : trigger.stopMember;
                watch_.Emit(trigger.interface, member, MapVariant{{kRecordChannelId, kChannel}});

                std::vector<std::string> expected{ChannelSignal(member, kChannel)};
                if (!start) expected.push_back(ChannelSignal(kUpdateChannelMember, kChannel));
                const std::string label = std::string(trigger.name) + " " + member + " from " + std::to_string(before);
                EXPECT_EQ(watch_.Drain(), expected) << label;
                // For example, a stop from 2 gives 1, a stop from 0 stays 0, and a start from any
                // state gives 2.
                const long long after = start ? 2 : (before == 2 ? 1 : before);
                EXPECT_EQ(State(trigger.column), std::to_string(after)) << label;
            }
        }
    }
}

TEST_F(Triggers, NoUpdateWhileAnotherTriggerIsActive) {
    // The timer stays at 2, so stopping the audio trigger leaves an active trigger and sends no
    // update. The timer's own stop then does send one.
    SetStates(2, 2, 1);
    watch_.Emit(kGstreamerInterface, kAcoustoStopMember, MapVariant{{kRecordChannelId, kChannel}});
    EXPECT_EQ(watch_.Drain(), std::vector<std::string>{ChannelSignal(kAcoustoStopMember, kChannel)});
    EXPECT_EQ(State(kRecordAudioActivityDetectorState), "1");
    EXPECT_EQ(State(kRecordTimerState), "2");

    watch_.Emit(kTimerInterface, kTimerStopMember, MapVariant{{kRecordChannelId, kChannel}});
    EXPECT_EQ(watch_.Drain(), (std::vector<std::string>{ChannelSignal(kTimerStopMember, kChannel),
                                                         ChannelSignal(kUpdateChannelMember, kChannel)}));
}

TEST_F(Triggers, TwoStartsInARowArePassedOnTwice) {
    SetStates(1, 1, 1);
    for (int i = 0; i < 2; ++i) watch_.Emit(kGstreamerInterface, kMotionStartMember, MapVariant{{kRecordChannelId, kChannel}});
    // Both starts are broadcast, even though the second finds the state already at 2.
    EXPECT_EQ(watch_.Drain(), std::vector<std::string>(2, ChannelSignal(kMotionStartMember, kChannel)));
    EXPECT_EQ(State(kRecordVideoActivityDetectorState), "2");
}

TEST_F(Triggers, EachEventIsLoggedAsANotice) {
    SetStates(1, 1, 1);
    for (const Trigger& trigger : kTriggers) {
        watch_.Emit(trigger.interface, trigger.startMember, MapVariant{{kRecordChannelId, kChannel}});
        // Waiting for the marker ensures helmd has handled the start before the log is checked.
        watch_.Drain();
        EXPECT_TRUE(log_->WaitFor(std::string("@Business") + trigger.startNotice)) << trigger.name;
    }
}

// A signal whose body names no existing channel by a non-negative integer
// changes nothing and is not passed on; the error is logged.
TEST_F(Triggers, BadSignalsChangeNothingAndEmitNothing) {
    // All states are set to 2, so any change a bad signal made would show in the table snapshot.
    SetStates(2, 2, 2);
    const struct {
        const char* name;
        Variant body;
        bool notice;  // the channel id itself was readable
    } bodies[] = {
        {"negative id", MapVariant{{kRecordChannelId, -1}}, false},
        {"id as a word", MapVariant{{kRecordChannelId, "zero"}}, false},
        {"id as double", MapVariant{{kRecordChannelId, 0.0}}, false},
        {"no id", MapVariant{{"channel", 0}}, false},
        {"not a map", Variant("record_channel_id=0"), false},
        {"unknown channel", MapVariant{{kRecordChannelId, 99}}, true},
    };
    const std::string channels = Channels();
    for (const Trigger& trigger : kTriggers) {
        for (const std::string* member : {&trigger.startMember, &trigger.stopMember}) {
            for (const auto& bad : bodies) {
                const std::string label = *member + " " + bad.name;
                const size_t errors = CountErrors();
                const size_t notices = CountNotices();
                watch_.Emit(trigger.interface, *member, bad.body);
                EXPECT_EQ(watch_.Drain(), std::vector<std::string>{}) << label;
                EXPECT_EQ(Channels(), channels) << label;
                // helmd logs before it handles the next signal, and the log
                // socket keeps its order: once the notice of Drain()'s marker
                // has come, every line of the bad signal has come too.
                const size_t withMarker = notices + (bad.notice ? 1 : 0) + 1;
                ASSERT_TRUE(WaitUntil([&] { return CountNotices() >= withMarker; })) << label;
                // Each bad signal logs exactly one error line. Only an unknown but readable
                // channel id also logs a notice, which is why the notice count is checked exactly.
                EXPECT_EQ(CountErrors(), errors + 1) << label;
                EXPECT_EQ(CountNotices(), withMarker) << label;
            }
        }
    }
}

}  // namespace
}  // namespace helmd_test
