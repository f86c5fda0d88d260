#pragma once
// Holds the calls of one platform stand-in (platform/bin) before their work
// while this lives, or until Release(): each call is logged as usual, then
// waits for the hold file to go. A test that holds a tool judges what the
// system does meanwhile by order, not by how long the tool takes.

#include <filesystem>
#include <fstream>
#include <string>

#include "common/paths.h"

namespace vorn::test {

class StandinHold {
public:
    explicit StandinHold(const std::string& tool) : file_(RootPath("/var/lib/standin/hold/" + tool)) {
        std::filesystem::create_directories(file_.parent_path());
        std::ofstream(file_).close();
    }
    ~StandinHold() { Release(); }
    StandinHold(const StandinHold&) = delete;
    StandinHold& operator=(const StandinHold&) = delete;

    void Release() {
        std::error_code ignored;
        std::filesystem::remove(file_, ignored);
    }

private:
    const std::filesystem::path file_;
};

}  // namespace vorn::test
