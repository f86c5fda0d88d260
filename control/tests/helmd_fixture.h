#pragma once
// Test fixture: a simulated board under $VORN_ROOT with helmd running on the
// test's private bus, and a client connection to talk to it.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/common_function.h"
#include "common/constants.h"
#include "common/dbus/bus_connection.h"
#include "common/dbus/dbus_wire.h"
#include "common/errors.h"
#include "common/paths.h"
#include "common/testing/board_root.h"
#include "common/testing/bus_client.h"
#include "common/testing/child_process.h"
#include "common/testing/daemon_ready.h"
#include "common/testing/log_socket.h"
#include "common/testing/sqlite_tool.h"
#include "common/testing/variant_printer.h"

namespace helmd_test {

// The board helpers, under the names the daemons' fixtures use.
using ::LayOutBoard;
using ::Sql;

inline std::string HelmdBinary() { return std::string(VORN_BINARY_DIR) + "/bin/helmd"; }
inline std::string StandinDaemonBinary() { return std::string(VORN_BINARY_DIR) + "/bin/vorn_standin_daemon"; }

// Another daemon, played by the stand-in: answers every method of the
// command interface with {"return_code": OK} (or the text of
// $STANDIN_DAEMON_DIR/<member>.reply) and records the calls in
// $STANDIN_DAEMON_LOG. Set both variables before starting it.
class StandinDaemon {
public:
    explicit StandinDaemon(const std::string& busName)
        : child_(std::vector<std::string>{StandinDaemonBinary(), busName}) {
        ready_ = child_.ReadLine(10000) == "ready";
    }
    ~StandinDaemon() { child_.Signal(SIGTERM); child_.Finish(); }
    bool Ready() const { return ready_; }

private:
    Child child_;
    bool ready_ = false;
};

// A client of the daemons on the test's bus, with helmd's JSON command.
class BusClient : public ::BusClient {
public:
    Variant Command(const MapVariant& request) { return Call(kHelmdBusName, kCommand, request); }
};

inline long long ReturnCode(const Variant& reply) { return GetFieldOr(kReturnCode, reply, Variant(-1LL)).get<long long>(); }

// helmd as a child process, waited for until it answers "initialization".
class HelmdProcess {
public:
    // `launcher`: a command that runs helmd, for example in a network namespace.
    explicit HelmdProcess(std::vector<std::string> launcher = {}) {
        launcher.push_back(HelmdBinary());
        child_ = std::make_unique<Child>(launcher);
    }

    bool WaitReady(BusClient& client, std::chrono::seconds limit = std::chrono::seconds(60)) {
        return WaitInitialized(client, *child_, kHelmdBusName, limit);
    }
    Child& Process() { return *child_; }
    Outcome Finish() { return child_->Finish(); }

private:
    std::unique_ptr<Child> child_;
};

// A board with helmd started once for the whole test suite.
class HelmdSuite : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        LayOutBoard();
        StartHelmd();
    }
    // helmd on the board laid out, with the log socket it writes to.
    static void StartHelmd() {
        log_ = new LogSocket();
        client_ = new BusClient();
        helmd_ = new HelmdProcess();
        ASSERT_TRUE(helmd_->WaitReady(*client_)) << "helmd did not start";
    }
    static void TearDownTestSuite() {
        if (helmd_ != nullptr) {
            helmd_->Process().Signal(SIGTERM);
            const Outcome outcome = helmd_->Finish();
            if (!outcome.err.empty()) std::cerr << "helmd stderr:\n" << outcome.err << std::endl;
            // ThreadSanitizer reports and goes on: its findings in helmd fail the suite.
            EXPECT_EQ(outcome.err.find("Sanitizer"), std::string::npos) << "helmd reported a sanitizer finding";
        }
        delete helmd_;
        delete client_;
        delete log_;
        helmd_ = nullptr;
        client_ = nullptr;
        log_ = nullptr;
    }

    // Gives an account a known session directly in users.db.
    static std::string SessionFor(const std::string& login) {
        const std::string session = Md5Hex("session of " + login);
        Sql(kUsersDatabasePath, "UPDATE users SET session='" + session + "' WHERE user_login='" + login + "';");
        return session;
    }
    static void AddAccount(const std::string& login, const std::string& type, int exportRule, int deleteRule,
                           int recordRule) {
        Sql(kUsersDatabasePath, "INSERT OR REPLACE INTO users (user_login, user_password, user_name, user_type, "
                                "user_export_rule, user_delete_rule, user_record_rule) VALUES ('" +
                                    login + "', 'x', 'Name', '" + type + "', " + std::to_string(exportRule) + ", " +
                                    std::to_string(deleteRule) + ", " + std::to_string(recordRule) + ");");
    }

    static inline LogSocket* log_ = nullptr;
    static inline BusClient* client_ = nullptr;
    static inline HelmdProcess* helmd_ = nullptr;
};

}  // namespace helmd_test
