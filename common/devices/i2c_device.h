#pragma once
// Scoped access to one device on an I2C bus through the Linux i2c-dev
// character devices. While a handle lives its thread owns the whole bus: the
// process-wide mutex of the bus path keeps the daemon's other threads out and
// an exclusive flock on the bus device keeps the other daemons out.

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "common/unique_fd.h"

// The bus and device a transfer goes to.
struct I2cTarget {
    const std::string& busPath;
    int fd;               // the open, locked bus device
    std::uint8_t address; // 7-bit device address
};

// The transfers below the handle. Daemons use the kernel's i2c-dev requests;
// a test installs a scripted register map (the test library's
// ScriptedI2cBackend), while the handle still opens and locks the real file
// at the bus path.
// Each call answers like the system call it stands for: -1 with errno set on
// failure, otherwise the byte count (or 0 for SelectAddress).
class I2cBackend {
public:
    virtual ~I2cBackend() = default;
    virtual int SelectAddress(const I2cTarget& target, bool forced) = 0;
    virtual ssize_t Write(const I2cTarget& target, const std::uint8_t* bytes, std::size_t count) = 0;
    virtual ssize_t Read(const I2cTarget& target, std::uint8_t* bytes, std::size_t count) = 0;
};

// The kernel's i2c-dev: I2C_SLAVE / I2C_SLAVE_FORCE, then plain write and read.
class KernelI2cBackend : public I2cBackend {
public:
    int SelectAddress(const I2cTarget& target, bool forced) override;
    ssize_t Write(const I2cTarget& target, const std::uint8_t* bytes, std::size_t count) override;
    ssize_t Read(const I2cTarget& target, std::uint8_t* bytes, std::size_t count) override;
};

// Installs the backend that handles created from now on use (null restores
// the kernel's) and returns the one it replaces. Live handles keep theirs.
std::shared_ptr<I2cBackend> SetI2cBackend(std::shared_ptr<I2cBackend> backend);

// Installs a backend for its own lifetime, then puts the previous one back.
class ScopedI2cBackend {
public:
    explicit ScopedI2cBackend(std::shared_ptr<I2cBackend> backend) : previous_(SetI2cBackend(std::move(backend))) {}
    ~ScopedI2cBackend() { SetI2cBackend(std::move(previous_)); }
    ScopedI2cBackend(const ScopedI2cBackend&) = delete;
    ScopedI2cBackend& operator=(const ScopedI2cBackend&) = delete;

private:
    std::shared_ptr<I2cBackend> previous_;
};

// Every failure raises std::logic_error with a text naming the bus or the
// device address (in decimal); a failed construction leaves the bus free and
// a failed transfer leaves the handle usable.
class I2cDevice {
public:
    // Locks the bus path's mutex, opens the bus (O_RDWR | O_CLOEXEC), takes an
    // exclusive flock (waiting while another process holds it) and selects
    // the device, forced when asked (for an address a kernel driver claims).
    I2cDevice(const std::string& busPath, int address, bool forced);
    ~I2cDevice();
    I2cDevice(const I2cDevice&) = delete;
    I2cDevice& operator=(const I2cDevice&) = delete;

    // Sends the bytes as one transfer.
    void Write(const std::uint8_t* bytes, std::size_t count);
    // Sends {reg, value}.
    void WriteRegister(std::uint8_t reg, std::uint8_t value);
    // Sends the register number, then reads one byte (two transactions).
    std::uint8_t ReadRegister8(std::uint8_t reg);
    // Sends the register number, then reads two bytes, in the order received.
    std::array<std::uint8_t, 2> ReadRegister16(std::uint8_t reg);

    const std::string& BusPath() const { return path_; }
    std::uint8_t Address() const { return address_; }

private:
    I2cTarget Target() const { return {path_, fd_.Get(), address_}; }
    void ReadRegister(std::uint8_t reg, std::uint8_t* value, std::size_t count);

    std::shared_ptr<I2cBackend> backend_;
    std::string path_;
    std::uint8_t address_;
    std::unique_lock<std::mutex> busLock_;  // taken first, released last
    UniqueFd fd_;
};
