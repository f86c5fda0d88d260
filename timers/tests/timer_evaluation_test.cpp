/*
 * Checks timer evaluation second by second. Each table case builds one-shot or weekly timers in a
 * ChannelTimerList under a given process time zone, calls Evaluate on every second of a closed
 * range and compares the begin and end results with the expected ones. The cases cover durations
 * of zero or less, weekday bits, stop times, overlapping and adjacent timers, the device's zone,
 * daylight-saving changes and instants past 2038. Two further tests cover removing timers.
 */
#include <gtest/gtest.h>

#include <time.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "timers/timer.h"

namespace vorn {
namespace {

// Reads the text as a UTC calendar time. timegm ignores TZ, so the table, which is built before
// any test sets a zone, gets the same instants in every zone.
UnixSeconds Utc(const char* text) {
    tm broken{};
    strptime(text, "%Y-%m-%d %H:%M:%S", &broken);
    return static_cast<UnixSeconds>(timegm(&broken));
}

constexpr int64_t kHour = 3600;
constexpr int64_t kDay = 24 * kHour;
// Bit n is weekday n counted from Sunday = 0, the numbering of tm_wday that the weekly timer tests
// against.
const std::bitset<7> kSundayOnly{1 << 0};
const std::bitset<7> kMondayOnly{1 << 1};
const std::bitset<7> kSaturdayOnly{1 << 6};
const std::bitset<7> kNoDay{};

struct TimerSpec {
    UnixSeconds start;
    int64_t duration;
    std::optional<std::bitset<7>> weeklyOn;  // none: one-shot
    // Only weekly timers take a stop; from that second on they are off.
    std::optional<UnixSeconds> stop = std::nullopt;
};

using Transition = std::pair<UnixSeconds, TimerChange>;

struct EvaluationCase {
    std::string name;
    std::string zone;
    std::vector<TimerSpec> timers;
    UnixSeconds from;  // evaluated every second from `from` to `to`
    UnixSeconds to;
    std::vector<Transition> expected;  // every result other than none
};

// Monday 2 March 2026, 00:00 UTC; Saturday is the 7th.
const UnixSeconds kMonday = Utc("2026-03-02 00:00:00");
const UnixSeconds kSaturday = Utc("2026-03-07 00:00:00");
// This lies past the largest instant a signed 32-bit seconds count can hold, so these cases need
// wide time values all the way through.
const UnixSeconds k2040Monday = Utc("2040-01-02 00:00:00");

// Expected results follow from tracing the timer rules. In the mid-window case the range opens at
// 10:30, inside the 10:00 window, so the timer begins at 10:30 and its carried span ends an hour
// later at 11:30. With adjacent timers, at 10:30 the second is flagged before the first is
// cleared, so neither an end nor a begin appears between them. In the same-second case the end
// waits for the longer timer, at 10:02.
const EvaluationCase kCases[] = {
    {"once", "UTC", {{1000, 60, {}}}, 990, 1100, {{1000, TimerChange::kBegin}, {1060, TimerChange::kEnd}}},
    {"once_zero_duration", "UTC", {{1000, 0, {}}}, 990, 1100, {}},
    {"once_negative_duration", "UTC", {{1000, -5, {}}}, 990, 1100, {}},
    {"weekly_seen_from_before_the_window", "UTC", {{kMonday + 10 * kHour, kHour, kMondayOnly}},
     kMonday + 10 * kHour - 1, kMonday + 12 * kHour,
     {{kMonday + 10 * kHour, TimerChange::kBegin}, {kMonday + 11 * kHour, TimerChange::kEnd}}},
    {"weekly_first_seen_mid_window_runs_on_by_the_delay", "UTC", {{kMonday + 10 * kHour, kHour, kMondayOnly}},
     kMonday + 10 * kHour + 1800, kMonday + 12 * kHour,
     {{kMonday + 10 * kHour + 1800, TimerChange::kBegin}, {kMonday + 11 * kHour + 1800, TimerChange::kEnd}}},
    {"weekly_next_week", "UTC", {{kMonday + 10 * kHour, kHour, kMondayOnly}}, kMonday + 7 * kDay + 9 * kHour,
     kMonday + 7 * kDay + 12 * kHour,
     {{kMonday + 7 * kDay + 10 * kHour, TimerChange::kBegin}, {kMonday + 7 * kDay + 11 * kHour, TimerChange::kEnd}}},
    {"weekly_across_midnight", "UTC", {{kSaturday + 23 * kHour, 2 * kHour, kSaturdayOnly}},
     kSaturday + 22 * kHour, kSaturday + 27 * kHour,
     {{kSaturday + 23 * kHour, TimerChange::kBegin}, {kSaturday + 25 * kHour, TimerChange::kEnd}}},
    {"weekly_no_days", "UTC", {{kMonday + 10 * kHour, kHour, kNoDay}}, kMonday + 9 * kHour, kMonday + 12 * kHour, {}},
    {"weekly_zero_duration", "UTC", {{kMonday + 10 * kHour, 0, kMondayOnly}}, kMonday + 9 * kHour,
     kMonday + 12 * kHour, {}},
    {"weekly_before_its_first_day", "UTC", {{kMonday + 7 * kDay + 10 * kHour, kHour, kMondayOnly}},
     kMonday + 9 * kHour, kMonday + 12 * kHour, {}},
    {"weekly_stop_before_start", "UTC", {{kMonday + 10 * kHour, kHour, kMondayOnly, kMonday + 10 * kHour - 1}},
     kMonday + 9 * kHour, kMonday + 12 * kHour, {}},
    {"weekly_stop_ends_the_window", "UTC", {{kMonday + 10 * kHour, kHour, kMondayOnly, kMonday + 10 * kHour + 1800}},
     kMonday + 9 * kHour, kMonday + 12 * kHour,
     {{kMonday + 10 * kHour, TimerChange::kBegin}, {kMonday + 10 * kHour + 1800, TimerChange::kEnd}}},
    {"overlapping_timers_one_begin_one_end", "UTC",
     {{kMonday + 10 * kHour, 1800, {}}, {kMonday + 10 * kHour + 1200, 2400, {}}}, kMonday + 9 * kHour,
     kMonday + 12 * kHour, {{kMonday + 10 * kHour, TimerChange::kBegin}, {kMonday + 11 * kHour, TimerChange::kEnd}}},
    {"adjacent_timers_neither_end_nor_begin_between", "UTC",
     {{kMonday + 10 * kHour, 1800, {}}, {kMonday + 10 * kHour + 1800, 1800, {}}}, kMonday + 9 * kHour,
     kMonday + 12 * kHour, {{kMonday + 10 * kHour, TimerChange::kBegin}, {kMonday + 11 * kHour, TimerChange::kEnd}}},
    {"two_timers_in_the_same_second", "UTC", {{kMonday + 10 * kHour, 60, {}}, {kMonday + 10 * kHour, 120, {}}},
     kMonday + 10 * kHour - 5, kMonday + 10 * kHour + 300,
     {{kMonday + 10 * kHour, TimerChange::kBegin}, {kMonday + 10 * kHour + 120, TimerChange::kEnd}}},
    // Monday 01:00 in Tokyo is Sunday 16:00 UTC: the device's weekday counts.
    {"weekday_of_the_device_zone", "Asia/Tokyo", {{Utc("2026-03-01 16:00:00"), kHour, kMondayOnly}},
     Utc("2026-03-01 15:00:00"), Utc("2026-03-01 18:00:00"),
     {{Utc("2026-03-01 16:00:00"), TimerChange::kBegin}, {Utc("2026-03-01 17:00:00"), TimerChange::kEnd}}},
    // Sundays 10:00 in Berlin: 09:00 UTC in winter, 08:00 UTC after the switch on 29 March.
    {"local_time_of_day_kept_across_daylight_saving", "Europe/Berlin",
     {{Utc("2026-03-22 09:00:00"), kHour, kSundayOnly}}, Utc("2026-03-29 07:00:00"), Utc("2026-03-29 10:00:00"),
     {{Utc("2026-03-29 08:00:00"), TimerChange::kBegin}, {Utc("2026-03-29 09:00:00"), TimerChange::kEnd}}},
    // Sundays 02:30 in Berlin for 20 minutes. On 29 March the clock skips
    // from 02:00 to 03:00 (01:00 UTC): the window opens then and ends when it
    // would have, 02:50 by the clock before the skip. On 25 October 02:00 to
    // 03:00 comes twice (from 00:00 and 01:00 UTC): the window runs once.
    {"weekly_start_in_the_skipped_hour", "Europe/Berlin", {{Utc("2026-03-22 01:30:00"), 1200, kSundayOnly}},
     Utc("2026-03-29 00:00:00"), Utc("2026-03-29 03:00:00"),
     {{Utc("2026-03-29 01:00:00"), TimerChange::kBegin}, {Utc("2026-03-29 01:50:00"), TimerChange::kEnd}}},
    {"weekly_start_in_the_repeated_hour", "Europe/Berlin", {{Utc("2026-10-18 00:30:00"), 1200, kSundayOnly}},
     Utc("2026-10-25 00:00:00"), Utc("2026-10-25 03:00:00"),
     {{Utc("2026-10-25 00:30:00"), TimerChange::kBegin}, {Utc("2026-10-25 00:50:00"), TimerChange::kEnd}}},
    {"once_after_2038", "UTC", {{k2040Monday + 10 * kHour, 60, {}}}, k2040Monday + 10 * kHour - 5,
     k2040Monday + 10 * kHour + 100,
     {{k2040Monday + 10 * kHour, TimerChange::kBegin}, {k2040Monday + 10 * kHour + 60, TimerChange::kEnd}}},
    {"weekly_after_2038", "UTC", {{k2040Monday + 10 * kHour, kHour, kMondayOnly}},
     k2040Monday + 7 * kDay + 9 * kHour, k2040Monday + 7 * kDay + 12 * kHour,
     {{k2040Monday + 7 * kDay + 10 * kHour, TimerChange::kBegin},
      {k2040Monday + 7 * kDay + 11 * kHour, TimerChange::kEnd}}},
};

// Sets the process's time zone for one test and puts the old one back.
class ZoneScope {
public:
    // Saves the old TZ, if any, before replacing it; tzset makes localtime_r, which need not read
    // TZ by itself, use the new zone.
    explicit ZoneScope(const std::string& zone) {
        if (const char* old = std::getenv("TZ")) old_ = old;
        setenv("TZ", zone.c_str(), 1);
        tzset();
    }
    ~ZoneScope() {
        // Restores the saved zone, or removes TZ if none was set, so later cases do not inherit
        // this one.
        if (old_) setenv("TZ", old_->c_str(), 1);
        else unsetenv("TZ");
        tzset();
    }

private:
    std::optional<std::string> old_;
};

// A spec without weekday bits builds a one-shot Timer, which takes no stop; a spec with them
// builds a RepeatTimer.
std::unique_ptr<Timer> Build(int64_t id, const TimerSpec& spec) {
    if (!spec.weeklyOn) return std::make_unique<Timer>(id, spec.start, spec.duration);
    return std::make_unique<RepeatTimer>(id, spec.start, spec.duration, spec.stop, *spec.weeklyOn);
}

class TimerEvaluation : public ::testing::TestWithParam<EvaluationCase> {};

TEST_P(TimerEvaluation, TransitionsOverTheRange) {
    const EvaluationCase& c = GetParam();
    ZoneScope zone(c.zone);
    ChannelTimerList list;
    // Ids are 1, 2, and so on in table order.
    for (size_t i = 0; i < c.timers.size(); ++i) list.Add(Build(static_cast<int64_t>(i + 1), c.timers[i]));
    std::vector<Transition> seen;
    // Both ends are inclusive, so a case's `to` is itself evaluated; each second gives at most one
    // result.
    for (UnixSeconds now = c.from; now <= c.to; ++now) {
        // Evaluate changes the list's flags and the weekly timers' carried spans, so the results
        // depend on calling it for each second in order from `from`.
        const TimerChange change = list.Evaluate(now);
        if (change != TimerChange::kNone) seen.emplace_back(now, change);
    }
    EXPECT_EQ(seen, c.expected);
}

// Names each instance after its case, so a failure names the scenario.
INSTANTIATE_TEST_SUITE_P(Cases, TimerEvaluation, ::testing::ValuesIn(kCases),
                         [](const auto& instance) { return instance.param.name; });

TEST(ChannelTimerList, RemoveOfAnUnknownIdChangesNothing) {
    ChannelTimerList list;
    list.Add(std::make_unique<Timer>(7, 1000, 60));
    // Removing id 8 fails and leaves timer 7 in place, which still begins at its start.
    EXPECT_FALSE(list.Remove(8));
    EXPECT_TRUE(list.Contains(7));
    EXPECT_EQ(list.Evaluate(1000), TimerChange::kBegin);
}

TEST(ChannelTimerList, RemovedFlagGoesWithItsTimer) {
    ChannelTimerList list;
    list.Add(std::make_unique<Timer>(1, 1000, 60));
    list.Add(std::make_unique<Timer>(2, 1000, 120));
    // Both timers are active at 1000, so both are flagged and a single begin is reported.
    ASSERT_EQ(list.Evaluate(1000), TimerChange::kBegin);
    ASSERT_TRUE(list.Remove(1));
    EXPECT_TRUE(list.AnyFlagged());  // timer 2 still drives the channel
    EXPECT_FALSE(list.Contains(1));
    // At 1060 timer 1 would have ended, but it is gone, so nothing clears and no end is reported;
    // at 1120 timer 2 clears as the last flag and ends the channel.
    EXPECT_EQ(list.Evaluate(1060), TimerChange::kNone);
    EXPECT_EQ(list.Evaluate(1120), TimerChange::kEnd);
    ASSERT_TRUE(list.Remove(2));
    EXPECT_TRUE(list.Empty());
    // With no entries, nothing can be flagged or cleared.
    EXPECT_EQ(list.Evaluate(1121), TimerChange::kNone);
}

}  // namespace
}  // namespace vorn
