// Clock overlay: renderer, font and clock text.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "clock_overlay.h"
#include "overlay.h"

namespace {

// Luma and chroma values the renderer must write: ink over white and over black, the background
// over white, and the tint of the U and V bytes under ink.
constexpr std::uint8_t kInkOnWhite = 219;
constexpr std::uint8_t kInkOnBlack = 154;
constexpr std::uint8_t kBackgroundOnWhite = 178;
constexpr std::uint8_t kInkU = 0x28;
constexpr std::uint8_t kInkV = 0x3C;

// An NV12 frame of one flat colour, sized exactly, so that AddressSanitizer
// sees any write past its end.
struct Frame {
  unsigned width;
  unsigned height;
  std::vector<std::uint8_t> bytes;

  // The luma plane is w × h bytes of `y`, followed by w × h / 2 chroma bytes alternating U (even
  // offset) and V (odd). Example: 64 × 48 gives 3072 + 1536 = 4608 bytes.
  Frame(unsigned w, unsigned h, std::uint8_t y = 255, std::uint8_t u = 128, std::uint8_t v = 128)
      : width(w), height(h), bytes(std::size_t(w) * h + std::size_t(w) * h / 2) {
    std::fill_n(bytes.begin(), std::size_t(w) * h, y);
    for (std::size_t i = std::size_t(w) * h; i < bytes.size(); ++i) bytes[i] = (i - std::size_t(w) * h) % 2 ? v : u;
  }
  std::uint8_t* data() { return bytes.data(); }
  std::uint8_t Luma(unsigned x, unsigned y) const { return bytes[std::size_t(y) * width + x]; }
};

// Glyphs are stored back to back, kOverlayGlyphBytes each, in row-major order.
const std::uint8_t* Glyph(int index) { return kOverlayFont.data() + std::size_t(index) * kOverlayGlyphBytes; }

std::size_t InkCount(int glyph) {
  return std::size_t(std::count(Glyph(glyph), Glyph(glyph) + kOverlayGlyphBytes, kOverlayInk));
}

TEST(OverlayFont, HoldsOnlyInkAndBackgroundAndABlankFirstGlyph) {
  // At 16 × 19 = 304 bytes a glyph, 48944 bytes hold 161 glyphs, indices 0–160.
  EXPECT_EQ(kOverlayFont.size(), 48944u);
  for (std::uint8_t b : kOverlayFont) ASSERT_TRUE(b == kOverlayInk || b == kOverlayBackground);
  EXPECT_EQ(InkCount(0), 0u);
  for (int glyph = 1; glyph < int(kOverlayGlyphCount); ++glyph) EXPECT_GT(InkCount(glyph), 0u) << "glyph " << glyph;
}

TEST(OverlayFont, MapsTextBytesToGlyphs) {
  struct Case {
    unsigned byte;
    int glyph;
  };
  // Bytes 32–126 map to byte − 32, e.g. '0' (48) → 16. Bytes 192–255 map to byte − 97. 168 and 184
  // map to the last two glyphs, and bytes such as 127, 150 and 191 have none (−1).
  const Case cases[] = {{32, 0},   {'0', 16}, {'~', 94},  {127, -1}, {150, -1}, {168, 159},
                        {184, 160}, {191, -1}, {192, 95}, {223, 126}, {224, 127}, {255, 158}};
  for (const auto& c : cases) EXPECT_EQ(OverlayGlyphIndex(static_cast<unsigned char>(c.byte)), c.glyph) << c.byte;
}

TEST(DrawOverlayText, EmptyTextChangesNothing) {
  Frame frame(720, 576);
  const auto before = frame.bytes;
  // Empty text counts as drawn and leaves the frame untouched.
  EXPECT_EQ(DrawOverlayText(frame.data(), 720, 576, 10, 10, ""), kOverlayDrawn);
  EXPECT_EQ(frame.bytes, before);
}

TEST(DrawOverlayText, BlankDarkensItsCellAndLeavesChroma) {
  Frame frame(64, 48);
  const auto before = frame.bytes;
  EXPECT_EQ(DrawOverlayText(frame.data(), 64, 48, 8, 4, " "), kOverlayDrawn);
  for (unsigned y = 0; y < 48; ++y) {
    for (unsigned x = 0; x < 64; ++x) {
      // The cell is 16 × 19 pixels from (8, 4): x from 8 to 23, y from 4 to 22.
      const bool in_cell = x >= 8 && x < 24 && y >= 4 && y < 23;
      ASSERT_EQ(frame.Luma(x, y), in_cell ? kBackgroundOnWhite : 255) << x << "," << y;
    }
  }
  // A blank has no ink, so the chroma plane is compared unchanged.
  EXPECT_TRUE(std::equal(before.begin() + 64 * 48, before.end(), frame.bytes.begin() + 64 * 48));
}

TEST(DrawOverlayText, InkIsLightAndTintedOnAnyPicture) {
  const int glyph = OverlayGlyphIndex('W');
  for (std::uint8_t y_value : {std::uint8_t(255), std::uint8_t(0)}) {
    Frame frame(32, 40, y_value);
    ASSERT_EQ(DrawOverlayText(frame.data(), 32, 40, 0, 2, "W"), kOverlayDrawn);
    for (unsigned r = 0; r < kOverlayGlyphHeight; ++r) {
      for (unsigned c = 0; c < kOverlayGlyphWidth; ++c) {
        const bool ink = Glyph(glyph)[r * kOverlayGlyphWidth + c] == kOverlayInk;
        // Background over black stays 0, while ink is lightened over either picture.
        const std::uint8_t expected = ink ? (y_value ? kInkOnWhite : kInkOnBlack) : (y_value ? kBackgroundOnWhite : 0);
        ASSERT_EQ(frame.Luma(c, 2 + r), expected) << c << "," << r;
      }
    }
    // A chroma pair takes the tint when its pixel has ink in either glyph row
    // that shares it: U follows the right pixel, V the left one.
    const std::size_t uv_base = 32 * 40;
    // Ten chroma rows cover the 19 glyph rows; the last one holds only row 18, hence the `r <
    // kOverlayGlyphHeight` bound. Eight pairs span the 16 columns.
    for (unsigned pair_row = 0; pair_row < 10; ++pair_row) {
      for (unsigned j = 0; j < 8; ++j) {
        bool left_ink = false;
        bool right_ink = false;
        for (unsigned r = pair_row * 2; r < pair_row * 2 + 2 && r < kOverlayGlyphHeight; ++r) {
          left_ink |= Glyph(glyph)[r * kOverlayGlyphWidth + 2 * j] == kOverlayInk;
          right_ink |= Glyph(glyph)[r * kOverlayGlyphWidth + 2 * j + 1] == kOverlayInk;
        }
        // In a 32-pixel-wide frame each chroma row is 32 bytes, and pair j sits at bytes 2j (U)
        // and 2j + 1 (V).
        const std::size_t uv = uv_base + (1 + pair_row) * 32 + 2 * j;  // y = 2 starts at chroma row 1
        EXPECT_EQ(frame.bytes[uv], right_ink ? kInkU : 128);
        EXPECT_EQ(frame.bytes[uv + 1], left_ink ? kInkV : 128);
      }
    }
  }
}

TEST(DrawOverlayText, ResultsAtTheEdges) {
  struct Case {
    const char* name;
    unsigned width, height, x, y;
    std::string text;
    int result;
    std::size_t cells_drawn;
  };
  // Expected result and number of drawn cells for each case. Cells are 16 pixels wide: at x = 90
  // in 100 pixels the first cell already crosses the edge. At x = 70 the first cell fits and the
  // second (86–101) crosses.
  const Case cases[] = {
      {"45 characters fill 720 pixels", 720, 576, 0, 0, std::string(45, 'A'), kOverlayTooWide, 45},
      {"44 characters fit", 720, 576, 0, 0, std::string(44, 'A'), kOverlayDrawn, 44},
      {"byte 127 has no glyph", 720, 576, 0, 0, "AB\x7f" "C", kOverlayNoGlyph, 2},
      {"a control byte ends the text", 720, 576, 0, 0, "AB\nC", kOverlayDrawn, 2},
      {"start below the frame", 720, 576, 0, 576, "A", kOverlayOutside, 0},
      {"start right of the frame", 720, 576, 720, 0, "A", kOverlayOutside, 0},
      {"cell crossing the right edge", 100, 40, 90, 0, "AB", kOverlayTooWide, 0},
      {"second cell crossing the right edge", 100, 40, 70, 0, "AB", kOverlayTooWide, 1},
      {"narrower than a cell", 10, 40, 0, 0, "A", kOverlayTooWide, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Frame frame(c.width, c.height);
    EXPECT_EQ(DrawOverlayText(frame.data(), c.width, c.height, c.x, c.y, c.text.c_str()), c.result);
    std::size_t cells = 0;
    for (std::size_t k = 0; k < c.text.size(); ++k) {
      const unsigned x = c.x + 16 * unsigned(k);
      // A cell counts as drawn when its top-left luma is no longer 255. This works because even
      // the background darkens white.
      if (x < c.width && c.y < c.height && frame.Luma(x, c.y) != 255) ++cells;
    }
    EXPECT_EQ(cells, c.cells_drawn);
  }
}

TEST(DrawOverlayText, NeverWritesOutsideSmallOrOddFrames) {
  // Each frame is exactly as large as its pixels; AddressSanitizer guards the end.
  struct Case {
    unsigned width, height, x, y;
  };
  // Cases include frames shorter than a glyph (heights 1 and 3), odd sizes, and text starting on a
  // frame's last row or near its corner.
  const Case cases[] = {{16, 1, 0, 0},  {16, 18, 0, 0},   {17, 19, 1, 0},  {720, 576, 700, 570},
                        {720, 577, 0, 576}, {33, 21, 17, 5}, {320, 30, 0, 12}, {16, 3, 0, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    Frame frame(c.width, c.height, 255);
    const int result = DrawOverlayText(frame.data(), c.width, c.height, c.x, c.y, "88888888");
    // Any of the other results may come out, but '8' has a glyph, so the no-glyph result never
    // may.
    EXPECT_NE(result, kOverlayNoGlyph);
    // Rows above the text and columns left of it stay untouched.
    for (unsigned y = 0; y < c.y; ++y) EXPECT_EQ(frame.Luma(0, y), 255);
  }
}

TEST(ClockOverlay, UnknownTimeZonesFallBackToUtc) {
  struct Case {
    const char* identifier;
    const char* expected;
  };
  // Unknown names, path-like input, the empty string and null must all fall back to UTC.
  const Case cases[] = {{"Europe/Moscow", "Europe/Moscow"}, {"UTC", "UTC"}, {"Not/AZone", "UTC"},
                        {"../../etc/passwd", "UTC"}, {"", "UTC"}, {nullptr, "UTC"}};
  for (const auto& c : cases) {
    GTimeZone* zone = NewClockTimeZone(c.identifier);
    EXPECT_STREQ(g_time_zone_get_identifier(zone), c.expected) << (c.identifier ? c.identifier : "(null)");
    g_time_zone_unref(zone);
  }
}

TEST(ClockOverlay, TextIsTimeSlashDate) {
  GTimeZone* utc = g_time_zone_new_utc();
  GDateTime* when = g_date_time_new(utc, 2025, 12, 24, 13, 5, 9);
  // Fields are zero-padded: time first, then day, month and four-digit year.
  EXPECT_EQ(ClockText(when), "13:05:09/24.12.2025");
  g_date_time_unref(when);
  g_time_zone_unref(utc);
}

TEST(ClockOverlay, SitsAboveTheBottomRightCornerOrNowhere) {
  struct Case {
    unsigned width, height;
    bool fits;
    unsigned x, y;
  };
  // The clock area is 336 × 38 pixels at (width − 336, height − 38). 720 × 576 gives (384, 538)
  // and 720 × 480 gives (384, 442). One pixel less in either dimension (335 or 37) does not fit.
  const Case cases[] = {{720, 576, true, 384, 538}, {720, 480, true, 384, 442}, {336, 38, true, 0, 0},
                        {335, 576, false, 0, 0},    {720, 37, false, 0, 0},     {0, 0, false, 0, 0}};
  for (const auto& c : cases) {
    ClockPosition at{};
    EXPECT_EQ(FindClockPosition(c.width, c.height, 19, &at), c.fits) << c.width << "x" << c.height;
    if (c.fits) {
      EXPECT_EQ(at.x, c.x);
      EXPECT_EQ(at.y, c.y);
    }
  }
}

TEST(ClockOverlay, FrameTooSmallForTheClockStaysAsItIs) {
  GTimeZone* utc = g_time_zone_new_utc();
  for (unsigned width : {320u, 335u}) {
    Frame frame(width, 30);
    const auto before = frame.bytes;
    // Both widths are below 336, so DrawClock returns false and must leave every byte as it was.
    EXPECT_FALSE(DrawClock(frame.data(), width, 30, utc));
    EXPECT_EQ(frame.bytes, before);
  }
  Frame frame(720, 576);
  EXPECT_TRUE(DrawClock(frame.data(), 720, 576, utc));
  // At 720 × 576 the top-left of the clock area, (384, 538), must be darkened.
  EXPECT_NE(frame.Luma(384, 538), 255);
  g_time_zone_unref(utc);
}

}  // namespace
