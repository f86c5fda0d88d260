#pragma once
// The board's analogue inputs: the two TVP5150AM1 video decoders on
// /dev/i2c-1 (video source 0 at 0x5C, any other at 0x5D), the microphone
// supplies switched by GPIO lines (and, on early boards, by the supply
// controller at 0x48 on /dev/i2c-0), and the ALSA mixer of each sound card.
// The settings come from config.db; every failure is raised (the error triple
// with source "@GStreamer", FindException for a bad row, the std::logic_error
// of the I2C and GPIO handles, EXEC_COMMAND from amixer).

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/devices/board_i2c.h"  // the decoders' addresses

namespace vorn {

// The decoders' patch code. It is the chip maker's and comes with the board
// as a file of kDecoderPatchCodeSize bytes: the environment variable
// VORN_DECODER_PATCH names it, by default tvp5150am1_patch.bin in the board's
// share folder. Without a usable file the decoders run unpatched.
constexpr std::size_t kDecoderPatchCodeSize = 6051;

class DecoderPatch {
public:
    // The file the setting names; a missing or unusable file is logged (one
    // line) and gives the absent patch.
    static DecoderPatch FromSetting();
    static std::string SettingPath();
    // The file at `path`; absent (and logged) when it is missing or not of
    // the patch's size.
    explicit DecoderPatch(const std::string& path);

    bool Present() const { return !image_.empty(); }
    // What one write transfer loads: the patch register, then the code.
    const std::vector<std::uint8_t>& Image() const { return image_; }

private:
    std::vector<std::uint8_t> image_;
};

// Reset pulse on a decoder's reset line: low for 100 ms, then high for 100 ms.
void PulseGpio(int line);

// Checks the decoder's identity, loads the patch and checks the patch
// identity when there is a patch, and sets the output format. EXEC_COMMAND
// "TVP5150AM1[5c] device ID mismatch: ..." or "... patch ID mismatch: ..."
// when a check fails.
void InitTVP(std::uint8_t address, const DecoderPatch& patch);

// Grey-scale output when "video_grayscale" is 1 (register 0x06).
void SetStaticVideoConfiguration(std::int64_t videoSourceId);
// Brightness (register 0x09) and contrast (register 0x0C).
void SetDynamicVideoConfiguration(std::int64_t videoSourceId);

// The shared 60 V and 5/12 V supplies from every source's voltage, then the
// source's own switches. ARGUMENT "audio_voltage" for a voltage other than
// 0, 5, 12 or 60 (raised after the shared supplies are set).
void SetStaticAudioConfiguration(std::int64_t audioSourceId);
// The microphone gain through the sound card's mixer (card = source id).
void SetDynamicAudioConfiguration(std::int64_t audioSourceId);

}  // namespace vorn
