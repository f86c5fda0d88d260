// clockd's timer lists on a fresh board's config.db, evaluated against a
// clock the test sets: what is announced at which second, and that nothing
// is announced over the seconds a pass runs through.
#include <gtest/gtest.h>

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "common/constants.h"
#include "common/testing/board_root.h"
#include "timers/timer_lists.h"

namespace vorn {
namespace {

// An arbitrary second; one-shot windows do not depend on the time zone.
constexpr UnixSeconds kT = 1'800'000'000;

class SetClock final : public WallClock {
public:
    UnixSeconds Now() const override { return now_; }
    void Set(UnixSeconds now) { now_ = now; }

private:
    UnixSeconds now_ = kT;
};

struct Announcement {
    UnixSeconds at;  // the clock's second when it was announced
    int64_t channel;
    TimerChange change;
    bool operator==(const Announcement&) const = default;
};

void PrintTo(const Announcement& a, std::ostream* out) {
    *out << "{T" << (a.at - kT >= 0 ? "+" : "") << a.at - kT << ", channel " << a.channel << ", "
         << (a.change == TimerChange::kBegin ? "begin" : a.change == TimerChange::kEnd ? "end" : "none") << "}";
}

std::string ConfigSql(const std::string& statement) { return Sql(kConfigDatabasePath, statement); }

long long AddOnceTimer(long long channel, UnixSeconds start, long long duration) {
    return std::stoll(ConfigSql(
        "INSERT INTO timer_list (record_channel_id, start_timestamp, timer_duration, timer_repeat) VALUES (" +
        std::to_string(channel) + ", " + std::to_string(start) + ", " + std::to_string(duration) +
        ", 0); SELECT last_insert_rowid();"));
}

void DeleteTimer(long long id) { ConfigSql("DELETE FROM timer_list WHERE timer_id=" + std::to_string(id) + ";"); }

void SetTimersEnable(long long channel, int enable) {
    ConfigSql("UPDATE record_channel_list SET record_channel_timers_enable=" + std::to_string(enable) +
              " WHERE record_channel_id=" + std::to_string(channel) + ";");
}

class TimerListsTest : public ::testing::Test {
protected:
    // One board for the suite; each case starts from its fresh config.db.
    static void SetUpTestSuite() {
        LayOutBoard();
        std::filesystem::copy_file(kConfigDatabasePath, FreshConfig(), kReplace);
    }
    void SetUp() override {
        std::filesystem::copy_file(FreshConfig(), kConfigDatabasePath, kReplace);
        // The board's defaults may switch timers on: each case says which.
        SetTimersEnable(0, 0);
        SetTimersEnable(1, 0);
    }
    static std::string FreshConfig() { return kConfigDatabasePath + ".fresh"; }
    static constexpr auto kReplace = std::filesystem::copy_options::overwrite_existing;

    // Loads the lists and runs the first pass at kT.
    void StartAtT() {
        lists_.LoadAll();
        lists_.StartPasses();
        lists_.Pass();
    }
    // One pass at `second`.
    void PassAt(UnixSeconds second) {
        clock_.Set(second);
        lists_.Pass();
    }
    // A pass at every second after the clock's now up to `last`.
    void PassEverySecondTo(UnixSeconds last) {
        for (UnixSeconds second = clock_.Now() + 1; second <= last; ++second) PassAt(second);
    }

    SetClock clock_;
    std::vector<Announcement> announced_;
    TimerLists lists_{clock_, [this](int64_t channel, TimerChange change) {
                          announced_.push_back({clock_.Now(), channel, change});
                      }};
};

// A timer of channel 0 announced after the start; passes at the given seconds.
struct PassCase {
    std::string name;
    UnixSeconds start;
    long long duration;
    std::vector<UnixSeconds> passes;  // after the first one at kT
    std::vector<Announcement> expected;
};

const PassCase kPassCases[] = {
    {"every_second_begins_and_ends_on_time_then_silence", kT + 3, 5, {},
     {{kT + 3, 0, TimerChange::kBegin}, {kT + 8, 0, TimerChange::kEnd}}},
    {"a_late_pass_judges_the_seconds_it_missed", kT + 2, 1, {kT + 4, kT + 5},
     {{kT + 4, 0, TimerChange::kBegin}, {kT + 4, 0, TimerChange::kEnd}}},
    {"after_a_long_gap_only_the_current_second", kT + 50, 1, {kT + 100, kT + 101}, {}},
    {"a_clock_stepped_back_judges_the_current_second", kT - 60, 30, {kT - 50, kT - 20, kT - 19},
     {{kT - 50, 0, TimerChange::kBegin}, {kT - 20, 0, TimerChange::kEnd}}},
};

void PrintTo(const PassCase& c, std::ostream* out) { *out << c.name; }

class TimerListsPasses : public TimerListsTest, public ::testing::WithParamInterface<PassCase> {};

TEST_P(TimerListsPasses, AnnounceWhatTheirSecondsHold) {
    const PassCase& c = GetParam();
    SetTimersEnable(0, 1);
    StartAtT();
    const long long id = AddOnceTimer(0, c.start, c.duration);
    lists_.UpdateTimer(id);
    if (c.passes.empty()) {
        PassEverySecondTo(kT + 60);
    } else {
        for (const UnixSeconds second : c.passes) PassAt(second);
    }
    EXPECT_EQ(announced_, c.expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, TimerListsPasses, ::testing::ValuesIn(kPassCases),
                         [](const auto& instance) { return instance.param.name; });

TEST_F(TimerListsTest, SwitchingOffEndsAtOnceAndSilencesTheChannelUntilSwitchedOn) {
    SetTimersEnable(1, 1);
    AddOnceTimer(1, kT - 10, 600);
    StartAtT();
    ASSERT_EQ(announced_, (std::vector<Announcement>{{kT, 1, TimerChange::kBegin}}));

    lists_.SwitchChannel(1, false);
    EXPECT_EQ(announced_.size(), 2u);
    EXPECT_EQ(announced_.back(), (Announcement{kT, 1, TimerChange::kEnd}));
    PassEverySecondTo(kT + 30);
    EXPECT_EQ(announced_.size(), 2u);

    lists_.SwitchChannel(1, true);
    PassAt(kT + 31);
    EXPECT_EQ(announced_.size(), 3u);
    EXPECT_EQ(announced_.back(), (Announcement{kT + 31, 1, TimerChange::kBegin}));
    lists_.SwitchChannel(1, true);  // already on: nothing changes
    PassEverySecondTo(kT + 60);
    EXPECT_EQ(announced_.size(), 3u);
}

TEST_F(TimerListsTest, TimersOfAChannelSwitchedOffAtTheStartDoNotFire) {
    AddOnceTimer(0, kT - 10, 600);
    StartAtT();
    PassEverySecondTo(kT + 60);
    EXPECT_TRUE(announced_.empty());
}

// Deleting one of two active timers of a channel keeps its recording going;
// deleting the last one ends it.
TEST_F(TimerListsTest, DeletingOneOfTwoActiveTimersDoesNotEndTheChannel) {
    SetTimersEnable(0, 1);
    const long long first = AddOnceTimer(0, kT - 10, 600);
    const long long second = AddOnceTimer(0, kT - 5, 600);
    StartAtT();
    ASSERT_EQ(announced_, (std::vector<Announcement>{{kT, 0, TimerChange::kBegin}}));
    DeleteTimer(first);
    lists_.UpdateTimer(first);
    PassEverySecondTo(kT + 30);
    EXPECT_EQ(announced_.size(), 1u);
    DeleteTimer(second);
    lists_.UpdateTimer(second);
    EXPECT_EQ(announced_.size(), 2u);
    EXPECT_EQ(announced_.back(), (Announcement{kT + 30, 0, TimerChange::kEnd}));
}

}  // namespace
}  // namespace vorn
