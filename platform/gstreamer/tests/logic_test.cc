// The measuring and timing logic of the stand-in elements.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <numbers>
#include <vector>

#include "activity_meters.h"
#include "activity_trigger.h"
#include "client_feed_gate.h"
#include "element_names.h"
#include "frame_rate_adapter.h"
#include "h264_headers.h"
#include "tone_source.h"

namespace vorn::board {
namespace {

// The adapter and meters work in nanoseconds while the tests think in milliseconds; Convert and
// the hold-time checks multiply by this, and Convert divides slots back by it.
constexpr uint64_t kMs = 1000000;

// Frames every `in_ms` from 0 for one second; the slots they fill.
std::vector<uint64_t> Convert(FrameRateAdapter& adapter, uint64_t in_ms, std::vector<uint64_t> pts_ms = {}) {
  // With no time stamps given, the frames are 0, in_ms, 2*in_ms… below 1000 ms; in_ms 250 gives 0,
  // 250, 500, 750, each passed to Place with a duration of in_ms.
  if (pts_ms.empty())
    for (uint64_t t = 0; t < 1000; t += in_ms) pts_ms.push_back(t);
  std::vector<uint64_t> out;
  for (uint64_t t : pts_ms)
    for (uint64_t slot : adapter.Place(t * kMs, in_ms * kMs)) out.push_back(slot / kMs);
  return out;
}

// At 5/1 the 25 frames of a second leave one per 200 ms slot; at 10/1 the four 250 ms frames fill
// nine 100 ms slots; at rate 0 the adapter is inactive and each frame keeps its own time.
TEST(FrameRateAdapter, GivesEverySlotTheNearestFrame) {
  FrameRateAdapter adapter;
  adapter.SetRate(5, 1);  // slots every 200 ms
  EXPECT_EQ(Convert(adapter, 40), (std::vector<uint64_t>{0, 200, 400, 600, 800}));
  adapter.SetRate(10, 1);  // 100 ms slots from frames every 250 ms: repeats
  EXPECT_EQ(Convert(adapter, 250), (std::vector<uint64_t>{0, 100, 200, 300, 400, 500, 600, 700, 800}));
  adapter.SetRate(0, 1);
  EXPECT_FALSE(adapter.active());
  EXPECT_EQ(Convert(adapter, 250), (std::vector<uint64_t>{0, 250, 500, 750}));
}

// After 100 ms, a frame at 3150 lays a new grid from its own time instead of filling the slots
// from 200 to 3100; likewise a frame at 200 after 5100 starts again at 200.
TEST(FrameRateAdapter, StartsAGridAgainAfterAGapOrABackwardJump) {
  FrameRateAdapter adapter;
  adapter.SetRate(10, 1);
  // A stall of 3 s is not filled with 30 copies of the last frame.
  EXPECT_EQ(Convert(adapter, 100, {0, 100, 3150, 3250}), (std::vector<uint64_t>{0, 100, 3150, 3250}));
  // Clears the grid the first sequence left, so the second begins on its own first frame at 5000.
  adapter.Reset();
  EXPECT_EQ(Convert(adapter, 100, {5000, 5100, 200, 300}), (std::vector<uint64_t>{5000, 5100, 200, 300}));
}

// One hour of 25 fps frames (90000) at 12/1. A slot of 1/12 s is not a whole number of
// nanoseconds, and the check expects the last slot of the final second at 1e9*11/12 = 916666666 ns
// into it.
TEST(FrameRateAdapter, KeepsExactMultiplesOfOddRates) {
  FrameRateAdapter adapter;
  adapter.SetRate(12, 1);
  uint64_t last = 0;
  for (uint64_t i = 0; i < 25 * 3600; ++i)
    for (uint64_t slot : adapter.Place(i * 40 * kMs, 40 * kMs)) last = slot;
  EXPECT_EQ(last % 1000000000ull, 1000000000ull * 11 / 12) << "the last slot of each second is 11/12 s";
}

TEST(SplitParameterSets, TakesTheSetsOutOfAnAccessUnit) {
  using Bytes = std::vector<std::uint8_t>;
  // The byte after each start code holds the unit type in its low five bits: 0x09 delimiter, 0x67
  // SPS, 0x68 PPS, 0x06 SEI, 0x65 IDR. The IDR's payload holds 00 00 01, which must stay inside
  // it.
  const Bytes aud = {0, 0, 0, 1, 0x09, 0xF0}, sps = {0, 0, 1, 0x67, 0x42, 0x00, 0x1E}, pps = {0, 0, 1, 0x68, 0xCE},
              sei = {0, 0, 1, 0x06, 0x05, 0x01}, idr = {0, 0, 1, 0x65, 0x88, 0x00, 0x00, 0x01, 0x02};
  Bytes unit;
  for (const Bytes* part : {&aud, &sps, &pps, &sei, &idr}) unit.insert(unit.end(), part->begin(), part->end());
  const AccessUnitParts parts = SplitParameterSets(unit.data(), unit.size());
  Bytes sets = sps, rest = aud;
  sets.insert(sets.end(), pps.begin(), pps.end());
  rest.insert(rest.end(), sei.begin(), sei.end());
  rest.insert(rest.end(), idr.begin(), idr.end());  // the picture's data is never split
  EXPECT_EQ(parts.parameter_sets, sets);
  EXPECT_EQ(parts.rest, rest);

  // A unit without SPS or PPS gives no parameter sets and comes back whole.
  const AccessUnitParts delta = SplitParameterSets(idr.data(), idr.size());
  EXPECT_TRUE(delta.parameter_sets.empty());
  EXPECT_EQ(delta.rest, idr);
}

// Update is ignored until Configure enables the trigger; the hold here is 100.
TEST(ActivityTrigger, StartsOnActivityAndStopsAfterTheHoldTime) {
  using Change = ActivityTrigger::Change;
  ActivityTrigger trigger;
  EXPECT_EQ(trigger.Update(true, 0), Change::kNone) << "not enabled yet";
  trigger.Configure(true, 100);
  struct Step {
    bool active;
    uint64_t now;
    Change expected;
  };
  // Activity at 125 moves the stop to 125 + 100 = 225, so 224 still holds and 225 stops;
  // inactivity at 120 is only 90 after the last activity at 30. After a stop, the next activity
  // (901) starts again.
  const std::vector<Step> steps = {
      {false, 10, Change::kNone},     {true, 20, Change::kStarted}, {true, 30, Change::kNone},
      {false, 120, Change::kNone},    {true, 125, Change::kNone},   {false, 224, Change::kNone},
      {false, 225, Change::kStopped}, {false, 900, Change::kNone},  {true, 901, Change::kStarted},
  };
  for (const Step& step : steps) EXPECT_EQ(trigger.Update(step.active, step.now), step.expected) << step.now;
  // Disabling reports kStopped only while the trigger runs; disabling again gives kNone.
  EXPECT_EQ(trigger.Configure(false, 100), Change::kStopped) << "switching off ends a running trigger";
  EXPECT_EQ(trigger.Configure(false, 100), Change::kNone);
}

// ScaledHoldNs takes seconds: 60 s × 0.01 is 600 ms. An unparsable scale or none leaves the full
// 60 s. The variable is removed at the end so later tests see no scale.
TEST(ActivityTrigger, TimeScaleShortensTheHold) {
  setenv("VORN_DETECTOR_TIME_SCALE", "0.01", 1);
  EXPECT_EQ(ScaledHoldNs(60), 600 * kMs);
  setenv("VORN_DETECTOR_TIME_SCALE", "nonsense", 1);
  EXPECT_EQ(ScaledHoldNs(60), 60000 * kMs);
  unsetenv("VORN_DETECTOR_TIME_SCALE");
  EXPECT_EQ(ScaledHoldNs(60), 60000 * kMs);
}

// The stride of 80 leaves 16 padding bytes past each 64-pixel row. Zone is x, y, width, height;
// the zone (0, 0, 20, 20) holds 400 pixels of which 100 changed, giving 25 %. A zone of size 0
// means the whole picture: 100 of 3072 pixels is about 3.26 %.
TEST(LumaChangeMeter, MeasuresOnlyInsideTheZone) {
  constexpr int kW = 64, kH = 48, kStride = 80;
  std::vector<uint8_t> first(kStride * kH, 0), second = first;
  for (int y = 10; y < 20; ++y)
    for (int x = 10; x < 20; ++x) second[y * kStride + x] = 255;  // 100 changed pixels
  struct Case {
    Zone zone;
    double expected;
  };
  const std::vector<Case> cases = {
      {{10, 10, 10, 10}, 100.0},                // exactly the change
      {{0, 0, 20, 20}, 25.0},                   // a quarter of the zone changed
      {{30, 30, 20, 10}, 0.0},                  // elsewhere
      {{0, 0, 0, 0}, 100.0 * 100 / (kW * kH)},  // whole picture
      {{60, 40, 100, 100}, 0.0},                // cut at the picture's edge
      {{100, 100, 10, 10}, 0.0},                // outside the picture
  };
  for (const Case& c : cases) {
    // A new meter per case, because its first Measure has nothing to compare with and gives 0.
    LumaChangeMeter meter;
    meter.SetZone(c.zone);
    EXPECT_EQ(meter.Measure(first.data(), kStride, kW, kH), 0.0) << "no previous frame";
    EXPECT_NEAR(meter.Measure(second.data(), kStride, kW, kH), c.expected, 1e-9) << c.zone.x << "," << c.zone.y;
  }
}

// Stereo at 16 kHz, so Fill takes 800 frames for 1600 samples. A -6 dBFS peak is 32767 × 0.501 ≈
// 16422; its RMS is that over √2, about 11612, or about -9.01 dBFS.
TEST(SoundLevel, IsTheRmsRelativeToFullScale) {
  std::vector<int16_t> samples(1600);
  ToneGenerator tone;
  tone.Configure({true, 1000.0, -6.0}, 16000, 2);
  tone.Fill(samples.data(), samples.size() / 2);
  const SoundLevel level = MeasureSoundLevel(samples.data(), samples.size());
  EXPECT_NEAR(level.dbfs, -6.0 - 10.0 * std::log10(2.0), 0.05) << "a sine's RMS is 3 dB below its peak";
  EXPECT_NEAR(level.raw, 32767 * std::pow(10.0, -6.0 / 20) / std::numbers::sqrt2, 2);

  // A default setting is off and fills zeros, which measure as kSilenceDbfs and raw 0.
  tone.Configure({}, 16000, 2);
  tone.Fill(samples.data(), samples.size() / 2);
  EXPECT_EQ(MeasureSoundLevel(samples.data(), samples.size()).dbfs, kSilenceDbfs);
  EXPECT_EQ(MeasureSoundLevel(samples.data(), samples.size()).raw, 0);
}

// "tone" may be followed by a frequency and a level and defaults to 1000 Hz at -6 dBFS; leading
// spaces and a trailing newline are accepted, a level above 0 dBFS falls back to -6, and any other
// word, empty text or a missing file gives the off setting.
TEST(ToneSetting, ParsesTheControlText) {
  struct Case {
    const char* text;
    ToneSetting expected;
  };
  const std::vector<Case> cases = {
      {"tone", {true, 1000.0, -6.0}},
      {"tone 440 -20\n", {true, 440.0, -20.0}},
      {"  tone 250", {true, 250.0, -6.0}},
      {"tone 440 3", {true, 440.0, -6.0}},  // above full scale: default level
      {"silence", {}},
      {"", {}},
      {"loud", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseToneSetting(c.text), c.expected) << c.text;
  EXPECT_EQ(ReadToneSetting("/nonexistent/sound"), ToneSetting{});
}

// The device name becomes a file in the directory, with '/' turned into '_' and ".." into
// "default"; a base that is not an existing directory comes back unchanged, and an empty base
// gives an empty path.
TEST(ToneSetting, ControlDirectoryHoldsAFilePerDevice) {
  EXPECT_EQ(ControlFileFor("/tmp", "hw:1"), "/tmp/hw:1");
  EXPECT_EQ(ControlFileFor("/tmp", "../etc/x"), "/tmp/.._etc_x");
  EXPECT_EQ(ControlFileFor("/tmp", ".."), "/tmp/default");
  EXPECT_EQ(ControlFileFor("/nonexistent/file", "hw:1"), "/nonexistent/file");
  EXPECT_EQ(ControlFileFor("", "hw:1"), "");
}

// In each case shown the result is the name's first run of digits; a name with none gives "0".
TEST(ElementNames, ChannelNumberComesFromTheName) {
  EXPECT_EQ(ChannelNumberOf("streamer_ch_id_3"), "3");
  EXPECT_EQ(ChannelNumberOf("streamer_ch_id_12_extra"), "12");
  EXPECT_EQ(ChannelNumberOf("rtspsink7"), "7");
  EXPECT_EQ(ChannelNumberOf("streamer"), "0");
  EXPECT_EQ(ChannelNumberOf("ch_id_x9"), "9");
}

// A client's feed, buffer by buffer: {video?, key frame?, media clock running?, goes?}.
TEST(ClientFeedGate, PictureStartsAtAKeyFrameTheClientCanTime) {
  struct Step {
    bool video, key, clock, goes;
  };
  // The gate with video opens only on a key frame whose clock check says true; the key frame at
  // step 2 is refused, and so is everything until the key frame at step 5. Once open, sound and
  // frames pass without the clock being asked.
  const std::vector<Step> steps = {
      {false, false, true, false},  // sound before the first key frame
      {true, false, true, false},   // a frame that needs an earlier one
      {true, true, false, false},   // a key frame before the media's clock runs
      {true, false, true, false},   // so the frames after it cannot go either
      {false, false, true, false},
      {true, true, true, true},     // the next key frame starts the picture
      {false, false, true, true},   // and the sound with it
      {true, false, false, true},   // from now on the clock is not asked again
  };
  ClientFeedGate gate(true);
  for (size_t i = 0; i < steps.size(); ++i) {
    int asked = 0;
    // The clock callback counts its calls; the gate may ask it at most once per buffer.
    const bool goes = gate.Admit(steps[i].video, steps[i].key, [&] {
      ++asked;
      return steps[i].clock;
    });
    EXPECT_EQ(goes, steps[i].goes) << "step " << i;
    EXPECT_LE(asked, 1) << "step " << i;
  }
  // Without video, the first buffer the client can time starts the feed.
  ClientFeedGate sound(false);
  EXPECT_FALSE(sound.Admit(false, false, [] { return false; }));
  EXPECT_TRUE(sound.Admit(false, false, [] { return true; }));
}

}  // namespace
}  // namespace vorn::board
