#pragma once
// A register map standing in for the devices of the board's I2C buses, for
// tests: a test installs it with ScopedI2cBackend (the daemons keep the
// kernel's i2c-dev). The handle above it still locks the bus path's mutex and
// takes a real flock on the file at the bus path.
//
// Each scripted device is a set of registers holding byte strings. A write
// {reg, b1..bn} stores b1..bn in reg; every write moves the register pointer
// to its first byte; a read of k bytes answers the first k bytes of the
// pointed register (0xFF past its end), or the next queued reading first.
// An address without a device NACKs every transfer (EREMOTEIO).

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "common/devices/i2c_device.h"

class ScriptedI2cBackend : public I2cBackend {
public:
    using Bytes = std::vector<std::uint8_t>;

    enum class Fault { kNone, kShortWrite, kShortRead };

    struct Transfer {
        std::string busPath;
        std::uint8_t address;
        bool isWrite;
        Bytes bytes;  // written, or received by the reader
        bool operator==(const Transfer&) const = default;
    };

    // Adds an answering device with no registers.
    void AddDevice(const std::string& busPath, std::uint8_t address);
    // Sets a register (adding the device when missing).
    void SetRegister(const std::string& busPath, std::uint8_t address, std::uint8_t reg, Bytes value);
    // Readings answered, one per read of reg, before the register's value.
    void QueueReadings(const std::string& busPath, std::uint8_t address, std::uint8_t reg,
                       const std::vector<Bytes>& readings);
    // A kernel driver holds the address: selecting it fails with EBUSY unless forced.
    void ClaimByDriver(const std::string& busPath, std::uint8_t address);
    // Every later transfer to the device comes up one byte short.
    void SetFault(const std::string& busPath, std::uint8_t address, Fault fault);

    std::optional<Bytes> Register(const std::string& busPath, std::uint8_t address, std::uint8_t reg) const;
    // The latest completed transfers in order (failed ones are left out).
    std::vector<Transfer> Transfers() const;
    void ClearTransfers();

    int SelectAddress(const I2cTarget& target, bool forced) override;
    ssize_t Write(const I2cTarget& target, const std::uint8_t* bytes, std::size_t count) override;
    ssize_t Read(const I2cTarget& target, std::uint8_t* bytes, std::size_t count) override;

private:
    struct Device {
        std::map<std::uint8_t, Bytes> registers;
        std::map<std::uint8_t, std::deque<Bytes>> queuedReadings;
        std::uint8_t pointer = 0;
        bool claimedByDriver = false;
        Fault fault = Fault::kNone;
    };
    using Key = std::tuple<std::string, std::uint8_t>;

    Device* Find(const I2cTarget& target);
    void Record(Transfer transfer);

    // A simulated board probes for days; keep only the recent transfers.
    static constexpr std::size_t kTransferLogSize = 4096;

    mutable std::mutex mutex_;
    std::map<Key, Device> devices_;
    std::deque<Transfer> transfers_;
};
