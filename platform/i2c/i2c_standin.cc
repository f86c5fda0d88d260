// Stand-in for the kernel's i2c-dev interface on a simulated board, loaded
// into a daemon with LD_PRELOAD. The board's bus files under the root prefix
// ($VORN_ROOT/dev/i2c-0, i2c-1) are plain files there: the daemon opens and
// flocks them as on the board, and this library answers the i2c-dev requests
// made on them (I2C_SLAVE / I2C_SLAVE_FORCE, then plain write and read) from
// a register map kept in files, so that every process of the board sees the
// same devices:
//
//   $VORN_ROOT/var/lib/standin/i2c/<bus>/<address>/        a device answers
//   $VORN_ROOT/var/lib/standin/i2c/<bus>/<address>/claimed a kernel driver holds
//                                                          it (EBUSY unless forced)
//   $VORN_ROOT/var/lib/standin/i2c/<bus>/<address>/<reg>   the register's bytes
//   $VORN_ROOT/var/lib/standin/i2c/<bus>/<address>/delay_ms  each transfer to the
//                                                          device takes this long
//   $VORN_ROOT/var/lib/standin/i2c/<bus>/<address>/hold    while it exists, each
//                                                          transfer to the device waits
//
// <bus> is the bus file's name ("i2c-1"), <address> and <reg> two lower-case
// hexadecimal digits, a register file holds its bytes as hexadecimal words.
// A write {reg, b1..bn} stores b1..bn in reg and points at reg; a read of k
// bytes answers the pointed register's first k bytes (0xff past its end). An
// address without a device directory fails every transfer with EREMOTEIO.
// Each transfer is appended to $VORN_ROOT/var/log/i2c-transfers.log as
// "<bus> <address> write|read <bytes...>".
//
// Every other descriptor, and every call without VORN_ROOT, goes straight to
// the C library.

#include <dlfcn.h>
#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

template <class Function>
Function Next(const char* name) {
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

using ReadFunction = ssize_t (*)(int, void*, size_t);
using WriteFunction = ssize_t (*)(int, const void*, size_t);
using CloseFunction = int (*)(int);
using IoctlFunction = int (*)(int, unsigned long, ...);

ReadFunction RealRead() {
  static const ReadFunction function = Next<ReadFunction>("read");
  return function;
}
WriteFunction RealWrite() {
  static const WriteFunction function = Next<WriteFunction>("write");
  return function;
}
CloseFunction RealClose() {
  static const CloseFunction function = Next<CloseFunction>("close");
  return function;
}
IoctlFunction RealIoctl() {
  static const IoctlFunction function = Next<IoctlFunction>("ioctl");
  return function;
}

const std::string& Root() {
  static const std::string root = [] {
    const char* value = std::getenv("VORN_ROOT");
    std::string text = value == nullptr ? "" : value;
    while (!text.empty() && text.back() == '/') text.pop_back();
    return text;
  }();
  return root;
}

struct Handle {
  std::string bus;          // "i2c-1"
  std::uint8_t address = 0;
  std::uint8_t pointer = 0;
};

// Descriptors on which an address was selected. The flags let every other
// descriptor pass without taking the lock.
constexpr int kTrackedLimit = 4096;
std::array<std::atomic<bool>, kTrackedLimit> tracked{};
std::mutex handlesMutex;
std::map<int, Handle> handles;

bool IsTracked(int fd) { return fd >= 0 && fd < kTrackedLimit && tracked[fd].load(std::memory_order_acquire); }

std::string Hex(unsigned value) {
  char text[3];
  std::snprintf(text, sizeof text, "%02x", value & 0xffu);
  return text;
}

std::string DeviceDirectory(const Handle& handle) {
  return Root() + "/var/lib/standin/i2c/" + handle.bus + "/" + Hex(handle.address);
}

bool Exists(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0;
}

// The bus name when `fd` is open on one of the board's bus files.
std::string BusOf(int fd) {
  if (Root().empty()) return "";
  char target[4096];
  const ssize_t length = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target - 1);
  if (length <= 0) return "";
  const std::string path(target, static_cast<std::size_t>(length));
  const std::string prefix = Root() + "/dev/";
  if (path.compare(0, prefix.size(), prefix) != 0) return "";
  const std::string name = path.substr(prefix.size());
  return name.compare(0, 4, "i2c-") == 0 && name.find('/') == std::string::npos ? name : "";
}

Bytes ReadRegisterFile(const std::string& path) {
  Bytes bytes;
  if (FILE* file = std::fopen(path.c_str(), "re")) {
    unsigned value;
    while (std::fscanf(file, "%x", &value) == 1) bytes.push_back(static_cast<std::uint8_t>(value));
    std::fclose(file);
  }
  return bytes;
}

std::string Words(const std::uint8_t* bytes, std::size_t count) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) text += (i == 0 ? "" : " ") + Hex(bytes[i]);
  return text;
}

void WriteRegisterFile(const std::string& path, const std::uint8_t* bytes, std::size_t count) {
  const std::string temporary = path + ".new";
  if (FILE* file = std::fopen(temporary.c_str(), "we")) {
    std::fprintf(file, "%s\n", Words(bytes, count).c_str());
    if (std::fclose(file) == 0) std::rename(temporary.c_str(), path.c_str());
  }
}

void LogTransfer(const Handle& handle, const char* kind, const std::uint8_t* bytes, std::size_t count) {
  if (FILE* file = std::fopen((Root() + "/var/log/i2c-transfers.log").c_str(), "ae")) {
    std::fprintf(file, "%s %s %s %s\n", handle.bus.c_str(), Hex(handle.address).c_str(), kind,
                 Words(bytes, count).c_str());
    std::fclose(file);
  }
}

int SelectAddress(int fd, unsigned long request, unsigned long address) {
  const std::string bus = BusOf(fd);
  if (bus.empty() || fd >= kTrackedLimit || address > 0x7f) return -2;  // not ours
  Handle handle{bus, static_cast<std::uint8_t>(address), 0};
  if (request == I2C_SLAVE && Exists(DeviceDirectory(handle) + "/claimed")) {
    errno = EBUSY;
    return -1;
  }
  std::lock_guard<std::mutex> lock(handlesMutex);
  handles[fd] = handle;
  tracked[fd].store(true, std::memory_order_release);
  return 0;
}

// A slow device: the transfer waits as long as the device's delay file says,
// and while its hold file exists (so that a test judges what happens during
// the transfer by order, not by its length).
void Delay(int fd) {
  std::string device;
  {
    std::lock_guard<std::mutex> lock(handlesMutex);
    device = DeviceDirectory(handles[fd]);
  }
  while (Exists(device + "/hold")) ::usleep(10000);
  unsigned milliseconds = 0;
  if (FILE* file = std::fopen((device + "/delay_ms").c_str(), "re")) {
    if (std::fscanf(file, "%u", &milliseconds) != 1) milliseconds = 0;
    std::fclose(file);
  }
  if (milliseconds > 0) ::usleep(milliseconds * 1000u);
}

ssize_t WriteTransfer(int fd, const std::uint8_t* bytes, std::size_t count) {
  Delay(fd);
  std::lock_guard<std::mutex> lock(handlesMutex);
  Handle& handle = handles[fd];
  const std::string device = DeviceDirectory(handle);
  if (!Exists(device)) {
    errno = EREMOTEIO;
    return -1;
  }
  if (count > 0) {
    handle.pointer = bytes[0];
    if (count > 1) WriteRegisterFile(device + "/" + Hex(bytes[0]), bytes + 1, count - 1);
  }
  LogTransfer(handle, "write", bytes, count);
  return static_cast<ssize_t>(count);
}

ssize_t ReadTransfer(int fd, std::uint8_t* bytes, std::size_t count) {
  Delay(fd);
  std::lock_guard<std::mutex> lock(handlesMutex);
  const Handle& handle = handles[fd];
  const std::string device = DeviceDirectory(handle);
  if (!Exists(device)) {
    errno = EREMOTEIO;
    return -1;
  }
  const Bytes value = ReadRegisterFile(device + "/" + Hex(handle.pointer));
  for (std::size_t i = 0; i < count; ++i) bytes[i] = i < value.size() ? value[i] : 0xff;
  LogTransfer(handle, "read", bytes, count);
  return static_cast<ssize_t>(count);
}

void Forget(int fd) {
  if (!IsTracked(fd)) return;
  std::lock_guard<std::mutex> lock(handlesMutex);
  tracked[fd].store(false, std::memory_order_release);
  handles.erase(fd);
}

}  // namespace

extern "C" {

int ioctl(int fd, unsigned long request, ...) noexcept {
  va_list arguments;
  va_start(arguments, request);
  void* argument = va_arg(arguments, void*);
  va_end(arguments);
  if (request == I2C_SLAVE || request == I2C_SLAVE_FORCE) {
    const int result = SelectAddress(fd, request, reinterpret_cast<unsigned long>(argument));
    if (result != -2) return result;
  }
  return RealIoctl()(fd, request, argument);
}

ssize_t write(int fd, const void* buffer, size_t count) {
  if (IsTracked(fd)) return WriteTransfer(fd, static_cast<const std::uint8_t*>(buffer), count);
  return RealWrite()(fd, buffer, count);
}

ssize_t read(int fd, void* buffer, size_t count) {
  if (IsTracked(fd)) return ReadTransfer(fd, static_cast<std::uint8_t*>(buffer), count);
  return RealRead()(fd, buffer, count);
}

ssize_t __read_chk(int fd, void* buffer, size_t count, size_t) { return read(fd, buffer, count); }

int close(int fd) {
  Forget(fd);
  return RealClose()(fd);
}

}  // extern "C"
