/*
 * Brings up the video decoders and microphone inputs and applies each source's settings from the
 * config database. A decoder patch is read once from a file into a ready-to-send I2C image;
 * `InitTVP` checks a decoder's identity registers and loads the patch when one was read. The
 * static and dynamic video calls read one source row each and write decoder registers, the static
 * audio call sets supply and microphone GPIO lines by voltage, and the dynamic audio call sets
 * gain through `amixer`. Every setting is read from the database at call time under the database
 * lock, so each call applies the current row.
 */
#include "media/analog_inputs.h"

#include <syslog.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "common/bootloader.h"
#include "common/constants.h"
#include "common/database/database_lock.h"
#include "common/devices/gpio_output.h"
#include "common/devices/i2c_device.h"
#include "common/errors.h"
#include "common/logging.h"
#include "common/program_exec.h"

namespace vorn {
namespace {

// Decoder registers.
constexpr std::uint8_t kPatchRegister = 0x7E;
constexpr std::uint8_t kPageRegister = 0x7F;
constexpr std::uint8_t kOutputFormatRegister = 0x06;
constexpr std::uint8_t kBrightnessRegister = 0x09;
constexpr std::uint8_t kContrastRegister = 0x0C;

// Microphone supply lines.
constexpr int kSupply60VLine = 110;
constexpr int kSupplyLowVoltageLine = 67;  // 5 V and 12 V, boards above revision 2
// Boards up to this revision switch the 5 V and 12 V supply through the I2C supply controller
// instead of a GPIO line.
constexpr int kLastRevisionWithSupplyController = 2;

struct MicrophoneLines {
    int p;
    int q;
    int r;
};

// Source 0 has its own line set, and every other id uses the second one.
MicrophoneLines LinesOf(std::int64_t audioSourceId) {
    return audioSourceId == 0 ? MicrophoneLines{116, 105, 108} : MicrophoneLines{109, 25, 24};
}

std::string Hex(unsigned value) {
    char text[8];
    std::snprintf(text, sizeof text, "%x", value);
    return text;
}

// One row of a source table, the named columns only.
Variant ReadSourceRow(const std::string& table, const std::string& idColumn, std::int64_t id,
                      const std::vector<std::string>& columns) {
    // Reads at most one row under the database lock and gives up after `kDatabaseTimeout`.
    return MakeLockDatabase(kConfigDatabasePath)->GetCommand(table, columns, {WhereEqual(idColumn, id)}, 1,
                                                             kDatabaseTimeout);
}

// Counts across all audio sources, so a shared supply stays on while any source still needs it.
bool AnySourceAtVoltage(const std::string& volts) {
    return MakeLockDatabase(kConfigDatabasePath)
               ->GetCommandSize(kAudioSourceList, {WhereEqual(kAudioVoltage, volts)}, kDatabaseTimeout) > 0;
}

void SetLevel(int line, bool high) { GpioOutput(line).WriteLevel(high ? 1 : 0); }

// On, register 0x19 is cleared before 0x18 is set and then written again after a 1 ms pause; off
// writes 0x18 before 0x19.
void SetSupplyController(bool lowVoltageOn) {
    I2cDevice controller(kI2cBus0Path, kSupplyControllerAddress, true);
    if (lowVoltageOn) {
        controller.WriteRegister(0x19, 0x00);
        controller.WriteRegister(0x18, 0xB0);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        controller.WriteRegister(0x19, 0x63);
    } else {
        controller.WriteRegister(0x18, 0x00);
        controller.WriteRegister(0x19, 0x00);
    }
}

// The gain steps of the mixer: 0.5 dB, cut toward zero.
double HalfDecibelSteps(double decibels) { return std::trunc(decibels * 2) / 2; }

// One decimal place, as `amixer` receives it: 4.0 prints as "4.0".
std::string FormatLevel(double decibels) {
    char text[32];
    std::snprintf(text, sizeof text, "%0.1lf", decibels);
    return text;
}

// Loads the patch; the patch identity the decoder then reads.
std::array<unsigned, 3> LoadPatch(I2cDevice& decoder, const DecoderPatch& patch) {
    decoder.WriteRegister(0x21, 0x51);
    decoder.WriteRegister(0x22, 0x50);
    decoder.WriteRegister(0x23, 0xFF);
    decoder.WriteRegister(0x24, 0x04);
    // The image begins with the patch register, so this single write sends the register and the
    // whole code.
    decoder.Write(patch.Image().data(), patch.Image().size());
    decoder.WriteRegister(kPageRegister, 0x00);
    decoder.WriteRegister(0x21, 0x00);
    decoder.WriteRegister(0x22, 0x00);
    decoder.WriteRegister(0x23, 0xFF);
    decoder.WriteRegister(0x24, 0x04);
    // The three values `InitTVP` compares against the expected patch identity.
    return {decoder.ReadRegister8(0x82), decoder.ReadRegister8(0x83), decoder.ReadRegister8(0x33)};
}

}  // namespace

DecoderPatch DecoderPatch::FromSetting() { return DecoderPatch(SettingPath()); }

std::string DecoderPatch::SettingPath() {
    const char* setting = std::getenv("VORN_DECODER_PATCH");
    // A non-empty `VORN_DECODER_PATCH` overrides the default file; an unset or empty one selects
    // the shared-directory patch.
    return setting != nullptr && *setting != '\0' ? setting : kVornShareDir + "tvp5150am1_patch.bin";
}

DecoderPatch::DecoderPatch(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::vector<std::uint8_t> code((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // A missing file or a code of any other size leaves the image empty and logs a warning instead
    // of throwing, so decoders still start.
    if (!file.is_open() || code.size() != kDecoderPatchCodeSize) {
        const std::string why = !file.is_open() ? "no file " : std::to_string(code.size()) + " bytes in ";
        LogEvent(LOG_WARNING, SOURCE_GSTREAMER, UNKNOWN,
                 "video decoders start without a patch: " + why + path);
        return;
    }
    // One byte is reserved for the register address that leads the image.
    image_.reserve(code.size() + 1);
    image_.push_back(kPatchRegister);
    image_.insert(image_.end(), code.begin(), code.end());
}

// Holds the line low 100 ms, then waits another 100 ms after raising it before returning.
void PulseGpio(int line) {
    GpioOutput reset(line);
    reset.WriteLevel(0);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    reset.WriteLevel(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

void InitTVP(std::uint8_t address, const DecoderPatch& patch) {
    I2cDevice decoder(kI2cBus1Path, address, false);
    const std::string name = "TVP5150AM1[" + Hex(address) + "] ";

    // Page 0 is selected before the identity registers are read.
    decoder.WriteRegister(kPageRegister, 0x00);
    const unsigned id1 = decoder.ReadRegister8(0x80);
    const unsigned id2 = decoder.ReadRegister8(0x81);
    const unsigned id3 = decoder.ReadRegister8(0x82);
    // Any other identity throws EXEC_COMMAND with the values read, in hexadecimal.
    if (id1 != 0x51 || id2 != 0x50 || id3 != 0x04) {
        ThrowError(SOURCE_GSTREAMER,
                   ErrorDetails(EXEC_COMMAND,
                                name + "device ID mismatch: " + Hex(id1) + ":" + Hex(id2) + " " + Hex(id3)),
                   WHERE);
    }

    // An unpatched decoder runs its own code, with no patch identity to check.
    if (patch.Present()) {
        const auto [patch1, patch2, patch3] = LoadPatch(decoder, patch);
        if (patch1 != 0x04 || patch2 != 0x8C || patch3 != 0xAA) {
            ThrowError(SOURCE_GSTREAMER,
                       ErrorDetails(EXEC_COMMAND, name + "patch ID mismatch: " + Hex(patch1) + "." + Hex(patch2) +
                                                      "." + Hex(patch3)),
                       WHERE);
        }
    }
    decoder.WriteRegister(0x28, 0x04);
    decoder.WriteRegister(0x03, 0x09);
}

void SetStaticVideoConfiguration(std::int64_t videoSourceId) {
    const Variant row = ReadSourceRow(kVideoSourceList, kVideoSourceId, videoSourceId, {kVideoGrayscale});
    // Grayscale is bounded to 0..2; only 1 selects 0x50, so 0 and 2 both write 0x70.
    const long long grayscale = GetInt64Field(kVideoGrayscale, row, 0, 2, WHERE);
    I2cDevice decoder(kI2cBus1Path, DecoderAddress(videoSourceId), false);
    decoder.WriteRegister(kOutputFormatRegister, grayscale == 1 ? 0x50 : 0x70);
}

void SetDynamicVideoConfiguration(std::int64_t videoSourceId) {
    const Variant row =
        ReadSourceRow(kVideoSourceList, kVideoSourceId, videoSourceId, {kVideoBrightness, kVideoContrast});
    const long long brightness = GetInt64Field(kVideoBrightness, row, 0, 100, WHERE);
    const long long contrast = GetInt64Field(kVideoContrast, row, 0, 100, WHERE);
    // Maps 0..100 onto 1..255: brightness 100 gives 254 + 1 = 255, 50 gives 127 + 1 = 128, and 0
    // gives 1.
    const auto brightnessValue = static_cast<std::uint8_t>((1 + static_cast<long long>(254.0 / 100 * brightness)) % 256);
    // Contrast maps onto 1..207: 100 gives 206 + 1 = 207, and 50 gives 103 + 1 = 104.
    const auto contrastValue = static_cast<std::uint8_t>((1 + static_cast<long long>(206.0 / 100 * contrast)) % 256);
    I2cDevice decoder(kI2cBus1Path, DecoderAddress(videoSourceId), false);
    decoder.WriteRegister(kBrightnessRegister, brightnessValue);
    decoder.WriteRegister(kContrastRegister, contrastValue);
}

void SetStaticAudioConfiguration(std::int64_t audioSourceId) {
    const int revision = GetHardwareRevision();
    // Supplies follow every source's voltage, not only this source's.
    SetLevel(kSupply60VLine, AnySourceAtVoltage("60"));
    const bool lowVoltage = AnySourceAtVoltage("5") || AnySourceAtVoltage("12");
    if (revision > kLastRevisionWithSupplyController) {
        SetLevel(kSupplyLowVoltageLine, lowVoltage);
    } else {
        SetSupplyController(lowVoltage);
    }

    const MicrophoneLines lines = LinesOf(audioSourceId);
    GpioOutput p(lines.p);
    GpioOutput q(lines.q);
    GpioOutput r(lines.r);
    // `q` and `r` are released to inputs and allowed 10 ms to settle before the voltage case
    // drives any of them.
    q.SetDirection(kGpioIn);
    r.SetDirection(kGpioIn);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));

    const Variant row = ReadSourceRow(kAudioSourceList, kAudioSourceId, audioSourceId, {kAudioVoltage});
    switch (GetInt64Field(kAudioVoltage, row, 0, INT64_MAX, WHERE)) {
    // Voltage 0 leaves `q` and `r` as inputs and `p` untouched.
    case 0:
        break;
    case 5:
        p.SetDirection(kGpioHigh);
        q.SetDirection(kGpioLow);
        break;
    case 12:
        p.SetDirection(kGpioLow);
        q.SetDirection(kGpioLow);
        break;
    case 60:
        r.SetDirection(kGpioLow);
        break;
    default:
        // Any voltage other than 0, 5, 12 or 60 throws ARGUMENT naming the voltage field.
        ThrowError(SOURCE_GSTREAMER, ErrorDetails(ARGUMENT, kAudioVoltage), WHERE);
    }
}

void SetDynamicAudioConfiguration(std::int64_t audioSourceId) {
    const Variant row = ReadSourceRow(kAudioSourceList, kAudioSourceId, audioSourceId, {kAudioGain});
    // Gain is bounded to -6..53.5 dB.
    const double gain = GetDoubleField(kAudioGain, row, -6, 53.5, WHERE);
    // Every setting runs from an argument list; messages show it as the
    // shell line an operator types.
    const std::string card = std::to_string(audioSourceId);
    const auto mixer = [&card](const std::string& control, const std::string& value) {
        ExecProgram({"amixer", "-q", "sset", "-c", card, control + ",0", value}, {0},
                    {.shownAs = "amixer -q sset -c " + card + " '" + control + "',0 " + value});
    };

    mixer("Mic PGA", "on");
    mixer("ADCFGA Left Mute", "off");
    // Up to 6 dB the IN2_L input alone; above, IN1_L with the pre-amplifier
    // adds its fixed gain and the programmable stage the rest.
    const bool preAmplifier = gain > 6;
    // 10 dB uses the pre-amplifier and sets 4.0 dB; 6 dB stays on IN2_L at 12.0 dB; 7.3 dB gives
    // trunc(2.6)/2 = 1.0 dB; -6 gives 0.0 and 53.5 gives 47.5.
    const double level = HalfDecibelSteps(preAmplifier ? gain - 6 : gain + 6);
    // The input being switched off is always muted before the other is switched on.
    if (preAmplifier) {
        mixer("Left Input Mixer IN2_L", "off");
        mixer("Left Input Mixer IN1_L", "on");
    } else {
        mixer("Left Input Mixer IN1_L", "off");
        mixer("Left Input Mixer IN2_L", "on");
    }
    mixer("PGA Level", FormatLevel(level) + "dB,0dB");
    mixer("Mic Pre-Amp", preAmplifier ? "on" : "off");
}

}  // namespace vorn
