/*
 * Probes a source's analogue inputs over I2C bus 1. Each probe holds the bus only inside a scoped
 * I2cDevice and reads its settings row through the injected ProbeSettingsSource. The video probe
 * reads one decoder status register, then the source's enable flag. The audio probe first returns
 * "normal, 0" without touching the bus when the microphone voltage is 0, the board revision cannot
 * measure or the source is disabled. Otherwise it configures the converter, drops warm-up readings
 * and averages 32 conversions against the current limits. Failures from the bus or the settings
 * leave as thrown.
 */
#include "common/devices/signal_probes.h"

#include <cstdint>
#include <limits>

#include "common/constants.h"
#include "common/devices/board_i2c.h"
#include "common/devices/i2c_device.h"

namespace {

// Upper bound passed to every GetInt64Field range check.
constexpr long long kSettingMax = std::numeric_limits<long long>::max();

// Video decoder (TVP5150AM1).
constexpr std::uint8_t kDecoderStatusRegister = 0x88;
constexpr std::uint8_t kHorizontalAndVerticalLock = 0x06;

// Current converter: register 1 configures, register 0 holds the conversion.
constexpr std::uint8_t kConverterConfigRegister = 0x01;
constexpr std::uint8_t kConverterResultRegister = 0x00;
constexpr std::uint8_t kConverterConfigLowByte = 0x88;
constexpr int kDiscardedReadings = 5;
constexpr int kAveragedReadingsShift = 5;  // 32 readings
constexpr long long kLowCurrentLimit = 1000;
constexpr long long kHighCurrentLimit = 21000;
constexpr long long kHighCurrentLimitAt60Volt = 10500;
constexpr long long kVoltage60 = 60;

// Revisions up to 2 cannot measure; 3 and 4 use the first converter set-up.
constexpr int kLastRevisionWithoutMeasurement = 2;
constexpr int kLastRevisionOfFirstSetup = 4;

}  // namespace

VIDEO_SYNC_STATE VideoStateEnable(std::int64_t videoSourceId, const ProbeSettingsSource& settings) {
    std::uint8_t status;
    {
        // The handle lives only for this block, so the bus is freed before the settings read.
        I2cDevice decoder(kI2cBus1Path, DecoderAddress(videoSourceId), false);
        status = decoder.ReadRegister8(kDecoderStatusRegister);
    }
    // The database is read only once the bus is free again.
    const Variant row = settings.readSourceRow(kVideoSourceList, kVideoSourceId, videoSourceId);
    const long long enabled = GetInt64Field(kVideoEnable, row, 0, kSettingMax, WHERE);
    // Both bits of 0x06 must be set. A status with only one of them, such as 0x04, counts as
    // unlocked.
    const bool locked = (status & kHorizontalAndVerticalLock) == kHorizontalAndVerticalLock;
    // A disabled source reports locked whatever the decoder says.
    return enabled != 0 && !locked ? VIDEO_SYNC_LOST : VIDEO_SYNC_LOCKED;
}

std::pair<AUDIO_CURRENT_STATE, long long> AudioStateEnable(std::int64_t audioSourceId,
                                                           const ProbeSettingsSource& settings) {
    const int revision = settings.hardwareRevision();
    const Variant row = settings.readSourceRow(kAudioSourceList, kAudioSourceId, audioSourceId);
    const long long voltage = GetInt64Field(kAudioVoltage, row, 0, kSettingMax, WHERE);
    // Voltage and revision are checked before the enable flag, and all three before any bus
    // access.
    if (voltage == 0 || revision <= kLastRevisionWithoutMeasurement) return {AUDIO_CURRENT_NORMAL, 0};
    if (GetInt64Field(kAudioEnable, row, 0, kSettingMax, WHERE) == 0) return {AUDIO_CURRENT_NORMAL, 0};

    const bool firstSetup = revision <= kLastRevisionOfFirstSetup;
    // The low two bits of the id select the input, in bits 4–5. Id 5 gives 0x10, so the first
    // set-up writes 0x52.
    const std::uint8_t multiplexer = static_cast<std::uint8_t>((audioSourceId & 3) << 4);
    const std::uint8_t config[3] = {kConverterConfigRegister,
                                    static_cast<std::uint8_t>((firstSetup ? 0x42 : 0x44) + multiplexer),
                                    kConverterConfigLowByte};
    // Per-count scale for each revision's set-up.
    const long long scale = firstSetup ? 10 : 44;

    long long sum = 0;
    {
        I2cDevice converter(kI2cBus1Path, kConverterAddress, false);
        converter.Write(config, sizeof config);
        // The first five conversions after configuring are discarded.
        for (int i = 0; i < kDiscardedReadings; ++i) converter.ReadRegister16(kConverterResultRegister);
        for (int i = 0; i < (1 << kAveragedReadingsShift); ++i) {
            const auto bytes = converter.ReadRegister16(kConverterResultRegister);
            // The 12-bit conversion is the first byte plus the top nibble of the second. {0x12,
            // 0x34} gives 0x123 = 291, which ×10 is 2910.
            sum += ((bytes[0] << 4) | (bytes[1] >> 4)) * scale;
        }
    }
    // Shifting by 5 divides the sum of 32 readings by 32.
    const long long mean = sum >> kAveragedReadingsShift;
    // A source set to 60 V gets the lower high limit, 10500.
    const long long highLimit = voltage == kVoltage60 ? kHighCurrentLimitAt60Volt : kHighCurrentLimit;
    // The limits themselves are normal: a mean of exactly 21000 or 1000 gives
    // AUDIO_CURRENT_NORMAL.
    if (mean > highLimit) return {AUDIO_CURRENT_HIGH, mean};
    if (mean < kLowCurrentLimit) return {AUDIO_CURRENT_LOW, mean};
    return {AUDIO_CURRENT_NORMAL, mean};
}
