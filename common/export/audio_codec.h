#pragma once
// Sample conversions between the recorded audio codecs and the export codecs.
// Every conversion goes through signed 16-bit linear samples; codes are one byte.

#include <cstdint>

namespace Export {

// Audio codecs by number, as the recorder and the export descriptors give them.
enum AudioCodec : int {
    kCodecPcm16 = 0,      // 16-bit signed linear, little-endian
    kCodecMuLaw = 1,      // G.711 mu-law
    kCodecALaw = 2,       // G.711 A-law
    kCodecLevelTable = 3, // output only: 8-bit code of the WSD level table
    kCodecALawLevel = 4,  // output only: 8-bit A-law code chosen by level search
};

// Bytes one sample takes in a codec: 2 for 16-bit PCM, 1 for every 8-bit code.
int BytesPerSample(int codec);

int16_t MuLawToLinear(uint8_t code);
int16_t ALawToLinear(uint8_t code);
uint8_t LinearToMuLaw(int16_t sample);
uint8_t LinearToALaw(int16_t sample);
uint8_t LinearToLevelTable(int16_t sample);
uint8_t LinearToALawLevel(int16_t sample);

// Block forms; a count of 0 or less does nothing.
void ExpandMuLaw(const uint8_t* codes, int16_t* samples, int count);
void ExpandALaw(const uint8_t* codes, int16_t* samples, int count);
// Compresses into an 8-bit codec (1 to 4). Returns false for any other codec.
bool CompressSamples(int codec, const int16_t* samples, uint8_t* codes, int count);

} // namespace Export
