#include "common/devices/gpio_output.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <stdexcept>

#include "common/constants.h"

namespace {

std::string LineDirectory(int line) { return kGpioClassDir + "/gpio" + std::to_string(line); }

// Replaces the attribute's content the way `echo -n text > attribute` does:
// sysfs takes the text at offset 0 and ignores the truncation, a plain file
// (the simulated board) ends up holding exactly the text. Only the write
// tells whether the kernel took the text.
bool ReplaceContent(int fd, const std::string& text) {
    [[maybe_unused]] const int truncated = ::ftruncate(fd, 0);
    return ::pwrite(fd, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size());
}

}  // namespace

GpioOutput::GpioOutput(int line) : line_(line) {
    const std::string directory = LineDirectory(line);
    value_.Reset(::open((directory + "/value").c_str(), O_RDWR | O_CLOEXEC));
    directionFile_.Reset(::open((directory + "/direction").c_str(), O_RDWR | O_CLOEXEC));
    if (!value_.IsOpen()) throw std::logic_error("Can't open value file");
    if (!directionFile_.IsOpen()) return;

    std::array<char, 16> text{};
    const ssize_t length = ::pread(directionFile_.Get(), text.data(), text.size() - 1, 0);
    directionUsable_ = length >= 0;
    const std::string content(text.data(), length > 0 ? static_cast<std::size_t>(length) : 0);
    const std::string word = content.substr(0, content.find_first_of(" \t\n"));
    direction_ = word == "out" ? kGpioOut : kGpioIn;
}

bool GpioOutput::WriteLevel(int level) { return ReplaceContent(value_.Get(), std::to_string(level)); }

void GpioOutput::SetDirection(unsigned direction) {
    static const std::array<std::string, 4> words = {"in", "out", "high", "low"};
    if (!directionUsable_) throw std::logic_error("Can't open direction file");
    if (direction >= words.size()) throw std::logic_error("Can't write to direction file");
    if (!ReplaceContent(directionFile_.Get(), words[direction])) {
        directionUsable_ = false;
        throw std::logic_error("Can't write to direction file");
    }
    direction_ = static_cast<int>(direction);
}
