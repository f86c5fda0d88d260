// What the audio capture stand-in plays: silence or a sine tone, chosen by a
// small control file so that tests and the simulated board can drive the
// sound detector.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vorn::board {

// Control file text: "silence", or "tone [frequency-Hz [peak-dBFS]]"
// (defaults 1000 Hz, -6 dBFS). Anything else, an empty or a missing file
// means silence.
struct ToneSetting {
  bool tone = false;
  double frequency_hz = 1000.0;
  double peak_dbfs = -6.0;

  bool operator==(const ToneSetting&) const = default;
};

ToneSetting ParseToneSetting(std::string_view text);

// Reads the setting from the file; a missing or unreadable file is silence.
ToneSetting ReadToneSetting(const std::string& path);

// The control file of one capture device: the configured path, or when it
// names a directory, the file named after the device inside it ("hw:1").
std::string ControlFileFor(const std::string& configured, const std::string& device);

// Interleaved signed 16-bit samples of the current setting, with the phase
// carried across calls so that a tone has no clicks between buffers.
class ToneGenerator {
 public:
  void Configure(const ToneSetting& setting, int rate, int channels);
  void Fill(int16_t* out, size_t frames);

 private:
  ToneSetting setting_;
  int rate_ = 8000;
  int channels_ = 1;
  double phase_ = 0.0;
};

}  // namespace vorn::board
