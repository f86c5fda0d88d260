/*
 * Runs the hard-disk slot on hdparm, hddtemp and sysfs. The disk is found by searching the slot's
 * host directory, and its name builds every /dev path the commands use. Identity and lock state
 * are both parsed from "hdparm -I" output by the two free parsers. The user-password commands go
 * through RunWithPassword, which rewrites a failing tool's error text before raising it again; the
 * master-password commands call ExecProgram directly. Measurements are serialised by a mutex and
 * cached in an atomic, so the cached value can be read without waiting for a measurement.
 */
#include "media/storage/storageHDD.h"

#include <ctime>
#include <sstream>
#include <thread>

#include "common/common_function.h"
#include "common/constants.h"
#include "common/errors.h"
#include "common/logging.h"
#include "common/paths.h"
#include "common/program_exec.h"
#include "common/system_exec.h"

namespace vorn {
namespace {

const char* const kMasterPassword = "KRS";
const char* const kMasked = "********";
constexpr int kHighDiskTemperature = 80;
constexpr int kNoTemperature = -273;  // nothing measured, or the last reading was unreadable

std::string DiskDevicePath(const std::string& disk) { return RootPath("/dev/" + disk); }

void ReplaceAll(std::string& text, const std::string& from, const std::string& to) {
    // An empty `from` would be found at every position and the loop below would never end, so it
    // returns at once.
    if (from.empty()) return;
    // The search resumes after the inserted text, so a `to` that contains `from` is not replaced
    // again.
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
}

// Runs `options` with the password and the device as last arguments. A failure
// raises the tool's error with the password masked in the command text and
// in whatever the tool printed.
void RunWithPassword(const std::vector<std::string>& options, const std::string& password,
                     const std::string& device) {
    // Puts the given text in the password position, so the same builder makes both the real
    // command and its masked form, which the error text is compared against.
    const auto withPassword = [&](const std::string& text) {
        std::vector<std::string> command = options;
        command.insert(command.end(), {text, device});
        return command;
    };
    const std::vector<std::string> command = withPassword(password);
    try {
        ExecProgram(command, {0});
    } catch (const ThrowType& error) {
        // A copy of the details, edited and then raised again with the original source and
        // location from the error triple.
        Variant details = std::get<1>(error);
        if (details.IsMap()) {
            auto& map = details.get<MapVariant>();
            auto message = map.find("return_message");
            if (message != map.end() && message->second.IsString()) {
                std::string text = message->second.get<std::string>();
                // The whole command text is replaced first with its masked form; any other
                // occurrence of the password in the message is masked next.
                ReplaceAll(text, CommandText(command), CommandText(withPassword(kMasked)));
                ReplaceAll(text, password, kMasked);
                message->second = text;
            }
        }
        ThrowError(std::get<0>(error), details, std::get<2>(error));  // a new text, without the password
    }
}

bool Contains(const std::string& line, const char* word) { return line.find(word) != std::string::npos; }

std::string TextAfter(const std::string& line, const std::string& label) {
    return Trim(line.substr(line.find(label) + label.size()));
}

}  // namespace

int ParseHdparmSecurity(const std::string& output, const std::string& where) {
    std::istringstream lines(output);
    std::string line;
    // Skips lines up to and including the one containing "Security:"; when there is none, the
    // stream ends failed and the next check raises.
    while (std::getline(lines, line) && !Contains(line, "Security:")) {
    }
    if (!lines) ThrowError(SOURCE_STORAGE, Variant(), where);
    std::string block[4];  // master revision, supported, enabled, locked
    for (std::string& entry : block) {
        if (!std::getline(lines, entry)) ThrowError(SOURCE_STORAGE, Variant(), where);
    }
    // Index 1 is the "supported" line: a "not" there means the disk offers no security feature
    // set.
    if (Contains(block[1], "not")) ThrowError(SOURCE_STORAGE, Variant(), where);
    // Locked is decided before enabled: no "not" on the locked line means locked whatever the
    // enabled line says. Otherwise "not enabled" gives no password, and plain "enabled" gives
    // unlocked.
    if (!Contains(block[3], "not")) return LockableStorage::LOCK_STATE_LOCKED;
    return Contains(block[2], "not") ? LockableStorage::LOCK_STATE_NO_PASSWORD : LockableStorage::LOCK_STATE_UNLOCKED;
}

std::string ParseHdparmIdentity(const std::string& output) {
    static const std::string kModel = "Model Number:";
    static const std::string kSerial = "Serial Number:";
    std::istringstream lines(output);
    std::string line;
    std::string identity;
    while (std::getline(lines, line)) {
        // Each label contributes the trimmed text after it. The serial is appended after a space
        // even when no model line came first, which gives a leading space.
        if (Contains(line, kModel.c_str())) identity += TextAfter(line, kModel);
        if (Contains(line, kSerial.c_str())) identity.append(" ").append(TextAfter(line, kSerial));
    }
    return identity;
}

bool ReportDiskTemperature(Storage& storage) {
    int temperature;
    // A failed measurement (formatting, no disk, unreadable output) skips this reading, and
    // nothing is logged.
    try {
        temperature = storage.GetTemperature(true);
    } catch (...) {
        return false;
    }
    // The text is built anew for each log call: both events carry the same temperature, but each
    // takes the current time.
    const auto reading = [temperature] {
        return VariantToText(MapVariant{{"temperature", temperature},
                                        {"unix_time", static_cast<long long>(::time(nullptr))}});
    };
    LogEvent(5, SOURCE_TEMPERATURE, OK_TEMPERATURE_HDD, reading());
    // Strictly above 80: a reading of exactly 80 logs only the normal event.
    if (temperature > kHighDiskTemperature) LogEvent(3, SOURCE_TEMPERATURE, HIGHT_TEMPERATURE_HDD, reading());
    return true;
}

// --- the disk

std::string StorageHDD::GetDevice() {
    // FindFile may list several matches separated by newlines. Only the first is used, and an
    // empty answer gives an empty device.
    const std::string found = FindFile(StorageHostDirectories[STORAGE_SLOT_HDD], "sd?");
    return found.substr(0, found.find('\n'));
}

std::string StorageHDD::DiskName() { return Basename(GetDevice()); }

std::string StorageHDD::GetPartition() { return DiskName() + "1"; }

std::string StorageHDD::GetCID() {
    try {
        const std::string disk = DiskName();
        // Without a disk, hdparm is not run. Any exception from hdparm or the parser also gives
        // the empty identity.
        if (disk.empty()) return "";
        return ParseHdparmIdentity(ExecProgram({"hdparm", "-I", DiskDevicePath(disk)}, {0}));
    } catch (...) {
        return "";
    }
}

int StorageHDD::GetTemperature(bool refresh) {
    const std::string where = WHERE;
    // With refresh the disk is measured; otherwise the atomic's last value is used. In either case
    // -273 raises.
    const int temperature = refresh ? MeasureTemperature(where) : temperature_.load();
    if (temperature == kNoTemperature) ThrowError(SOURCE_STORAGE, Variant(), where);
    return temperature;
}

// Only the measurement is serialised: readers of the last value never wait
// for hddtemp.
int StorageHDD::MeasureTemperature(const std::string& where) {
    std::lock_guard<std::mutex> lock(measureMutex_);
    const StorageParams params = GetParams();
    const std::string disk = DiskName();
    // Raises instead of measuring while formatting or without a disk.
    if (params.state == STORAGE_STATE_FORMATTING || disk.empty()) ThrowError(SOURCE_STORAGE, Variant(), where);
    const std::string output =
        ExecProgram({"timeout", "--signal=KILL", "5s", "hddtemp", "-nwq", DiskDevicePath(disk)}, {0});
    try {
        // stoi reads the leading integer ("41\n" gives 41). Unparsable output stores -273, so
        // later cached reads raise too, and then the exception propagates.
        const int temperature = std::stoi(output);
        temperature_.store(temperature);
        return temperature;
    } catch (...) {
        temperature_.store(kNoTemperature);
        throw;
    }
}

// --- its password

StorageLockHDD::StorageLockHDD(STORAGE_SLOT_ID_LIST slot) : Storage(slot) {}

std::string StorageLockHDD::GetLockDevice() { return GetDevice(); }

void StorageLockHDD::SetPassword(const std::string& password) {
    const std::string device = DiskDevicePath(DiskName());
    // The master password is set first from the fixed constant, then the user password in mode
    // "m"; only the user password is masked on failure.
    ExecProgram({"hdparm", "--user-master", "m", "--security-set-pass", kMasterPassword, device}, {0});
    RunWithPassword({"hdparm", "--user-master", "u", "--security-mode", "m", "--security-set-pass"}, password, device);
}

void StorageLockHDD::ClearPassword(const std::string& password) {
    RunWithPassword({"hdparm", "--user-master", "u", "--security-disable"}, password, DiskDevicePath(DiskName()));
}

bool StorageLockHDD::Unlock(const std::string& password) {
    // Returns true only after hdparm succeeded; a refusal raises instead of returning false.
    RunWithPassword({"hdparm", "--user-master", "u", "--security-unlock"}, password, DiskDevicePath(DiskName()));
    return true;
}

void StorageLockHDD::Erase() {
    // Authenticates with the same master constant that SetPassword installs, not with the user
    // password.
    ExecProgram({"hdparm", "--user-master", "m", "--security-erase", kMasterPassword, DiskDevicePath(DiskName())}, {0});
}

void StorageLockHDD::SetReprobePause(std::chrono::milliseconds pause) { reprobePause_ = pause; }

void StorageLockHDD::Reprobe() {
    const std::string disk = DiskName();
    // Writing 1 to the device's delete attribute detaches the disk from the SCSI layer. After the
    // pause, the wildcard scan of host0 detects it again.
    WriteStringToFile("1", RootPath("/sys/block/" + disk + "/device/delete"));
    std::this_thread::sleep_for(reprobePause_);
    WriteStringToFile("- - -", RootPath("/sys/class/scsi_host/host0/scan"));
}

LockableStorage::LOCK_STATE StorageLockHDD::GetLockState() {
    const std::string where = WHERE;
    const std::string output = ExecProgram({"hdparm", "-I", DiskDevicePath(DiskName())}, {0});
    // A missing, short or unsupported security block raises from the parser with this method's
    // location.
    return static_cast<LOCK_STATE>(ParseHdparmSecurity(output, where));
}

}  // namespace vorn
