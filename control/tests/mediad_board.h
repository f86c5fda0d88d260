#pragma once
// A simulated board with helmd and the real media daemon (its pipelines on
// the board's stand-in elements), started once for a whole test suite and
// driven by the administrator through helmd's "command"; with or without the
// board's three media images (ext4 on loop devices, released at the end).
// A suite may start more of the board's daemons beside them.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "control/tests/channels/commands_fixture.h"
#include "control/tests/helmd_fixture.h"

namespace helmd_test {

enum class BoardMedia { kNone, kImages };

class MediadBoard : public HelmdSuite {
protected:
    // Lays out the board, runs `configSql` on its config.db, starts helmd and
    // mediad (both reach the I2C devices through the preloaded stand-in; the
    // daemons and tools started later do not get it), and gives the
    // administrator a session.
    static void StartBoard(BoardMedia media, const std::string& configSql) {
        ASSERT_EQ(::geteuid(), 0u) << "the board's media are loop-mounted images: run as root";
        media_ = media;
        if (media == BoardMedia::kImages) {
            LayOutBoardWithMedia();
        } else {
            LayOutBoard();
        }
        if (::testing::Test::HasFatalFailure()) return;
        Sql(kConfigDatabasePath, configSql);
        PreloadI2cStandin();
        StartHelmd();
        if (::testing::Test::HasFatalFailure()) return;
        mediad_ = StartDaemon("mediad");
        unsetenv("LD_PRELOAD");
        ASSERT_TRUE(MediadReady(std::chrono::seconds(180))) << "mediad did not start";
        session_ = SessionFor("admin");
    }

    // Stops the daemons, last started first; a sanitizer finding in any fails
    // the suite. The log lines are kept under the board root for a look
    // after a failure.
    static void TearDownTestSuite() {
        for (auto daemon = daemons_.rbegin(); daemon != daemons_.rend(); ++daemon) {
            (*daemon)->Signal(SIGTERM);
            const Outcome outcome = (*daemon)->Finish();
            EXPECT_EQ(outcome.err.find("Sanitizer"), std::string::npos) << outcome.err;
            delete *daemon;
        }
        daemons_.clear();
        mediad_ = nullptr;
        if (log_ != nullptr) {
            std::ofstream lines(RootPath("/var/log/test-log-lines"));
            for (const std::string& line : log_->Lines()) lines << line << "\n";
        }
        HelmdSuite::TearDownTestSuite();
        if (media_ == BoardMedia::kImages) {
            EXPECT_TRUE(ReleaseBoardMedia()) << "the board's media are still held";
        }
    }

    // One of the board's daemons from build/bin, stopped with the board.
    static Child* StartDaemon(const std::string& name) {
        daemons_.push_back(new Child(std::vector<std::string>{std::string(VORN_BINARY_DIR) + "/bin/" + name}));
        return daemons_.back();
    }
    // Waits until the daemon on `busName` answers "initialization" OK.
    static bool DaemonReady(Child* daemon, const std::string& busName, std::chrono::seconds limit) {
        return WaitInitialized(*client_, *daemon, busName, limit);
    }
    static bool MediadReady(std::chrono::seconds limit) { return DaemonReady(mediad_, kMediadBusName, limit); }

    static Variant Run(MapVariant request) {
        request[kSession] = session_;
        return client_->Command(request);
    }

    static inline Child* mediad_ = nullptr;  // one of daemons_
    static inline std::string session_;

private:
    static inline std::vector<Child*> daemons_;
    static inline BoardMedia media_ = BoardMedia::kNone;
};

}  // namespace helmd_test
