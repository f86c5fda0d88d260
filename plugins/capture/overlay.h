// Clock overlay: draws one line of text in place into an NV12 frame.
#pragma once

#include <array>
#include <cstdint>

// Glyph cells of the built-in font: 16 columns by 19 rows, one mask byte per
// frame pixel, row after row; kOverlayInk marks the character's pixels.
inline constexpr unsigned kOverlayGlyphWidth = 16;
inline constexpr unsigned kOverlayGlyphHeight = 19;
inline constexpr unsigned kOverlayGlyphCount = 161;
inline constexpr unsigned kOverlayGlyphBytes = kOverlayGlyphWidth * kOverlayGlyphHeight;
inline constexpr unsigned kOverlayFontBytes = kOverlayGlyphCount * kOverlayGlyphBytes;
inline constexpr std::uint8_t kOverlayInk = 0x00;
inline constexpr std::uint8_t kOverlayBackground = 0xFF;

// Printable ASCII, then the Windows-1251 Russian letters A..ya, IO and io.
extern const std::array<std::uint8_t, kOverlayFontBytes> kOverlayFont;

// Glyph index of a text byte, or -1 for a byte the font does not hold.
// Bytes below 32 end the text; callers test them first.
int OverlayGlyphIndex(unsigned char c);

// Results of DrawOverlayText.
inline constexpr int kOverlayDrawn = 0;
inline constexpr int kOverlayOutside = -1;
inline constexpr int kOverlayTooWide = -2;
inline constexpr int kOverlayNoGlyph = -3;

// Draws `text` (up to its first byte below 32) into the NV12 frame of
// width x height pixels whose luma plane starts at `frame` (the interleaved
// U,V plane follows; both planes use the width as stride), with the top left
// corner of the first 16x19 character cell at pixel (x, y).  Ink pixels are
// lightened and tinted, the rest of each cell is darkened.
//
// Returns kOverlayDrawn when the whole text was drawn, kOverlayOutside when
// (x, y) lies outside the frame (nothing drawn), kOverlayTooWide when the
// cells reached the frame width (characters that would cross the right edge
// are not drawn) and kOverlayNoGlyph at a byte without a glyph (the
// characters before it are drawn).  Rows below the frame are never written.
int DrawOverlayText(std::uint8_t* frame, unsigned width, unsigned height, unsigned x,
                    unsigned y, const char* text);
