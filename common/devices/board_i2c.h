#pragma once
// The board's devices on its I2C buses, by 7-bit address.

#include <cstdint>

// The video decoders (TVP5150AM1) on /dev/i2c-1, one per analogue input.
constexpr std::uint8_t kFirstDecoderAddress = 0x5C;   // video source 0
constexpr std::uint8_t kSecondDecoderAddress = 0x5D;  // every other video source
// The converter that measures the microphone supply current, on /dev/i2c-1.
constexpr std::uint8_t kConverterAddress = 0x48;
// The microphone supply controller of early board revisions, on /dev/i2c-0.
constexpr std::uint8_t kSupplyControllerAddress = 0x48;

// The decoder that digitises the video source.
constexpr std::uint8_t DecoderAddress(std::int64_t videoSourceId) {
    return videoSourceId == 0 ? kFirstDecoderAddress : kSecondDecoderAddress;
}
