/*
 * Reads a capture device's control file into a ToneSetting and renders it as interleaved 16-bit
 * samples: ControlFileFor picks the file, ReadToneSetting parses at most its first 256 bytes, and
 * a configured ToneGenerator fills buffers, keeping its phase between calls.
 */
#include "tone_source.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <numbers>
#include <sstream>

namespace vorn::board {

ToneSetting ParseToneSetting(std::string_view text) {
  std::istringstream words{std::string(text)};
  std::string kind;
  ToneSetting setting;
  // A failed number read leaves the stream failed, so "tone abc -3" keeps both defaults.
  if (!(words >> kind) || kind != "tone") return setting;
  setting.tone = true;
  double value = 0.0;
  // Out-of-range numbers keep their default: "tone -5 -3" plays 1000 Hz at -3 dBFS.
  if (words >> value && value > 0.0) setting.frequency_hz = value;
  if (words >> value && value <= 0.0) setting.peak_dbfs = value;
  return setting;
}

ToneSetting ReadToneSetting(const std::string& path) {
  if (path.empty()) return {};
  std::ifstream file(path);
  if (!file) return {};
  std::string text(256, '\0');
  file.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<size_t>(file.gcount()));
  return ParseToneSetting(text);
}

std::string ControlFileFor(const std::string& configured, const std::string& device) {
  struct stat info {};
  if (configured.empty() || stat(configured.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return configured;
  // The device text never leaves the directory.
  std::string name = device;
  std::replace(name.begin(), name.end(), '/', '_');
  if (name.empty() || name == "." || name == "..") name = "default";
  return configured + "/" + name;
}

void ToneGenerator::Configure(const ToneSetting& setting, int rate, int channels) {
  setting_ = setting;
  rate_ = std::max(rate, 1);
  channels_ = std::max(channels, 1);
}

void ToneGenerator::Fill(int16_t* out, size_t frames) {
  const size_t samples = frames * static_cast<size_t>(channels_);
  if (!setting_.tone) {
    std::fill(out, out + samples, int16_t{0});
    return;
  }
  // At -6 dBFS the peak is 32767 × 0.501 ≈ 16422; at 1000 Hz and a rate of 8000 the phase advances
  // by π/4 per frame.
  const double amplitude = 32767.0 * std::pow(10.0, setting_.peak_dbfs / 20.0);
  const double step = 2.0 * std::numbers::pi * setting_.frequency_hz / rate_;
  for (size_t frame = 0; frame < frames; ++frame) {
    const auto value = static_cast<int16_t>(std::lround(amplitude * std::sin(phase_)));
    std::fill(out + frame * channels_, out + (frame + 1) * channels_, value);
    // Wrapping keeps the phase within one period however long the stream runs.
    phase_ = std::fmod(phase_ + step, 2.0 * std::numbers::pi);
  }
}

}  // namespace vorn::board
