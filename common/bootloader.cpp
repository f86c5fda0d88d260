/*
 * Reads and writes board values through the fw_printenv and fw_setenv tools run by
 * vorn::ExecProgram. One function-local BoardIdentity serves the whole process and keeps the
 * serial number and revision after a good read, each guarded by its own mutex. The serial comes
 * from the environment, or from the serial file when the tool gives no whole line.
 */
#include "common/bootloader.h"

#include <climits>
#include <fstream>

#include "common/constants.h"
#include "common/errors.h"
#include "common/program_exec.h"

namespace {

const std::string kSerialVariable = "serialnr";
const std::string kRevisionVariable = "revision";
const std::string kNoSerial = "0";

BoardIdentity& ProcessBoardIdentity() {
    static BoardIdentity identity;
    return identity;
}

// The environment's serial number; empty when the tool fails or prints no
// whole line.
std::string SerialFromEnvironment(bool& answered) {
    // Reset first, so every early return, including the one after an exception, leaves the caller
    // reading the serial file.
    answered = false;
    std::string output;
    try {
        output = vorn::ExecProgram({"fw_printenv", "-n", kSerialVariable}, {0});
    } catch (...) {
        return {};
    }
    // Only the text up to the first newline is the value; output without a newline counts as no
    // answer.
    const auto feed = output.find('\n');
    if (feed == std::string::npos) return {};
    answered = true;
    return output.substr(0, feed);
}

std::string SerialFromFile() {
    std::ifstream file(kSerialFilePath);
    std::string line;
    std::getline(file, line);
    // The stream tests false when the file could not be opened or no line was read, giving the
    // empty text.
    return file ? line : std::string();
}

}  // namespace

void SetIndicationMask(bool indicationOn) {
    vorn::ExecProgram({"fw_setenv", kIndicationMask, indicationOn ? "0" : "1"}, {0});
}

bool IsIndicationEnabled() {
    try {
        // Any exception, from the tool or from a missing or non-integer field, goes to the catch
        // below, so failure reads as on.
        const Variant values = TextToVariant(vorn::ExecProgram({"fw_printenv", kIndicationMask}, {0}), '|');
        return GetInt64Field(kIndicationMask, values, LLONG_MIN, LLONG_MAX, WHERE) == 0;
    } catch (...) {
        ExceptionHandler(true);
        return true;
    }
}

std::string BoardIdentity::SerialNumber() {
    std::lock_guard<std::mutex> lock(serialMutex_);
    if (!serial_.empty()) return serial_;

    bool answered = false;
    std::string serial = SerialFromEnvironment(answered);
    if (!answered) serial = SerialFromFile();
    // "0", like an empty value, means that no serial number has been set.
    if (serial.empty() || serial == kNoSerial) return kNoSerial;
    serial_ = serial;
    return serial_;
}

int BoardIdentity::HardwareRevision() {
    std::lock_guard<std::mutex> lock(revisionMutex_);
    // 0 doubles as "not read yet", so a board whose revision really is 0 runs the tool on every
    // call.
    if (revision_ != 0) return revision_;
    try {
        revision_ = std::stoi(vorn::ExecProgram({"fw_printenv", "-n", kRevisionVariable}, {0}));
    } catch (...) {
        ExceptionHandler(true);
    }
    return revision_;
}

std::string GetSerialNumber() { return ProcessBoardIdentity().SerialNumber(); }

int GetHardwareRevision() { return ProcessBoardIdentity().HardwareRevision(); }
