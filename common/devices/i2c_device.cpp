/*
 * Builds a handle that owns one I2C bus for its lifetime and sends byte and register transfers to
 * one device address on it. The constructor takes the process-wide mutex of the bus path, opens
 * the bus, takes an exclusive flock on it and selects the address, all through the backend that is
 * current at that moment. The backend is a process-wide shared pointer that is swapped under its
 * own mutex. Each handle keeps its own reference, so a later swap never reaches a live handle. A
 * register read is two separate transfers: a one-byte write of the register number, then a read.
 */
#include "common/devices/i2c_device.h"

#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "common/path_mutex.h"

namespace {

std::mutex backendMutex;
// Empty until the first handle is built or the first SetI2cBackend call.
std::shared_ptr<I2cBackend> installedBackend;

std::shared_ptr<I2cBackend> CurrentBackend() {
    std::lock_guard<std::mutex> lock(backendMutex);
    // The backend is created lazily under the lock, so two threads building their first handles at
    // once get the same kernel backend.
    if (!installedBackend) installedBackend = std::make_shared<KernelI2cBackend>();
    return installedBackend;
}

}  // namespace

int KernelI2cBackend::SelectAddress(const I2cTarget& target, bool forced) {
    return ::ioctl(target.fd, forced ? I2C_SLAVE_FORCE : I2C_SLAVE, static_cast<long>(target.address));
}

ssize_t KernelI2cBackend::Write(const I2cTarget& target, const std::uint8_t* bytes, std::size_t count) {
    return ::write(target.fd, bytes, count);
}

ssize_t KernelI2cBackend::Read(const I2cTarget& target, std::uint8_t* bytes, std::size_t count) {
    return ::read(target.fd, bytes, count);
}

std::shared_ptr<I2cBackend> SetI2cBackend(std::shared_ptr<I2cBackend> backend) {
    // The previous backend is returned as it was, so it is null when nothing was installed yet.
    // Passing that null back, as ScopedI2cBackend does, installs a fresh kernel backend.
    if (!backend) backend = std::make_shared<KernelI2cBackend>();
    std::lock_guard<std::mutex> lock(backendMutex);
    std::swap(installedBackend, backend);
    return backend;
}

// Each step that fails leaves through an exception; the members already
// built (the open descriptor, then the bus mutex) undo themselves.
I2cDevice::I2cDevice(const std::string& busPath, int address, bool forced)
    : backend_(CurrentBackend()),
      path_(busPath),
      address_(static_cast<std::uint8_t>(address)),
      busLock_(PathMutex(busPath)) {
    // busLock_ is declared before fd_, so the path mutex is already held here. On destruction the
    // descriptor closes before the mutex is released.
    fd_.Reset(::open(path_.c_str(), O_RDWR | O_CLOEXEC));
    if (!fd_.IsOpen()) throw std::logic_error("Can't open " + path_);
    int locked;
    // Blocks while another process holds the lock. A signal interrupting the wait makes it try
    // again instead of failing.
    do {
        locked = ::flock(fd_.Get(), LOCK_EX);
    } while (locked != 0 && errno == EINTR);
    if (locked != 0) throw std::logic_error("Can't lock " + path_);
    if (backend_->SelectAddress(Target(), forced) < 0) {
        throw std::logic_error("Can't I2C set slave address " + std::to_string(address_) + " on " + path_);
    }
}

// The flock is dropped explicitly before fd_ closes the descriptor and busLock_ frees the path
// mutex.
I2cDevice::~I2cDevice() { ::flock(fd_.Get(), LOCK_UN); }

void I2cDevice::Write(const std::uint8_t* bytes, std::size_t count) {
    errno = 0;  // a short write reports errno 0 rather than a stale value
    const ssize_t written = backend_->Write(Target(), bytes, count);
    // A short write is a failure too; its errno is the 0 set above.
    if (written < 0 || static_cast<std::size_t>(written) != count) {
        throw std::logic_error("Can't write errno: " + std::to_string(errno) +
                               " slave address:" + std::to_string(address_));
    }
}

void I2cDevice::WriteRegister(std::uint8_t reg, std::uint8_t value) {
    const std::uint8_t bytes[2] = {reg, value};
    Write(bytes, sizeof bytes);
}

void I2cDevice::ReadRegister(std::uint8_t reg, std::uint8_t* value, std::size_t count) {
    // The register number goes out alone. Both -1 and a count other than 1 throw before anything
    // is read.
    if (backend_->Write(Target(), &reg, 1) != 1) {
        throw std::logic_error("Can't write slave address:" + std::to_string(address_));
    }
    const ssize_t received = backend_->Read(Target(), value, count);
    // The buffer must hold count bytes. A short read throws, leaving the bytes already received in
    // it.
    if (received < 0 || static_cast<std::size_t>(received) != count) {
        throw std::logic_error("Can't read slave address:" + std::to_string(address_));
    }
}

std::uint8_t I2cDevice::ReadRegister8(std::uint8_t reg) {
    std::uint8_t value = 0;
    ReadRegister(reg, &value, 1);
    return value;
}

std::array<std::uint8_t, 2> I2cDevice::ReadRegister16(std::uint8_t reg) {
    std::array<std::uint8_t, 2> value{};
    ReadRegister(reg, value.data(), value.size());
    return value;
}
