/*
 * Implements the scripted I2C register map. Setup calls create devices on demand in one map keyed
 * by bus path and address, while the three backend overrides only look devices up and never add
 * one. Every public call takes the single mutex, and Find and Record rely on it already being
 * held. Writes move a device's register pointer and may store a register; reads answer a queued
 * reading before the stored value. Each completed transfer goes into a bounded log that Transfers
 * copies out.
 */
#include "common/testing/scripted_i2c_backend.h"

#include <algorithm>
#include <cerrno>

void ScriptedI2cBackend::AddDevice(const std::string& busPath, std::uint8_t address) {
    std::lock_guard<std::mutex> lock(mutex_);
    // operator[] default-constructs a Device when missing and leaves an existing one untouched, so
    // adding a device twice keeps its registers.
    devices_[{busPath, address}];
}

void ScriptedI2cBackend::SetRegister(const std::string& busPath, std::uint8_t address, std::uint8_t reg,
                                     Bytes value) {
    std::lock_guard<std::mutex> lock(mutex_);
    devices_[{busPath, address}].registers[reg] = std::move(value);
}

void ScriptedI2cBackend::QueueReadings(const std::string& busPath, std::uint8_t address, std::uint8_t reg,
                                       const std::vector<Bytes>& readings) {
    std::lock_guard<std::mutex> lock(mutex_);
    // New readings are appended behind any already queued for reg, so they are answered in queue
    // order across calls.
    auto& queue = devices_[{busPath, address}].queuedReadings[reg];
    queue.insert(queue.end(), readings.begin(), readings.end());
}

void ScriptedI2cBackend::ClaimByDriver(const std::string& busPath, std::uint8_t address) {
    std::lock_guard<std::mutex> lock(mutex_);
    devices_[{busPath, address}].claimedByDriver = true;
}

void ScriptedI2cBackend::SetFault(const std::string& busPath, std::uint8_t address, Fault fault) {
    std::lock_guard<std::mutex> lock(mutex_);
    devices_[{busPath, address}].fault = fault;
}

std::optional<ScriptedI2cBackend::Bytes> ScriptedI2cBackend::Register(const std::string& busPath,
                                                                      std::uint8_t address,
                                                                      std::uint8_t reg) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto device = devices_.find({busPath, address});
    if (device == devices_.end()) return std::nullopt;
    const auto value = device->second.registers.find(reg);
    if (value == device->second.registers.end()) return std::nullopt;
    return value->second;
}

std::vector<ScriptedI2cBackend::Transfer> ScriptedI2cBackend::Transfers() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return {transfers_.begin(), transfers_.end()};
}

void ScriptedI2cBackend::Record(Transfer transfer) {
    // Once the log holds kTransferLogSize entries the oldest is dropped, so it never grows past
    // 4096.
    if (transfers_.size() == kTransferLogSize) transfers_.pop_front();
    transfers_.push_back(std::move(transfer));
}

void ScriptedI2cBackend::ClearTransfers() {
    std::lock_guard<std::mutex> lock(mutex_);
    transfers_.clear();
}

ScriptedI2cBackend::Device* ScriptedI2cBackend::Find(const I2cTarget& target) {
    const auto device = devices_.find({target.busPath, target.address});
    return device == devices_.end() ? nullptr : &device->second;
}

// Like i2c-dev, selecting an address that nothing answers succeeds; only the
// transfers find out.
int ScriptedI2cBackend::SelectAddress(const I2cTarget& target, bool forced) {
    std::lock_guard<std::mutex> lock(mutex_);
    const Device* device = Find(target);
    // An unknown address still selects successfully; only a claimed device refuses, and forcing
    // overrides the claim.
    if (device != nullptr && device->claimedByDriver && !forced) {
        errno = EBUSY;
        return -1;
    }
    return 0;
}

ssize_t ScriptedI2cBackend::Write(const I2cTarget& target, const std::uint8_t* bytes, std::size_t count) {
    std::lock_guard<std::mutex> lock(mutex_);
    Device* device = Find(target);
    if (device == nullptr) {
        errno = EREMOTEIO;
        return -1;
    }
    std::size_t accepted = count;
    // A short write drops the last byte: writing {0x10, 0xAA, 0xBB} stores only {0xAA} in register
    // 0x10 and returns 2.
    if (device->fault == Fault::kShortWrite && count > 0) --accepted;
    if (accepted > 0) {
        device->pointer = bytes[0];
        // A one-byte write only moves the pointer and leaves the register's value as it was.
        if (accepted > 1) device->registers[bytes[0]] = Bytes(bytes + 1, bytes + accepted);
    }
    Record({target.busPath, target.address, true, Bytes(bytes, bytes + accepted)});
    return static_cast<ssize_t>(accepted);
}

ssize_t ScriptedI2cBackend::Read(const I2cTarget& target, std::uint8_t* bytes, std::size_t count) {
    std::lock_guard<std::mutex> lock(mutex_);
    Device* device = Find(target);
    if (device == nullptr) {
        errno = EREMOTEIO;
        return -1;
    }
    Bytes value;
    // operator[] adds an empty queue for the pointed register when none exists; an empty queue
    // falls through to the stored value.
    auto& queue = device->queuedReadings[device->pointer];
    if (!queue.empty()) {
        value = std::move(queue.front());
        queue.pop_front();
    } else if (const auto stored = device->registers.find(device->pointer); stored != device->registers.end()) {
        value = stored->second;
    }
    std::size_t delivered = count;
    if (device->fault == Fault::kShortRead && count > 0) --delivered;
    // Bytes past the value's end read as 0xFF, so value {0x01} read with count 3 gives {0x01,
    // 0xFF, 0xFF}. A short read fills one byte fewer and leaves the caller's last byte unset.
    for (std::size_t i = 0; i < delivered; ++i) bytes[i] = i < value.size() ? value[i] : 0xFF;
    Record({target.busPath, target.address, false, Bytes(bytes, bytes + delivered)});
    return static_cast<ssize_t>(delivered);
}
