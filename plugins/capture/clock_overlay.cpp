/*
 * Burns the current wall-clock time into an NV12 frame. DrawClock reads the time in the given
 * zone, formats it with ClockText, and places it near the bottom right with FindClockPosition. It
 * then hands the text to DrawOverlayText, and leaves the frame untouched when the text does not
 * fit. NewClockTimeZone supplies the zone and falls back to UTC.
 */
#include "clock_overlay.h"

#include "overlay.h"

#include <memory>

namespace {

constexpr std::int64_t kRightMargin = 32;
constexpr std::int64_t kBottomOffset = 38;

struct DateTimeUnref {
  void operator()(GDateTime* t) const { g_date_time_unref(t); }
};
struct GFreeString {
  void operator()(gchar* s) const { g_free(s); }
};

}  // namespace

GTimeZone* NewClockTimeZone(const char* identifier) {
  GTimeZone* zone = identifier != nullptr ? g_time_zone_new_identifier(identifier) : nullptr;
  return zone != nullptr ? zone : g_time_zone_new_utc();
}

std::string ClockText(GDateTime* when) {
  // g_date_time_format can return NULL; that gives an empty text here, and DrawOverlayText ends an
  // empty text at once.
  std::unique_ptr<gchar, GFreeString> text(g_date_time_format(when, "%T/%d.%m.%Y"));
  return text ? std::string(text.get()) : std::string();
}

bool FindClockPosition(unsigned width, unsigned height, std::size_t length, ClockPosition* position) {
  // Example for the 19-character text in a 720x576 frame: x = 720 - 16*19 - 32 = 384 and y = 576 -
  // 38 = 538. Signed 64-bit arithmetic lets a frame narrower than the text give a negative x
  // instead of wrapping around.
  const std::int64_t x = std::int64_t(width) - std::int64_t(kOverlayGlyphWidth * length) - kRightMargin;
  const std::int64_t y = std::int64_t(height) - kBottomOffset;
  if (x < 0 || y < 0 || y + kOverlayGlyphHeight > std::int64_t(height)) return false;
  position->x = unsigned(x);
  position->y = unsigned(y);
  return true;
}

bool DrawClock(std::uint8_t* frame, unsigned width, unsigned height, GTimeZone* zone) {
  std::unique_ptr<GDateTime, DateTimeUnref> now(g_date_time_new_now(zone));
  if (!now) return false;
  const std::string text = ClockText(now.get());
  ClockPosition at{};
  if (!FindClockPosition(width, height, text.size(), &at)) return false;
  DrawOverlayText(frame, width, height, at.x, at.y, text.c_str());
  return true;
}
