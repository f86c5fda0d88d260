#pragma once
// Test fixture: a fresh board root under VORN_ROOT for every test, with the
// platform skeleton copied in and the stand-ins of platform/bin checked to be
// the tools the shell finds, so no test ever reaches a real platform tool.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "common/errors.h"
#include "common/paths.h"
#include "common/system_exec.h"

// The error triple a call raises, or nothing when it returns.
template <typename Call>
std::optional<ThrowType> TripleOf(Call&& call) {
    try {
        call();
    } catch (const ThrowType& triple) {
        return triple;
    }
    return std::nullopt;
}

inline long long CodeOf(const ThrowType& triple) {
    return GetInt64Field("return_code", std::get<1>(triple), 0, 0xFFFFF, WHERE);
}

inline std::string MessageOf(const ThrowType& triple) {
    return GetStringField("return_message", std::get<1>(triple), WHERE);
}

class BoardRoot : public ::testing::Test {
protected:
    void SetUp() override {
        namespace fs = std::filesystem;
        const std::string root = VornRoot();
        ASSERT_NE(root.find("/test-roots/"), std::string::npos) << "VORN_ROOT is not a test root: " << root;
        fs::remove_all(root);
        for (const char* directory : {"/etc/network/interfaces.d", "/var/lib/vorn", "/var/log", "/var/lib/standin"})
            fs::create_directories(root + directory);
        fs::copy(std::string(VORN_SOURCE_DIR) + "/platform/root", root,
                 fs::copy_options::recursive | fs::copy_options::overwrite_existing);
        for (const char* tool : {"ip", "ifup", "ifdown", "fw_printenv", "fw_setenv"}) {
            ASSERT_EQ(SystemExec(std::string("command -v ") + tool, {0}),
                      std::string(VORN_SOURCE_DIR) + "/platform/bin/" + tool + "\n");
        }
    }

    static std::string Board(const std::string& path) { return RootPath(path); }

    static std::string ReadFile(const std::string& path) {
        std::ifstream file(path);
        std::ostringstream text;
        text << file.rdbuf();
        return text.str();
    }

    static void WriteFile(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

    // The stand-in calls recorded so far, one "tool arguments" line each.
    static std::vector<std::string> Calls() {
        std::vector<std::string> calls;
        std::istringstream log(ReadFile(Board("/var/log/standin-calls.log")));
        for (std::string line; std::getline(log, line);) calls.push_back(line);
        return calls;
    }
    static void ClearCalls() { std::filesystem::remove(Board("/var/log/standin-calls.log")); }

    // Makes the stand-in `tool` exit with `status` from now on.
    static void FailTool(const std::string& tool, int status = 1) {
        std::filesystem::create_directories(Board("/var/lib/standin/fail"));
        WriteFile(Board("/var/lib/standin/fail/") + tool, std::to_string(status) + "\n");
    }
};
