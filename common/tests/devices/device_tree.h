#pragma once
// Test helpers: a fresh stand-in device tree under the program's VORN_ROOT,
// and a bounded wait for work that must not block.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "common/paths.h"
#include "common/testing/wait.h"

// Removes the tree of the previous test and lays out a new one.
inline void MakeFreshDeviceTree() {
    const std::string root = VornRoot();
    ASSERT_FALSE(root.empty()) << "the test program needs VORN_ROOT";
    std::filesystem::remove_all(root);
    const std::string command =
        std::string("'") + VORN_SOURCE_DIR + "/platform/devices/make-device-tree' '" + root + "'";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

inline std::string ReadTextFile(const std::string& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// Runs `work` on its own thread; true when it ended within the kit's margin
// (its exception, if any, is rethrown here). A thread that blocks past it is
// left behind (detached) so that the test fails instead of hanging.
inline bool Finishes(std::function<void()> work) {
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    std::thread([work = std::move(work), done] {
        try {
            work();
            done->set_value();
        } catch (...) {
            done->set_exception(std::current_exception());
        }
    }).detach();
    if (finished.wait_for(kEventMargin) != std::future_status::ready) return false;
    finished.get();
    return true;
}
