#pragma once
// A board with helmd and stand-ins for the media and playback daemons, for
// the tests of the channel, stream and storage commands: the I2C devices
// answer through the preloaded stand-in, and every broadcast of helmd is
// watched.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "control/tests/helmd_fixture.h"
#include "control/tests/users/signal_watch.h"

namespace helmd_test {

inline std::string Message(const Variant& reply) {
    return GetFieldOr(kReturnMessage, reply, Variant("")).get<std::string>();
}

inline std::string ReadText(const std::string& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// The I2C stand-in for the daemons the tests start (a sanitized daemon
// accepts it after its own runtime).
inline void PreloadI2cStandin() {
    setenv("LD_PRELOAD", VORN_I2C_STANDIN, 1);
    const char* asan = std::getenv("ASAN_OPTIONS");
    const std::string options = std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0";
    setenv("ASAN_OPTIONS", options.c_str(), 1);
}

class CommandsSuite : public HelmdSuite {
protected:
    static void SetUpTestSuite() {
        PreloadI2cStandin();
        HelmdSuite::SetUpTestSuite();
        std::filesystem::create_directories(StandinDirectory());
        setenv("STANDIN_DAEMON_DIR", StandinDirectory().c_str(), 1);
        setenv("STANDIN_DAEMON_LOG", StandinLogPath().c_str(), 1);
        mediad_ = new StandinDaemon(kMediadBusName);
        ASSERT_TRUE(mediad_->Ready());
        AddAccount("recorder", "user", 0, 0, 1);
        AddAccount("clerk", "user", 1, 1, 0);
    }
    static void TearDownTestSuite() {
        delete mediad_;
        mediad_ = nullptr;
        HelmdSuite::TearDownTestSuite();
    }
    void SetUp() override {
        admin_ = SessionFor("admin");
        for (const auto& entry : std::filesystem::directory_iterator(StandinDirectory())) {
            std::filesystem::remove(entry.path());
        }
        watch_.Drain();
    }

    static std::string StandinDirectory() { return RootPath("/var/lib/standin-daemons"); }
    static std::string StandinLogPath() { return StandinDirectory() + "/calls.log"; }
    // The calls the stand-ins received since the test began, one line each.
    static std::string StandinCalls() { return ReadText(StandinLogPath()); }
    static void ClearStandinCalls() { std::filesystem::remove(StandinLogPath()); }
    // What a stand-in answers to `member` from now on: blank separated key=value items.
    static void StandinAnswers(const std::string& member, const std::string& items) {
        std::ofstream(StandinDirectory() + "/" + member + ".reply") << items;
    }
    static void StandinAnswersOk(const std::string& member) {
        std::filesystem::remove(StandinDirectory() + "/" + member + ".reply");
    }

    Variant Run(MapVariant request, const std::string& session) {
        request[kSession] = session;
        return client_->Command(request);
    }
    Variant Run(MapVariant request) { return Run(std::move(request), admin_); }
    // helmd's broadcasts since the last look.
    std::vector<std::string> Broadcasts() { return watch_.Drain(); }

    static std::string Config(const std::string& statement) { return Sql(kConfigDatabasePath, statement); }

    static inline StandinDaemon* mediad_ = nullptr;
    std::string admin_;
    SignalWatch watch_;
};

// The log form of each row of the list under `key`.
inline std::vector<std::string> RowsText(const Variant& reply, const std::string& key) {
    std::vector<std::string> rows;
    const Variant list = GetFieldOr(key, reply, Variant());
    if (list.is<VectorVariant>()) {
        for (const Variant& row : list.get<VectorVariant>()) rows.push_back(VariantToText(row));
    }
    return rows;
}

inline long long Success(long long id) { return 0x10000 + id; }

}  // namespace helmd_test
