#pragma once
// Holds the calls of one platform stand-in (platform/bin) before their work
// while this lives, or until Release(): each call is logged as usual, then
// waits for the hold file to go. The same for the transfers to one device of
// the I2C stand-in, and for any other stand-in that waits while a file of a
// given path exists. A test that holds a tool judges what the system does
// meanwhile by order, not by how long the tool takes.

#include <filesystem>
#include <fstream>
#include <string>

#include "common/paths.h"

namespace vorn::test {

class StandinHold {
public:
    explicit StandinHold(const std::string& tool) : file_(Placed(RootPath("/var/lib/standin/hold/" + tool))) {}
    // One device of the I2C stand-in: each transfer to it waits instead.
    struct I2cDevice {
        std::string bus;      // "i2c-1"
        std::string address;  // "5c"
    };
    explicit StandinHold(const I2cDevice& device)
        : file_(Placed(RootPath("/var/lib/standin/i2c/" + device.bus + "/" + device.address + "/hold"))) {}
    // A stand-in that names its hold file elsewhere (a medium's check, the
    // capture's MCFW_STANDIN_HOLD).
    struct File {
        std::filesystem::path path;
    };
    explicit StandinHold(const File& file) : file_(Placed(file.path)) {}
    ~StandinHold() { Release(); }
    StandinHold(const StandinHold&) = delete;
    StandinHold& operator=(const StandinHold&) = delete;

    void Release() {
        std::error_code ignored;
        std::filesystem::remove(file_, ignored);
    }
    const std::filesystem::path& Path() const { return file_; }

private:
    // Creates the hold file.
    static std::filesystem::path Placed(const std::filesystem::path& file) {
        std::filesystem::create_directories(file.parent_path());
        std::ofstream(file).close();
        return file;
    }

    const std::filesystem::path file_;
};

}  // namespace vorn::test
