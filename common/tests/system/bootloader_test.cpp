/*
 * Tests the readers and writers of the bootloader environment against a board root whose fw_env
 * file holds the variables that fw_printenv and fw_setenv see. Each table case calls SetUp again,
 * writes the environment, may make a tool fail, and then checks the returned value, the command
 * lines recorded by Calls() and what LogCapture caught. BoardIdentity keeps a value after a good
 * first read, but it asks again after a "0" answer or a failure. The process-wide getters keep the
 * first values they read.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "common/bootloader.h"
#include "common/constants.h"
#include "common/testing/log_capture.h"
#include "common/tests/system/system_fixture.h"

namespace {

// Fixture on the board root, with helpers to fill the environment and to count recorded commands.
class BootloaderTest : public BoardRoot {
protected:
    // Replaces the whole environment file, so an empty string leaves no variable defined at all.
    void SetEnvironment(const std::string& lines) { WriteFile(Board("/var/lib/standin/fw_env"), lines); }
    // Counts recorded command lines that start with prefix. rfind(prefix, 0) matches only at
    // position 0, so "fw_printenv -n serialnr" counts the serial reads and not the revision reads.
    size_t CallsOf(const std::string& prefix) {
        const auto calls = Calls();
        return std::count_if(calls.begin(), calls.end(),
                             [&](const std::string& call) { return call.rfind(prefix, 0) == 0; });
    }
};

TEST_F(BootloaderTest, IndicationFollowsTheMask) {
    // One row per environment state: failTool makes fw_printenv fail, enabled is the expected
    // answer, and logged is text the single log line must contain.
    struct Case {
        std::string environment;
        bool failTool;
        bool enabled;
        std::string logged;  // empty: no log line
    };
    // The mask is inverted: 1 disables indication and 0 enables it. Every other case returns
    // enabled, including a missing variable, an empty or non-numeric value, or a failing tool, and
    // each of those adds one log line. Other variables such as revision do not change the result.
    const Case cases[] = {
        {"indication_mask=1\n", false, false, ""},
        {"indication_mask=0\n", false, true, ""},
        {"revision=3\nindication_mask=0\n", false, true, ""},
        {"", false, true, "@Business|32785|EXEC_COMMAND|fw_printenv indication_mask : ## Error: \"indication_mask\" not defined\n result 1"},
        {"indication_mask=\n", false, true, "@Unknown|32784|UNKNOWN|indication_mask "},
        {"indication_mask=on\n", false, true, "@Unknown|32784|UNKNOWN|indication_mask "},
        {"indication_mask=0\n", true, true, "failing on request"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.environment);
        // Called again per case, so that recorded calls and the environment start from a fresh
        // fixture for every row.
        SetUp();
        SetEnvironment(c.environment);
        if (c.failTool) FailTool("fw_printenv");
        LogCapture log;
        EXPECT_EQ(IsIndicationEnabled(), c.enabled);
        // Exactly one fw_printenv call per query, so a failing tool or an undefined variable is
        // not retried.
        EXPECT_EQ(Calls(), std::vector<std::string>{"fw_printenv indication_mask"});
        if (c.logged.empty()) {
            EXPECT_TRUE(log.Lines().empty());
        } else {
            // ASSERT ends the case when the count differs, so front() in the message below is read
            // only when a line exists.
            ASSERT_EQ(log.Lines().size(), 1u);
            EXPECT_TRUE(log.Contains(c.logged)) << log.Texts().front();
        }
    }
}

// false stores indication_mask=1 and true stores 0, and IsIndicationEnabled reads each value back
// as it was set.
TEST_F(BootloaderTest, SetIndicationMaskWritesTheInverse) {
    SetIndicationMask(false);
    EXPECT_EQ(ReadFile(Board("/var/lib/standin/fw_env")), "indication_mask=1\n");
    EXPECT_FALSE(IsIndicationEnabled());
    SetIndicationMask(true);
    EXPECT_EQ(ReadFile(Board("/var/lib/standin/fw_env")), "indication_mask=0\n");
    EXPECT_TRUE(IsIndicationEnabled());

    // fw_setenv now exits with 2. The raised triple has EXEC_COMMAND and a message built from the
    // command, " : ", the tool's output and " result 2".
    FailTool("fw_setenv", 2);
    const auto triple = TripleOf([] { SetIndicationMask(false); });
    ASSERT_TRUE(triple);
    EXPECT_EQ(CodeOf(*triple), EXEC_COMMAND);
    EXPECT_EQ(MessageOf(*triple), "fw_setenv indication_mask 1 : fw_setenv (stand-in): failing on request\n result 2");
}

TEST_F(BootloaderTest, SerialNumberFromTheEnvironmentOrTheFile) {
    // cached tells whether the second SerialNumber call skips fw_printenv. serial is the expected
    // answer for both calls.
    struct Case {
        std::string name;
        std::string environment;
        bool failTool;
        std::string file;  // empty: no serial file
        std::string serial;
        bool cached;
    };
    // When the tool succeeds, the environment value is used. "0" or an empty value gives "0",
    // which is not cached. If the variable is undefined or the tool fails, the first line of the
    // serial file is used. A file holding "0", or no file, gives "0", which is again uncached.
    const Case cases[] = {
        {"environment", "serialnr=A1234\n", false, "F999\n", "A1234", true},
        {"environment says none", "serialnr=0\n", false, "F999\n", "0", false},
        {"environment empty", "serialnr=\n", false, "F999\n", "0", false},
        {"not defined, file", "", false, "F999\nmore\n", "F999", true},
        {"tool fails, file", "serialnr=A1234\n", true, "F999", "F999", true},
        {"tool fails, file says none", "serialnr=A1234\n", true, "0\n", "0", false},
        {"tool fails, no file", "serialnr=A1234\n", true, "", "0", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        SetEnvironment(c.environment);
        if (c.failTool) FailTool("fw_printenv");
        if (!c.file.empty()) WriteFile(kSerialFilePath, c.file);
        LogCapture log;
        BoardIdentity identity;
        // Called twice, so the count below shows whether the first answer was kept: one
        // fw_printenv call when it was cached, two when it was not.
        EXPECT_EQ(identity.SerialNumber(), c.serial);
        EXPECT_EQ(identity.SerialNumber(), c.serial);
        EXPECT_EQ(CallsOf("fw_printenv -n serialnr"), c.cached ? 1u : 2u);
        EXPECT_TRUE(log.Lines().empty());  // the fallback is silent
    }
}

// A serial number set later is seen while nothing was cached.
TEST_F(BootloaderTest, SerialNumberSetLaterIsSeen) {
    BoardIdentity identity;
    EXPECT_EQ(identity.SerialNumber(), "0");
    SystemExec("fw_setenv serialnr B777", {0});
    EXPECT_EQ(identity.SerialNumber(), "B777");
    // B777 is now cached, so the second fw_setenv does not change the answer.
    SystemExec("fw_setenv serialnr C888", {0});
    EXPECT_EQ(identity.SerialNumber(), "B777");
}

TEST_F(BootloaderTest, HardwareRevision) {
    struct Case {
        std::string environment;
        int revision;
        bool cached;
        bool logged;
    };
    // The revision is read as an integer, and a leading blank is allowed ("= 4" gives 4). The
    // values 0, undefined and text all give 0, which is not cached. The last two write two log
    // lines in total over the two calls.
    const Case cases[] = {
        {"revision=3\n", 3, true, false},
        {"revision= 4\n", 4, true, false},
        {"revision=0\n", 0, false, false},
        {"", 0, false, true},
        {"revision=abc\n", 0, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.environment);
        SetUp();
        SetEnvironment(c.environment);
        LogCapture log;
        BoardIdentity identity;
        EXPECT_EQ(identity.HardwareRevision(), c.revision);
        EXPECT_EQ(identity.HardwareRevision(), c.revision);
        EXPECT_EQ(CallsOf("fw_printenv -n revision"), c.cached ? 1u : 2u);
        EXPECT_EQ(log.Lines().size(), c.logged ? 2u : 0u);
    }
}

// Eight threads make their first calls on one BoardIdentity at the same time. All get the same
// values, and fw_printenv runs once per variable, so simultaneous first reads share one command
// run.
TEST_F(BootloaderTest, ConcurrentFirstCallsAskOnce) {
    SetEnvironment("serialnr=A1234\nrevision=5\n");
    BoardIdentity identity;
    std::vector<std::thread> threads;
    std::vector<std::string> serials(8);
    std::vector<int> revisions(8);
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&, i] {
            serials[i] = identity.SerialNumber();
            revisions[i] = identity.HardwareRevision();
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(serials, std::vector<std::string>(8, "A1234"));
    EXPECT_EQ(revisions, std::vector<int>(8, 5));
    EXPECT_EQ(CallsOf("fw_printenv -n serialnr"), 1u);
    EXPECT_EQ(CallsOf("fw_printenv -n revision"), 1u);
}

// After the environment changes, GetSerialNumber and GetHardwareRevision still return P42 and 7.
// Only two commands are recorded in total, so neither getter reads again.
TEST_F(BootloaderTest, ProcessWideValuesAreKept) {
    SetEnvironment("serialnr=P42\nrevision=7\n");
    EXPECT_EQ(GetSerialNumber(), "P42");
    EXPECT_EQ(GetHardwareRevision(), 7);
    SetEnvironment("serialnr=Q43\nrevision=8\n");
    EXPECT_EQ(GetSerialNumber(), "P42");
    EXPECT_EQ(GetHardwareRevision(), 7);
    EXPECT_EQ(Calls().size(), 2u);
}

}  // namespace
