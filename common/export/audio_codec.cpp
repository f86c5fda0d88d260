/*
 * Converts between signed 16-bit linear samples and one-byte codes: G.711 mu-law and A-law in both
 * directions, plus two compress-only codes, one searching a fixed level table and one searching
 * the A-law levels. Expansion is a lookup in 256-entry tables built at compile time from per-code
 * formulas. Compression computes each code from the sample's magnitude, using exponent tables
 * indexed by its high bits. CompressSamples picks an encoder by codec number and runs it over a
 * block; it refuses any codec outside 1 to 4.
 */
#include "common/export/audio_codec.h"

#include <algorithm>
#include <array>
#include <cstdlib>

namespace Export {
namespace {

// Both G.711 encoders clip magnitudes above this value. With the bias added, the largest value is
// 32767, whose top bits (255) still index kMuLawExponent.
constexpr int kMuLawClip = 32635;
constexpr int kMuLawBias = 132;

// Magnitude of a sample with -32768 counted as 32767, as G.711 encoders do.
constexpr int Magnitude(int16_t sample) {
    return sample == INT16_MIN ? 32767 : std::abs(static_cast<int>(sample));
}

// Position of the highest set bit (0 for 0 and 1).
constexpr int HighestBit(unsigned value) {
    int bit = 0;
    // Example: 8 shifts three times down to 1, giving 3; 255 gives 7.
    while (value > 1) {
        value >>= 1;
        ++bit;
    }
    return bit;
}

constexpr int16_t ExpandMuLawCode(uint8_t code) {
    if (code == 0x7F) return -1;  // mu-law's negative zero keeps its sign
    const unsigned u = static_cast<uint8_t>(~code);
    // Example: code 0xCE gives u = 0x31, with mantissa 1 and exponent 3, so t = (8 + 132) << 3 =
    // 1120 and the sample is 1120 - 132 = 988.
    const int t = (static_cast<int>(u & 0x0F) * 8 + kMuLawBias) << ((u & 0x70) >> 4);
    return static_cast<int16_t>((u & 0x80) ? kMuLawBias - t : t - kMuLawBias);
}

// A-law level magnitudes: index 16 * exponent + mantissa.
constexpr int ALawLevel(int index) {
    const int e = index >> 4;
    const int q = index & 0x0F;
    // Segment 0 rises in steps of 16 from 8, and each higher segment doubles the step. Example:
    // index 47 (exponent 2, mantissa 15) gives (30 + 33) << 4 = 1008, and index 6 gives 8 + 96 =
    // 104.
    return e == 0 ? 8 + 16 * q : (2 * q + 33) << (e + 2);
}

constexpr int16_t ExpandALawCode(uint8_t code) {
    // XOR with 0x55 undoes the alternate-bit inversion of G.711 A-law; afterwards a set top bit
    // marks a non-negative sample.
    const unsigned x = code ^ 0x55u;
    const int magnitude = ALawLevel(static_cast<int>(x & 0x7F));
    return static_cast<int16_t>((x & 0x80) ? magnitude : -magnitude);
}

template <class F>
constexpr std::array<int16_t, 256> MakeExpansion(F expand) {
    std::array<int16_t, 256> table{};
    for (int c = 0; c < 256; ++c) table[c] = expand(static_cast<uint8_t>(c));
    return table;
}

constexpr auto kMuLawTable = MakeExpansion(ExpandMuLawCode);
constexpr auto kALawTable = MakeExpansion(ExpandALawCode);

// Exponents of the mu-law encoder indexed by the biased magnitude / 128, and
// of the A-law encoder indexed by the magnitude / 256.
constexpr std::array<uint8_t, 256> kMuLawExponent = [] {
    std::array<uint8_t, 256> t{};
    for (unsigned i = 0; i < 256; ++i) t[i] = static_cast<uint8_t>(HighestBit(i));
    return t;
}();
constexpr std::array<uint8_t, 128> kALawExponent = [] {
    std::array<uint8_t, 128> t{};
    // The exponent is one above the highest bit, because magnitudes up to 255 never reach this
    // table and are coded as segment 0.
    for (unsigned i = 0; i < 128; ++i) t[i] = static_cast<uint8_t>(HighestBit(i) + 1);
    return t;
}();

// Levels of codec 3: codes 0-127 rise from 0 to 32767, codes 128-255 from -32768 to -15.
constexpr std::array<int16_t, 128> kPositiveLevels = {
    0, 16, 32, 48, 64, 80, 96, 112, 128, 144, 161, 177, 193, 209, 225, 241, 257, 273, 289, 305, 322, 338,
    354, 370, 386, 403, 421, 440, 459, 479, 500, 522, 545, 569, 595, 621, 648, 677, 707, 738, 770, 804,
    840, 877, 915, 956, 998, 1042, 1088, 1135, 1186, 1238, 1292, 1349, 1409, 1471, 1536, 1603, 1674, 1748,
    1825, 1905, 1989, 2076, 2168, 2263, 2363, 2467, 2576, 2689, 2808, 2932, 3061, 3196, 3336, 3483, 3637,
    3797, 3964, 4139, 4321, 4512, 4710, 4918, 5134, 5360, 5597, 5843, 6101, 6369, 6650, 6943, 7248, 7568,
    7901, 8249, 8612, 8992, 9388, 9801, 10233, 10684, 11154, 11646, 12159, 12694, 13253, 13837, 14447,
    15083, 15747, 16441, 17165, 17921, 18710, 19534, 20395, 21293, 22231, 23210, 24232, 25300, 26414,
    27577, 28792, 30060, 31384, 32767,
};
constexpr std::array<int16_t, 128> kNegativeLevels = {
    -32768, -31396, -30081, -28822, -27615, -26459, -25352, -24290, -23273, -22299, -21366, -20471,
    -19614, -18793, -18006, -17252, -16530, -15838, -15175, -14540, -13931, -13348, -12789, -12254,
    -11741, -11249, -10778, -10327, -9895, -9480, -9083, -8703, -8339, -7990, -7655, -7335, -7028, -6733,
    -6451, -6181, -5923, -5675, -5437, -5209, -4991, -4782, -4582, -4390, -4206, -4030, -3862, -3700,
    -3545, -3397, -3254, -3118, -2988, -2862, -2743, -2628, -2518, -2412, -2311, -2215, -2122, -2033,
    -1948, -1866, -1788, -1713, -1641, -1573, -1507, -1444, -1383, -1325, -1270, -1217, -1166, -1117,
    -1070, -1025, -982, -941, -902, -864, -828, -793, -760, -728, -698, -668, -640, -614, -588, -563, -540,
    -517, -495, -475, -455, -436, -417, -400, -383, -367, -351, -335, -319, -303, -287, -271, -255, -239,
    -223, -207, -191, -175, -159, -143, -127, -111, -95, -79, -63, -47, -31, -15,
};

constexpr std::array<int, 128> kALawLevels = [] {
    std::array<int, 128> t{};
    for (int m = 0; m < 128; ++m) t[m] = ALawLevel(m);
    return t;
}();

// Index of the largest level not above the value, or 0 when none is.
template <class Table>
int LevelAtOrBelow(const Table& levels, int value) {
    // upper_bound needs ascending levels, and all three tables are ascending. It finds the first
    // level above the value, and the entry before it is the answer.
    const auto above = std::upper_bound(levels.begin(), levels.end(), value);
    return above == levels.begin() ? 0 : static_cast<int>(above - levels.begin()) - 1;
}

template <uint8_t (*Encode)(int16_t)>
void CompressWith(const int16_t* samples, uint8_t* codes, int count) {
    // A count of 0 or less leaves codes untouched.
    for (int i = 0; i < count; ++i) codes[i] = Encode(samples[i]);
}

} // namespace

// Any codec number other than PCM, including an unknown one, counts as one byte.
int BytesPerSample(int codec) { return codec == kCodecPcm16 ? 2 : 1; }

int16_t MuLawToLinear(uint8_t code) { return kMuLawTable[code]; }
int16_t ALawToLinear(uint8_t code) { return kALawTable[code]; }

uint8_t LinearToMuLaw(int16_t sample) {
    const int sign = sample < 0 ? 0x80 : 0;
    const int biased = std::min(Magnitude(sample), kMuLawClip) + kMuLawBias;
    // Example: sample 1000 gives biased 1132, index 1132 >> 7 = 8, exponent 3 and mantissa (1132
    // >> 6) & 15 = 1. The code is therefore ~0x31 = 0xCE, which expands back to 988.
    const int exponent = kMuLawExponent[biased >> 7];
    const int mantissa = (biased >> (exponent + 3)) & 0x0F;
    return static_cast<uint8_t>(~(sign | (exponent << 4) | mantissa));
}

uint8_t LinearToALaw(int16_t sample) {
    // The mask applies the A-law bit inversion and also sets the sign bit for non-negative
    // samples.
    const int mask = sample >= 0 ? 0xD5 : 0x55;
    const int magnitude = Magnitude(sample);
    int value;
    if (magnitude > kMuLawClip) {
        value = 0x7F;
    } else if (magnitude > 255) {
        // Example: magnitude 1000 reads index 3, giving exponent 2 and mantissa (1000 >> 5) & 15 =
        // 15, so value 47, which expands back to 1008. Magnitude 100 takes the other branch and
        // gives 6.
        const int exponent = kALawExponent[magnitude >> 8];
        value = (exponent << 4) | ((magnitude >> (exponent + 3)) & 0x0F);
    } else {
        value = magnitude >> 4;
    }
    return static_cast<uint8_t>(value ^ mask);
}

uint8_t LinearToLevelTable(int16_t sample) {
    // Examples: 0 gives code 0 and 32767 gives 127. -32768 gives 128, -20 gives 254 (level -31),
    // and every value from -15 to -1 gives 255.
    if (sample >= 0) return static_cast<uint8_t>(LevelAtOrBelow(kPositiveLevels, sample));
    return static_cast<uint8_t>(128 + LevelAtOrBelow(kNegativeLevels, sample));
}

uint8_t LinearToALawLevel(int16_t sample) {
    const int magnitude = std::abs(static_cast<int>(sample));
    // Takes the largest A-law level not above the magnitude. Example: -1000 lies between 976
    // (index 46) and 1008 (index 47), so it gets 46, coded as 46 ^ 0x55 without the sign bit. The
    // magnitude 32768 from -32768 gets the top index, 127.
    const int m = magnitude < 24 ? 0 : LevelAtOrBelow(kALawLevels, magnitude);
    return static_cast<uint8_t>((sample >= 0 ? 128 + m : m) ^ 0x55);
}

void ExpandMuLaw(const uint8_t* codes, int16_t* samples, int count) {
    for (int i = 0; i < count; ++i) samples[i] = kMuLawTable[codes[i]];
}

void ExpandALaw(const uint8_t* codes, int16_t* samples, int count) {
    for (int i = 0; i < count; ++i) samples[i] = kALawTable[codes[i]];
}

bool CompressSamples(int codec, const int16_t* samples, uint8_t* codes, int count) {
    switch (codec) {
    case kCodecMuLaw: CompressWith<LinearToMuLaw>(samples, codes, count); return true;
    case kCodecALaw: CompressWith<LinearToALaw>(samples, codes, count); return true;
    case kCodecLevelTable: CompressWith<LinearToLevelTable>(samples, codes, count); return true;
    case kCodecALawLevel: CompressWith<LinearToALawLevel>(samples, codes, count); return true;
    default: return false;
    }
}

} // namespace Export
