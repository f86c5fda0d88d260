/*
 * Builds StandinSettings from environment variables each time a capture is created: a comma list
 * of calls to fail, queue fault limits, a frames:milliseconds stall, a hold file path, a timestamp
 * origin, a WxH frame size and a buffer count. Empty variables count as unset. Malformed or
 * out-of-range numbers are warned about and ignored, which leaves the field unset or at its
 * default.
 */
#include "settings.h"

#include <glib.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>

namespace mcfw {
namespace {

constexpr unsigned kDefaultBuffers = 8;
constexpr unsigned kMaxBuffers = 64;
constexpr std::uint32_t kMaxSide = 4096;

const char* Env(const char* name) {
  const char* value = std::getenv(name);
  // An empty value is treated like an unset variable.
  return value != nullptr && *value != '\0' ? value : nullptr;
}

// A whole decimal number in [0, max]; anything else is ignored with a warning.
std::optional<std::uint64_t> ParseNumber(std::string_view text, std::uint64_t max, const char* name) {
  std::uint64_t value = 0;
  if (text.empty()) {
    g_warning("%s: empty number ignored", name);
    return std::nullopt;
  }
  for (char c : text) {
    // Rejects the digit before multiplying if value * 10 + digit would pass max: with max 64, "65"
    // fails at the 5 because 6 > (64 - 5) / 10 = 5, while "64" passes.
    if (c < '0' || c > '9' || value > (max - unsigned(c - '0')) / 10) {
      g_warning("%s: bad number '%.*s' ignored", name, int(text.size()), text.data());
      return std::nullopt;
    }
    value = value * 10 + unsigned(c - '0');
  }
  return value;
}

std::optional<std::uint32_t> EnvNumber(const char* name, std::uint64_t max) {
  const char* text = Env(name);
  if (text == nullptr) return std::nullopt;
  auto value = ParseNumber(text, max, name);
  if (!value) return std::nullopt;
  return std::uint32_t(*value);
}

// Two numbers joined by `separator`, such as "25:400" or "320x30".
std::optional<std::pair<std::uint32_t, std::uint32_t>> EnvPair(const char* name, char separator, std::uint64_t max_first,
                                                               std::uint64_t max_second) {
  const char* value = Env(name);
  if (value == nullptr) return std::nullopt;
  const std::string_view text(value);
  // Splits at the first separator and both halves must parse: "320x30" gives 320 and 30.
  const auto at = text.find(separator);
  if (at == std::string_view::npos) {
    g_warning("%s: expected two numbers joined by '%c'", name, separator);
    return std::nullopt;
  }
  auto first = ParseNumber(text.substr(0, at), max_first, name);
  auto second = ParseNumber(text.substr(at + 1), max_second, name);
  if (!first || !second) return std::nullopt;
  return std::pair{std::uint32_t(*first), std::uint32_t(*second)};
}

}  // namespace

StandinSettings StandinSettings::FromEnvironment() {
  StandinSettings s;
  if (const char* fail = Env("MCFW_STANDIN_FAIL")) {
    std::string_view rest(fail);
    while (!rest.empty()) {
      const auto comma = rest.find(',');
      const auto call = rest.substr(0, comma);
      if (call == "create") s.fail_create = true;
      else if (call == "start") s.fail_start = true;
      else if (call == "stop") s.fail_stop = true;
      else g_warning("MCFW_STANDIN_FAIL: unknown call '%.*s'", int(call.size()), call.data());
      // With no comma left, the loop ends; an empty entry such as in "a,,b" is warned about as an
      // unknown call.
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
  }
  s.queue_fail_after = EnvNumber("MCFW_STANDIN_QUEUE_FAIL_AFTER", UINT32_MAX);
  s.queue_fail_channel = EnvNumber("MCFW_STANDIN_QUEUE_FAIL_CHANNEL", UINT32_MAX);
  if (auto stall = EnvPair("MCFW_STANDIN_STALL", ':', UINT32_MAX, 3600000)) {
    s.stall_after = stall->first;
    s.stall_ms = stall->second;
  }
  if (const char* hold = Env("MCFW_STANDIN_HOLD")) s.hold_file = hold;
  s.timestamp_start_ms = EnvNumber("MCFW_STANDIN_TS_START_MS", UINT32_MAX);
  // Each side must be 2 to 4096; a side below 2 is ignored without a warning.
  if (auto size = EnvPair("MCFW_STANDIN_FRAME_SIZE", 'x', kMaxSide, kMaxSide); size && size->first >= 2 && size->second >= 2) {
    s.frame_size = FrameSize{size->first, size->second};
  }
  // A count from 1 to 64 is used; zero, an unset value or a bad value gives the default of 8.
  if (auto buffers = EnvNumber("MCFW_STANDIN_BUFFERS", kMaxBuffers); buffers && *buffers > 0) {
    s.buffers = *buffers;
  } else {
    s.buffers = kDefaultBuffers;
  }
  return s;
}

}  // namespace mcfw
