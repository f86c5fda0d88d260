// "reboot", "led_test", "get_documentation" and "upgrade_firmware" on a
// simulated board; the firmware test and upgrade scripts are the platform
// stand-ins.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>

#include "common/testing/process_scan.h"
#include "common/testing/standin_hold.h"
#include "common/upload.h"
#include "control/tests/time/board_suite.h"

namespace helmd_test {
namespace {

namespace fs = std::filesystem;

class HelmdSystem : public AdminSuite {
protected:
    void SetUp() override {
        AdminSuite::SetUp();
        for (const char* file : {"test_firmware.out", "test_firmware.delay", "test_firmware.seen", "firmware.delay",
                                 "firmware.started", "firmware.seen"}) {
            fs::remove(StandinState(file));
        }
        fs::remove_all(RootPath("/tmp/firmware"));
        fs::remove_all(kPostFilePath);
        fs::remove_all(UploadBodyDirectory());
    }

    static long long Count(const std::vector<std::string>& lines, const std::string& line) {
        return std::count(lines.begin(), lines.end(), line);
    }
    // The names of helmd's threads.
    static std::vector<std::string> HelmdThreads() {
        std::vector<std::string> names;
        const std::string tasks = "/proc/" + std::to_string(helmd_->Process().Pid()) + "/task";
        for (const auto& task : fs::directory_iterator(tasks)) {
            std::string name = ReadText(task.path() / "comm");
            names.push_back(name.substr(0, name.find('\n')));
        }
        return names;
    }
    // An upload as the gateway names it with its command: the body the web
    // server stored.
    static MapVariant Uploaded(const std::string& image = "firmware image") {
        const std::string body = UploadBodyDirectory() + "/0000000001";
        WriteText(body, image);
        return MapVariant{{kUploadFile, body}};
    }
    // Whether a process of this board runs the upgrade script.
    static bool UpgradeScriptRuns() { return vorn::test::SomeProcessNames(kFirmwareScriptPath); }
    // Whether anything lies at the staging name, a link to nowhere included.
    static bool Staged() { return fs::exists(fs::symlink_status(kPostFilePath)); }
};

TEST_F(HelmdSystem, RebootAnswersFirstAndSignalsASecondLaterWithoutTheOtherDaemons) {
    SignalWatcher signals;
    const auto asked = std::chrono::steady_clock::now();
    const Variant reply = Command("reboot");
    EXPECT_EQ(reply, Variant(MapVariant{{kReturnCode, 0x10000 + 81}, {kRestartTime, 150}}));
    ASSERT_TRUE(signals.WaitFor(kRebootMember, std::chrono::seconds(5)));
    const auto delay = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked);
    std::cout << "the reboot signal came " << delay.count() << " ms after the request" << std::endl;
    EXPECT_GE(delay, std::chrono::milliseconds(900));
    EXPECT_EQ(signals.Count(kRebootMember, 300), 1);
    EXPECT_TRUE(log_->WaitFor("admin|81|OK_API_REBOOT|"));
    EXPECT_TRUE(log_->WaitFor("|DBUS_GET_METHOD|com.quorsel.mediad stop_channel"));
}

TEST_F(HelmdSystem, RebootStopsRecordingAndPlaybackFirst) {
    StandinDaemon media(kMediadBusName);
    StandinDaemon replay(kReplaydBusName);
    ASSERT_TRUE(media.Ready() && replay.Ready());
    SignalWatcher signals;
    EXPECT_EQ(ReturnCode(Command("reboot")), 0x10000 + 81);
    EXPECT_EQ(ReadText(StandinDaemonLog()), "stop_channel \narchive_stop \n");
    EXPECT_TRUE(signals.WaitFor(kRebootMember, std::chrono::seconds(5)));
}

TEST_F(HelmdSystem, LedTestBroadcastsOnce) {
    SignalWatcher signals;
    EXPECT_EQ(Command("led_test"), Variant(MapVariant{{kReturnCode, 0x10000 + 83}}));
    ASSERT_TRUE(signals.WaitFor(kLedTestMember, kEventMargin));
    EXPECT_EQ(signals.Count(kLedTestMember, 300), 1) << "more than once";
}

TEST_F(HelmdSystem, Documentation) {
    const std::string prefix = kVornShareDir + "KRS-T340.2_";
    const struct {
        const char* name;
        MapVariant request;
        Variant reply;
    } cases[] = {
        {"a language",
         {{kDocumentationLang, "ru"}},
         MapVariant{{kReturnCode, 0x30000 + 73}, {kExportType, "doc"}, {kExportName, prefix + "ru.pdf"}}},
        {"an empty language",
         {{kDocumentationLang, ""}},
         MapVariant{{kReturnCode, 0x30000 + 73}, {kExportType, "doc"}, {kExportName, prefix + ".pdf"}}},
        {"a language with a region",
         {{kDocumentationLang, "en-GB"}},
         MapVariant{{kReturnCode, 0x30000 + 73}, {kExportType, "doc"}, {kExportName, prefix + "en-GB.pdf"}}},
        {"a path", {{kDocumentationLang, "../../../etc/shadow"}}, ErrorDetails(ARGUMENT, kDocumentationLang)},
        {"a separator", {{kDocumentationLang, "ru/x"}}, ErrorDetails(ARGUMENT, kDocumentationLang)},
        {"a dot", {{kDocumentationLang, "ru.pdf"}}, ErrorDetails(ARGUMENT, kDocumentationLang)},
        {"a shell word", {{kDocumentationLang, "ru;reboot"}}, ErrorDetails(ARGUMENT, kDocumentationLang)},
        {"too long", {{kDocumentationLang, std::string(33, 'r')}}, ErrorDetails(ARGUMENT, kDocumentationLang)},
    };
    for (const auto& c : cases) EXPECT_EQ(Command("get_documentation", c.request), c.reply) << c.name;
    const Variant missing = Command("get_documentation");
    EXPECT_EQ(ReturnCode(missing), UNKNOWN);
}

// Only an upload of the command itself is checked: an image left at the
// staging name by an earlier command, or put there by anyone, never is. A
// refused command leaves the staging name as it was: an image there may be
// the one an upgrade in progress reads.
TEST_F(HelmdSystem, UpgradeRefusedBeforeTheTestScript) {
    const std::string testScript = kTestFirmwareScript;
    const struct {
        const char* name;
        std::function<MapVariant()> prepare;  // gives the upload of the command, if any
        Variant reply;
        const char* left;  // what lies at the staging name after the command, if anything
    } cases[] = {
        {"no upload", [] { return MapVariant{}; }, ErrorDetails(ARGUMENT, kUploadFile), nullptr},
        {"only an image left at the staging name",
         [] {
             WriteText(kPostFilePath, "an earlier image");
             return MapVariant{};
         },
         ErrorDetails(ARGUMENT, kUploadFile), "an earlier image"},
        {"a body outside the web server's",
         [] {
             WriteText(RootPath("/tmp/image"), "firmware image");
             return MapVariant{{kUploadFile, RootPath("/tmp/image")}};
         },
         ErrorDetails(ARGUMENT, "REQUEST_BODY_FILE"), nullptr},
        {"no test script",
         [&] {
             fs::rename(testScript, testScript + ".away");
             return Uploaded();
         },
         ErrorDetails(ARGUMENT, kTestScript), nullptr},
    };
    for (const auto& c : cases) {
        SetUp();
        const MapVariant upload = c.prepare();
        EXPECT_EQ(Command("upgrade_firmware", upload), c.reply) << c.name;
        if (fs::exists(testScript + ".away")) fs::rename(testScript + ".away", testScript);
        EXPECT_EQ(StandinCalls(), std::vector<std::string>{}) << c.name;
        if (c.left) {
            EXPECT_EQ(ReadText(kPostFilePath), c.left) << c.name;
        } else {
            EXPECT_FALSE(Staged()) << c.name;
        }
    }
    fs::remove(kPostFilePath);
}

// What lies at the staging name is replaced by the command's upload, never
// followed or checked in its place.
TEST_F(HelmdSystem, TheTestScriptChecksTheUploadNotWhatLayAtTheStagingName) {
    const std::string elsewhere = RootPath("/tmp/image");
    const struct {
        const char* name;
        std::function<void()> plant;
    } cases[] = {
        {"a link",
         [&] {
             WriteText(elsewhere, "another image");
             fs::create_symlink(elsewhere, kPostFilePath);
         }},
        {"a link to nowhere", [] { fs::create_symlink(RootPath("/tmp/nowhere"), kPostFilePath); }},
        {"an image of another user",
         [] {
             WriteText(kPostFilePath, "another image");
             ASSERT_EQ(chown(kPostFilePath.c_str(), 65534, 65534), 0);
         }},
    };
    for (const auto& c : cases) {
        SetUp();
        c.plant();
        WriteText(StandinState("test_firmware.seen"), "");
        EXPECT_EQ(ReturnCode(Command("upgrade_firmware", Uploaded("the uploaded image"))), 0x10000 + 67) << c.name;
        EXPECT_EQ(ReadText(StandinState("test_firmware.seen")), "the uploaded image") << c.name;
        EXPECT_EQ(ReadText(kPostFilePath), "the uploaded image") << c.name;
        // The upgrade starts, and ends before the next case may begin another.
        EXPECT_TRUE(WaitUntil([] { return Count(StandinCalls(), "firmware.sh") == 1; })) << c.name;
        EXPECT_TRUE(WaitUntil([] { return !UpgradeScriptRuns(); })) << c.name;
    }
    EXPECT_EQ(ReadText(elsewhere), "another image");
}

// An upgrade under way owns its image at the staging name and its script's
// folder until its script has ended: another "upgrade_firmware" meanwhile,
// whatever it carries, is refused before it touches either, while the
// script still waits for its start as well as once it runs but has not yet
// read the image. One without an upload of its own is refused as ever.
TEST_F(HelmdSystem, AnUpgradeUnderWayKeepsItsImageFromTheNextCommand) {
    const std::string testScript = kTestFirmwareScript;
    const std::string folder = RootPath("/tmp/firmware");
    const struct {
        const char* name;
        std::function<MapVariant()> prepare;  // gives the second command's upload, if any
        Variant reply;
    } cases[] = {
        {"an image the test script refuses",
         [] {
             WriteText(StandinState("fail/test_firmware.sh"), "1\n");
             return Uploaded("a refused image");
         },
         ErrorDetails(UPGRADE)},
        {"an image whose upgrade script is not trusted",
         [&] {
             EXPECT_EQ(chown(folder.c_str(), 65534, 65534), 0);
             return Uploaded("an image with an untrusted upgrade");
         },
         ErrorDetails(UPGRADE)},
        {"an image that passes", [] { return Uploaded("a second image"); }, ErrorDetails(UPGRADE)},
        {"no test script",
         [&] {
             fs::rename(testScript, testScript + ".away");
             return Uploaded("a second image");
         },
         ErrorDetails(UPGRADE)},
        {"a body outside the web server's",
         [] {
             WriteText(RootPath("/tmp/image"), "a second image");
             return MapVariant{{kUploadFile, RootPath("/tmp/image")}};
         },
         ErrorDetails(UPGRADE)},
        {"no upload", [] { return MapVariant{}; }, ErrorDetails(ARGUMENT, kUploadFile)},
    };
    const std::string seen = StandinState("firmware.seen");
    for (const bool started : {false, true}) {
        for (const auto& c : cases) {
            const std::string label =
                std::string(c.name) + (started ? ", once the script runs" : ", before the script starts");
            SetUp();
            WriteText(seen, "");
            vorn::test::StandinHold held("firmware.sh");  // the script waits before it reads the image
            ASSERT_EQ(ReturnCode(Command("upgrade_firmware", Uploaded("the accepted image"))), 0x10000 + 67) << label;
            if (started) {
                ASSERT_TRUE(WaitUntil([] { return Count(StandinCalls(), "firmware.sh") == 1; })) << label;
            }

            EXPECT_EQ(Command("upgrade_firmware", c.prepare()), c.reply) << label;
            fs::remove(StandinState("fail/test_firmware.sh"));
            if (fs::exists(testScript + ".away")) fs::rename(testScript + ".away", testScript);
            if (fs::exists(folder)) {
                ASSERT_EQ(chown(folder.c_str(), 0, 0), 0);
            }
            EXPECT_EQ(Count(StandinCalls(), "test_firmware.sh " + kPostFilePath), 1) << label;

            held.Release();
            EXPECT_TRUE(WaitUntil([&] { return !ReadText(seen).empty(); })) << label;
            EXPECT_EQ(ReadText(seen), "the accepted image") << label;
            ASSERT_TRUE(WaitUntil([] { return !UpgradeScriptRuns(); })) << label;
            EXPECT_EQ(Count(StandinCalls(), "firmware.sh"), 1) << label;
        }
    }
}

TEST_F(HelmdSystem, UpgradeRefusedByTheTestScript) {
    WriteText(StandinState("fail/test_firmware.sh"), "1\n");
    // Output that is not UTF-8 reaches the reply repaired, and helmd goes on.
    WriteText(StandinState("test_firmware.out"), "bad \xff\xfe image\n");
    const Variant reply = Command("upgrade_firmware", Uploaded());
    EXPECT_EQ(ReturnCode(reply), EXEC_COMMAND);
    EXPECT_FALSE(Staged());
    const std::string message = GetStringField(kReturnMessage, reply, WHERE);
    EXPECT_NE(message.find(kTestFirmwareScript + " " + kPostFilePath + " : bad \xEF\xBF\xBD\xEF\xBF\xBD image"),
              std::string::npos)
        << message;
    EXPECT_NE(message.find(" result 1"), std::string::npos) << message;
    EXPECT_EQ(ReturnCode(client_->Call(kHelmdBusName, kInfoMember)), OK);
}

TEST_F(HelmdSystem, UpgradeScriptInAFolderOfAnotherUserIsNotRun) {
    const std::string folder = RootPath("/tmp/firmware");
    fs::create_directories(folder);
    ASSERT_EQ(chown(folder.c_str(), 65534, 65534), 0);
    EXPECT_EQ(Command("upgrade_firmware", Uploaded()), ErrorDetails(ARGUMENT, kUpgradeScript));

    // Nor one that others may change.
    ASSERT_EQ(chown(folder.c_str(), 0, 0), 0);
    fs::permissions(folder, fs::perms::all);
    EXPECT_EQ(Command("upgrade_firmware", Uploaded()), ErrorDetails(ARGUMENT, kUpgradeScript));
    EXPECT_FALSE(Staged()) << "an image whose upgrade does not start is not kept";

    // Made trusted, the folder's script is started by the next command: after
    // any start the refused ones could have set up, which would be due first.
    fs::permissions(folder, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
    EXPECT_EQ(ReturnCode(Command("upgrade_firmware", Uploaded())), 0x10000 + 67);
    ASSERT_TRUE(WaitUntil([] { return fs::exists(StandinState("firmware.started")); }));
    ASSERT_TRUE(WaitUntil([] { return !UpgradeScriptRuns(); })) << "every script started has ended";
    EXPECT_EQ(Count(StandinCalls(), "firmware.sh"), 1);
}

TEST_F(HelmdSystem, UpgradeStartsTheScriptDetachedFromHelmd) {
    WriteText(StandinState("firmware.delay"), "30\n");  // an upgrade that takes its time
    WriteText(StandinState("firmware.seen"), "");
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(Command("upgrade_firmware", Uploaded("the administrator's image")),
              Variant(MapVariant{{kReturnCode, 0x10000 + 67}, {kUpgradeTime, 300}}));
    EXPECT_TRUE(log_->WaitFor("admin|67|OK_API_UPGRADE|"));

    const std::string started = StandinState("firmware.started");
    ASSERT_TRUE(WaitUntil([&] { return fs::exists(started); }, std::chrono::seconds(5)));
    EXPECT_GE(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(900));
    // The upgrade finds the image its command carried where it was checked.
    EXPECT_EQ(ReadText(StandinState("firmware.seen")), "the administrator's image");
    const std::string how = ReadText(started);
    const pid_t script = std::atoi(how.c_str() + how.find("pid ") + 4);
    ASSERT_GT(script, 0);

    // Its input and output lead nowhere near helmd, and the thread that
    // started it is gone while the script still runs.
    EXPECT_NE(how.find("fd0 /dev/null\nfd1 /dev/null\nfd2 /dev/null\n"), std::string::npos) << how;
    EXPECT_TRUE(WaitUntil(
        [] {
            const auto threads = HelmdThreads();
            return std::find(threads.begin(), threads.end(), "firmware") == threads.end();
        },
        std::chrono::seconds(3)));
    EXPECT_EQ(kill(script, 0), 0);
    EXPECT_EQ(StandinCalls(), (std::vector<std::string>{"test_firmware.sh " + kPostFilePath, "firmware.sh"}));
    EXPECT_EQ(ReturnCode(Command("get_time")), 0x10000 + 24);
    kill(script, SIGTERM);
    // helmd collects the script's end: no zombie of it stays.
    EXPECT_TRUE(WaitUntil([&] { return !fs::exists("/proc/" + std::to_string(script)); }));
}

}  // namespace
}  // namespace helmd_test
