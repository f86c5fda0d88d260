/*
 * Renders one line of text in place into an NV12 frame using a fixed mask font of 16x19 cells.
 * OverlayGlyphIndex maps each byte to a cell of kOverlayFont. DrawOverlayText walks the text cell
 * by cell and rewrites each luma pixel from its mask byte, lightened for ink and darkened
 * otherwise. Where the mask marks ink, it also sets the U,V pair shared by two pixels to a fixed
 * tint.
 */
#include "overlay.h"

#include <cstddef>

namespace {

constexpr unsigned kFirstPrintable = 32;
constexpr unsigned kLastPrintable = 126;
constexpr unsigned kCapitalIo = 168;        // Windows-1251
constexpr unsigned kSmallIo = 184;          // Windows-1251
constexpr unsigned kFirstRussian = 192;     // capital A in Windows-1251
constexpr int kCapitalIoGlyph = 159;
constexpr int kSmallIoGlyph = 160;
constexpr int kRussianGlyphShift = 97;      // 192 -> glyph 95

// Ink becomes a light value between 154 and 219, background about 0.7 of
// itself, so the text reads on any picture.
constexpr std::uint8_t InkLuma(std::uint8_t y) {
  return static_cast<std::uint8_t>(154 + ((y * 8481u) >> 15));
}
constexpr std::uint8_t BackgroundLuma(std::uint8_t y) {
  return static_cast<std::uint8_t>((static_cast<std::uint32_t>(y) * 0xB33000u) >> 24);
}
constexpr std::uint8_t MaskedLuma(std::uint8_t y, std::uint8_t mask) {
  return mask == kOverlayInk ? InkLuma(y) : BackgroundLuma(y);
}
// Where the mask marks ink the chroma takes the tint, elsewhere it stays.
constexpr std::uint8_t MaskedChroma(std::uint8_t c, std::uint8_t mask, std::uint8_t tint) {
  // With the ink mask 0x00: (c & 0) + (0xFF & tint) = tint. With the background mask 0xFF: c + 0 =
  // c.
  return static_cast<std::uint8_t>((c & mask) + (static_cast<std::uint8_t>(~mask) & tint));
}
constexpr std::uint8_t kInkU = 0x28;
constexpr std::uint8_t kInkV = 0x3C;

}  // namespace

// Examples: '0' (48) gives glyph 16, byte 192 gives 95 and byte 255 gives 158. Bytes 168 and 184
// take the last two cells, 159 and 160. Bytes 127..167, 169..183 and 185..191 give -1.
int OverlayGlyphIndex(unsigned char c) {
  if (c >= kFirstPrintable && c <= kLastPrintable) return c - kFirstPrintable;
  if (c == kCapitalIo) return kCapitalIoGlyph;
  if (c == kSmallIo) return kSmallIoGlyph;
  if (c >= kFirstRussian) return c - kRussianGlyphShift;
  return -1;
}

int DrawOverlayText(std::uint8_t* frame, unsigned width, unsigned height, unsigned x,
                    unsigned y, const char* text) {
  // All positions in 64 bits: a start near the end of the frame must not wrap.
  const std::uint64_t w = width;
  const std::uint64_t h = height;
  // A zero width or height makes any x or y outside, so nothing is drawn.
  if (frame == nullptr || text == nullptr || x >= w || y >= h) return kOverlayOutside;
  const std::uint64_t luma_size = w * h;
  const std::uint64_t frame_size = luma_size + luma_size / 2;
  // The first U,V pair of the text sits in chroma row y/2, with the column rounded down to even
  // since each pair covers two pixels. For x=384 and y=538 in a 720x576 frame: 414720 + 720*269 +
  // 384 = 608784.
  const std::uint64_t chroma_start = luma_size + w * (y / 2) + (x & ~1u);
  // Rows are clipped at the bottom edge: y=570 in a 576-row frame draws only 6 rows.
  const std::uint64_t rows = h - y < kOverlayGlyphHeight ? h - y : kOverlayGlyphHeight;

  for (std::uint64_t k = 0;; ++k) {
    const auto c = static_cast<unsigned char>(text[k]);
    if (c < kFirstPrintable) return kOverlayDrawn;
    const int glyph = OverlayGlyphIndex(c);
    if (glyph < 0) return kOverlayNoGlyph;
    const std::uint64_t cell_x = x + kOverlayGlyphWidth * k;
    if (cell_x + kOverlayGlyphWidth > w) return kOverlayTooWide;

    const std::uint8_t* mask = kOverlayFont.data() + std::size_t(glyph) * kOverlayGlyphBytes;
    // Luma rows r and r+1 for an even r write the same chroma row; since a background mask keeps
    // the value, a chroma sample ends tinted when either row has ink there.
    for (std::uint64_t r = 0; r < rows; ++r, mask += kOverlayGlyphWidth) {
      std::uint8_t* luma = frame + (y + r) * w + cell_x;
      const std::uint64_t chroma_row = chroma_start + (r / 2) * w + kOverlayGlyphWidth * k;
      for (unsigned j = 0; j < kOverlayGlyphWidth / 2; ++j) {
        const std::uint8_t m0 = mask[2 * j];
        const std::uint8_t m1 = mask[2 * j + 1];
        luma[2 * j] = MaskedLuma(luma[2 * j], m0);
        luma[2 * j + 1] = MaskedLuma(luma[2 * j + 1], m1);
        const std::uint64_t uv = chroma_row + 2 * j;
        if (uv + 1 >= frame_size) continue;  // odd heights end in half a chroma row
        frame[uv] = MaskedChroma(frame[uv], m1, kInkU);
        frame[uv + 1] = MaskedChroma(frame[uv + 1], m0, kInkV);
      }
    }
    // Bounds the loop for long texts: with w=720 the cell k=44 ends it, since 16*45 >= 720.
    if (kOverlayGlyphWidth * (k + 1) >= w) return kOverlayTooWide;
  }
}
