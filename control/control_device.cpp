// Device information, indication, serial number and door sensor commands.

#include <cstdio>
#include <fstream>
#include <optional>
#include <stdexcept>

#include "common/bootloader.h"
#include "common/common_function.h"
#include "common/constants.h"
#include "common/database/database_lock.h"
#include "common/devices/gpio_output.h"
#include "common/devices/key_reader.h"
#include "common/errors.h"
#include "common/program_exec.h"
#include "control/control_device.h"

namespace {

constexpr int kIndicationGpioLine = 52;
constexpr unsigned kMaxDescriptionLength = 100;
constexpr unsigned kMaxSerialLength = 16;
// What GetSerialNumber() answers while no serial number is set.
const std::string kNoSerialNumber = "0";

// Built on first use: the shared letter sets live in another unit, whose
// initialisation order relative to this one is not fixed.
const std::string& LatinAndDigits() {
    static const std::string characters = kLatinLetters + kDigits;
    return characters;
}

// Cyrillic and Latin letters, digits and a little punctuation. The test is
// bytewise, so the Cyrillic letters admit their UTF-8 bytes.
const std::string& DescriptionCharacters() {
    static const std::string characters = kCyrillicLetters + LatinAndDigits() + " _;:,.?!()";
    return characters;
}

// The row 0 of "device_configure" with one column; empty without the row.
Variant ReadDeviceConfigure(const std::string& column) {
    auto database = MakeLockDatabase(kConfigDatabasePath);
    return database->GetCommand(kDeviceConfigure, {column}, {WhereEqual(kDeviceConfigureId, 0)}, 1, kDatabaseTimeout);
}

void WriteDeviceConfigure(const MapVariant& values) {
    auto database = MakeLockDatabase(kConfigDatabasePath);
    database->SetCommand(kDeviceConfigure, "0", values, kDatabaseTimeout);
}

// "5.2.557.<hardware revision>".
std::string FirmwareVersion() { return SoftwareVersion() + "." + std::to_string(GetHardwareRevision()); }

[[noreturn]] void RefuseArgument(const std::string& message, const std::string& where) {
    ThrowError(SOURCE_BUSINESS, ErrorDetails(ARGUMENT, message), where);
}

}  // namespace

Variant DevicePart::GetInfo(const Variant&) {
    const Variant row = ReadDeviceConfigure(kDeviceDescription);
    const std::string version = FirmwareVersion();
    const std::string serial = GetSerialNumber();
    return MapVariant{
        {kDeviceVersion, version},
        {kDeviceSerial, serial},
        {kDeviceDescription, GetStringField(kDeviceDescription, row, WHERE)},
        {kDeviceTitle, kDeviceModel},
        {kDeviceName, kDefaultDeviceTitle},
    };
}

Variant DevicePart::SetInfo(const Variant& request) {
    const std::string description = GetStringField(kDeviceDescription, request, WHERE);
    if (!CheckAllowedCharacters(description, DescriptionCharacters()) ||
        Utf8Length(description) > kMaxDescriptionLength) {
        RefuseArgument(kDeviceDescription, WHERE);
    }
    WriteDeviceConfigure({{kDeviceDescription, description}});
    return Variant();
}

Variant DevicePart::GetAllInfo(const Variant&) {
    MapVariant reply;
    reply[kReplaydModule] = CallModule(kReplaydBusName, kInfoMember, Variant());
    reply[kClockdModule] = CallModule(kClockdBusName, kInfoMember, Variant());
    reply[kMediadModule] = CallModule(kMediadBusName, kInfoMember, Variant());
    reply[kHelmdModule] = MakeModuleInfo(kHelmdModule);
    return reply;
}

Variant DevicePart::GetIndication(const Variant&) { return ReadDeviceConfigure(kDeviceIndication); }

// The boot-loader variable, the GPIO line and the database row are changed in
// this order; the first failure stops the command and no signal goes out.
Variant DevicePart::SetIndication(const Variant& request) {
    const long long indication = GetInt64Field(kDeviceIndication, request, 0, 1, WHERE);
    SetIndicationMask(indication != 0);
    {
        GpioOutput line(kIndicationGpioLine);
        if (!line.WriteLevel(static_cast<int>(indication))) throw std::logic_error("Can't write value file");
    }
    WriteDeviceConfigure({{kDeviceIndication, indication}});
    SendSignal(kIndicationChangeMember, Variant());
    return Variant();
}

// The serial number is set once: while GetSerialNumber() answers "0" (an
// empty boot-loader value counts as unset too, so a board whose variable was
// cleared can still be given its number).
Variant DevicePart::SetSerial(const Variant& request) {
    const std::string serial = GetStringField(kDeviceSerial, request, WHERE);
    if (!CheckAllowedCharacters(serial, LatinAndDigits()) || Utf8Length(serial) > kMaxSerialLength) {
        RefuseArgument(kDeviceSerial, WHERE);
    }
    if (GetSerialNumber() != kNoSerialNumber) RefuseArgument("Serial number already set", WHERE);

    try {
        // The second copy; a file that cannot be written does not stop the command.
        std::ofstream(kSerialFilePath, std::ios::trunc) << serial;
        vorn::ExecProgram({"fw_setenv", "serialnr", serial}, {0});
    } catch (...) {
        std::remove(kSerialFilePath.c_str());
        throw;
    }
    return Variant();
}

Variant DevicePart::GetSensorState(const Variant&) {
    const std::optional<KeyState> door = keys_->GetKeyState(kKeyDoorCode);
    const bool down = door.has_value() && (door->lastValue == 1 || door->lastValue == 2);
    return MapVariant{{kSensorState, down ? 1 : 0}, {kSensorCount, doorSensorCount_.load()}};
}
