// mediad as the supervisor runs it: a process on a simulated board (the I2C
// devices answered by the preloaded stand-in, the capture firmware script
// and amixer as platform stand-ins) on the test's private bus.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/constants.h"
#include "common/dbus/bus_connection.h"
#include "common/dbus/dbus_wire.h"
#include "common/errors.h"
#include "common/paths.h"
#include "common/testing/board_root.h"
#include "common/testing/bus_client.h"
#include "common/testing/child_process.h"
#include "common/testing/log_socket.h"
#include "common/testing/standin_hold.h"
#include "common/testing/wait.h"
#include "media/tests/media_pipeline_fixture.h"
#include "media/tests/mediad_process_fixture.h"

namespace vorn {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The scheduling policy and priority that chrt reports for a thread.
std::string Chrt(pid_t thread) {
    // Collects chrt's whole report, reading it in 256-byte pieces; if popen fails the result is
    // empty, so the callers' find checks fail rather than crash.
    std::string output;
    FILE* pipe = popen(("chrt -p " + std::to_string(thread)).c_str(), "r");
    char buffer[256];
    while (pipe != nullptr && fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
    if (pipe != nullptr) pclose(pipe);
    return output;
}

// The daemon's threads whose names begin with `prefix`.
std::vector<pid_t> ThreadsNamed(pid_t process, const std::string& prefix) {
    std::vector<pid_t> threads;
    // Each entry under /proc/<pid>/task is one thread and is named by its thread id; the iterator
    // throws if the process is already gone.
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(process) + "/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        // rfind(prefix, 0) == 0 is a prefix test, so "vsrc_ch_id_" matches "vsrc_ch_id_0",
        // "vsrc_ch_id_1" and so on.
        if (name.rfind(prefix, 0) == 0) threads.push_back(std::stoi(task.path().filename().string()));
    }
    return threads;
}

// Lays out the board and sets the environment the daemon is started with.
struct FreshBoard {
    FreshBoard() {
        LayOutBoard();
        test::EnableFactoryChannels();
        PrepareDaemonEnvironment();
    }
};

// Bases are built before members, so the board is laid out and the environment is set before `log`
// and `client` are constructed.
class MediadProcess : public ::testing::Test, private FreshBoard {
protected:
    LogSocket log;
    BusClient client;
};

TEST_F(MediadProcess, StartsAnswersBeatsAndStopsInOrderOnSigterm) {
    Mediad mediad;
    std::vector<long long> answers;
    ASSERT_TRUE(mediad.WaitReady(client, &answers));
    // WaitReady kept each answer it polled; the first must be UNKNOWN because the pipeline is
    // still being built, and the last must be OK.
    EXPECT_EQ(answers.front(), UNKNOWN) << "not initialised while the pipeline is being built";
    EXPECT_EQ(answers.back(), OK);

    const Variant info = client.Call(kMediadBusName, kInfoMember);
    EXPECT_EQ(ReturnCode(info), OK);
    EXPECT_EQ(GetFieldOr(kReturnMessage, info, Variant("")).get<std::string>(), "mediad, ver=5.2.557");
    EXPECT_EQ(ReturnCode(client.Call(kMediadBusName, kInitializationMember)), OK);

    // A member mediad does not export gives an invalid Variant, and the bus error name is left in
    // LastError.
    EXPECT_FALSE(client.Call(kMediadBusName, "no_such_member").valid());
    EXPECT_NE(client.LastError().find("org.freedesktop.DBus.Error.UnknownMethod"), std::string::npos)
        << client.LastError();

    {
        // Idle, with nothing asked of it, the loop beats again and again.
        const HeartbeatWatch heartbeats(kMediadModule);
        // Taken after the watch exists, so the three beats counted are all new ones.
        const auto from = Clock::now();
        EXPECT_TRUE(heartbeats.WaitForBeats(3, from));
        RecordBeats(heartbeats, from, Clock::now(), "largest_idle_heartbeat_gap_ms");
    }

    // The capture sources' streaming threads run round-robin at priority 20.
    const pid_t pid = mediad.Process().Pid();
    // Video and audio capture threads are gathered into one list; two of each are expected.
    std::vector<pid_t> capture = ThreadsNamed(pid, "vsrc_ch_id_");
    const std::vector<pid_t> audio = ThreadsNamed(pid, "asrc_ch_id_");
    capture.insert(capture.end(), audio.begin(), audio.end());
    EXPECT_EQ(capture.size(), 4u) << "two video and two audio capture threads";
    for (const pid_t thread : capture) {
        const std::string reported = Chrt(thread);
        EXPECT_NE(reported.find("SCHED_RR"), std::string::npos) << reported;
        EXPECT_NE(reported.find("priority: 20"), std::string::npos) << reported;
    }
    // If no thread matches "watch_bus", this loop checks nothing.
    for (const pid_t thread : ThreadsNamed(pid, "watch_bus")) {
        EXPECT_NE(Chrt(thread).find("SCHED_OTHER"), std::string::npos);
    }

    mediad.Process().Signal(SIGTERM);
    const auto stopping = Clock::now();
    EXPECT_EQ(mediad.Finish(), 0);
    // Stopping on SIGTERM must finish with status 0 within 30 s.
    EXPECT_LT(Clock::now() - stopping, 30s);
    EXPECT_TRUE(log.WaitFor("@GStreamer|32769|OS_SIGNAL|15: Terminated"));
    EXPECT_TRUE(log.WaitFor("@GStreamer|32841|OK_MODULE_STARTED|mediad, ver=5.2.557"));
}

// A channel rebuild runs away from the loop, which keeps beating and
// answering meanwhile. The first decoder's transfers are held until the test
// lets them go, so that the rebuild of channel 0 lasts until then.
TEST_F(MediadProcess, ChannelResetsAnswerWhenDoneWithoutStoppingTheHeartbeat) {
    Mediad mediad;
    ASSERT_TRUE(mediad.WaitReady(client));
    const HeartbeatWatch heartbeats(kMediadModule);
    // While this hold exists, transfers to device 5c on i2c-1 are held, so channel 0's rebuild
    // cannot finish until Release.
    test::StandinHold decoder(test::StandinHold::I2cDevice{"i2c-1", "5c"});

    // Posted on one connection, "info" reaches mediad behind the reset.
    BusClient caller;
    const auto started = Clock::now();
    // Post returns the call's serial, which AnswerTo uses later to find the matching reply.
    const dbus_uint32_t reset = caller.Post(kMediadBusName, kResetChannelMember, MapVariant{{kRecordChannelId, 0LL}});
    const dbus_uint32_t info = caller.Post(kMediadBusName, kInfoMember);
    std::optional<Variant> infoAnswer;
    Clock::time_point infoAnswered;
    EXPECT_TRUE(WaitUntil([&] {
        // The optional is only filled once, and infoAnswered keeps the time of that first answer;
        // the condition then needs two more heartbeats after it.
        if (!infoAnswer && (infoAnswer = caller.AnswerTo(info))) infoAnswered = Clock::now();
        return infoAnswer && heartbeats.CountBetween(infoAnswered, Clock::now()) >= 2;
    })) << "\"info\" waited for the reset, or the loop stopped beating during it";
    // value_or gives an empty Variant when no answer came, so the check fails on a return code
    // instead of value() throwing.
    EXPECT_EQ(ReturnCode(infoAnswer.value_or(Variant())), OK);
    // The reset must still be unanswered here, because its decoder is still held.
    EXPECT_FALSE(caller.AnswerTo(reset).has_value()) << "the reset ended while its decoder was held";
    decoder.Release();

    std::optional<Variant> resetAnswer;
    // The rebuild may take a while once the hold is released, so this wait gets 60 s.
    EXPECT_TRUE(WaitUntil([&] { return (resetAnswer = caller.AnswerTo(reset)).has_value(); }, 60s));
    const auto answered = Clock::now();
    EXPECT_EQ(ReturnCode(resetAnswer.value_or(Variant())), OK);
    // -1 is printed when "info" never answered.
    std::cout << "reset_channel took " << Milliseconds(answered - started) << " ms; meanwhile \"info\" took "
              << (infoAnswer ? Milliseconds(infoAnswered - started) : -1) << " ms" << std::endl;
    RecordBeats(heartbeats, started, answered, "largest_heartbeat_gap_during_reset_ms");

    EXPECT_EQ(ReturnCode(client.Call(kMediadBusName, kResetVideoMember, MapVariant{{kVideoSourceId, 1LL}}, 30000)),
              OK);
    // An empty map lacks the audio source key, so the answer is UNKNOWN, and its message must
    // start with that key's name.
    const Variant refused = client.Call(kMediadBusName, kResetAudioMember, MapVariant{});
    EXPECT_EQ(ReturnCode(refused), UNKNOWN);
    EXPECT_EQ(GetFieldOr(kReturnMessage, refused, Variant("")).get<std::string>().rfind(kAudioSourceId, 0), 0u)
        << "the message names the missing key";
    const Variant unknown = client.Call(kMediadBusName, kResetChannelMember, MapVariant{{kRecordChannelId, 7LL}});
    EXPECT_EQ(ReturnCode(unknown), UNKNOWN) << "no such channel";

    // Stopped through the bus "exit" member instead of a signal, which must also end with status
    // 0.
    EXPECT_EQ(ReturnCode(client.Call(kMediadBusName, kExitMember)), OK);
    EXPECT_EQ(mediad.Finish(), 0);
}

TEST_F(MediadProcess, APipelineErrorStopsTheDaemonWithAFailureStatus) {
    // The capture framework stand-in fails a frame queue after 40 frames.
    setenv("MCFW_STANDIN_QUEUE_FAIL_AFTER", "40", 1);
    Mediad mediad;
    unsetenv("MCFW_STANDIN_QUEUE_FAIL_AFTER");
    const auto started = Clock::now();
    // There is no readiness wait, because the daemon must stop on its own once the queue fails.
    EXPECT_NE(mediad.Finish(), 0);
    EXPECT_LT(Clock::now() - started, 120s);
    EXPECT_TRUE(log.WaitFor("|UNKNOWN|Capture failed on channel"));
}

// The decoders' patch is the board's file. With it, each decoder gets the
// file's code after its patch register; without it, mediad says so once and
// starts with the decoders as they are, whatever their patch identity reads.
TEST_F(MediadProcess, TheDecodersTakeTheBoardsPatchOrStartAsTheyAre) {
    const std::string patchFile = RootPath("/var/lib/standin/decoder-patch.bin");
    // Writes 6051 bytes that count 1, 2, … 199 and then start again at 1, so no byte is zero.
    const auto writePatch = [&patchFile] {
        std::ofstream file(patchFile, std::ios::binary | std::ios::trunc);
        for (int i = 0; i < 6051; ++i) file.put(static_cast<char>(i % 199 + 1));
    };
    std::string patchWrite;  // the stand-in's log line of that patch's transfer
    for (int i = 0; i < 6051; ++i) {
        char word[4];
        // Each byte becomes " xx": i = 0 gives " 01", i = 198 gives " c7", i = 199 gives " 01"
        // again. Three characters plus the terminator fill the 4-byte buffer exactly.
        std::snprintf(word, sizeof word, " %02x", i % 199 + 1);
        patchWrite += word;
    }
    struct Case {
        const char* what;
        bool withFile;
    };
    for (const Case& c : {Case{"the board provides the patch", true}, Case{"no patch on the board", false}}) {
        SCOPED_TRACE(c.what);
        // Each case starts on a new board, and its log socket is opened after the board is laid
        // out.
        LayOutBoard();
        const LogSocket caseLog;
        test::EnableFactoryChannels();
        if (c.withFile) {
            writePatch();
        } else {
            // An unpatched decoder: no patch identity to check.
            std::ofstream(RootPath("/var/lib/standin/i2c/i2c-1/5c/33")) << "00\n";
        }
        // The path is set even when no file was written, so the second case makes the daemon look
        // for a file that is not there.
        setenv("VORN_DECODER_PATCH", patchFile.c_str(), 1);
        Mediad mediad;
        unsetenv("VORN_DECODER_PATCH");
        EXPECT_TRUE(mediad.WaitReady(client));
        mediad.Process().Signal(SIGTERM);
        EXPECT_EQ(mediad.Finish(), 0);

        std::ifstream transfers(RootPath("/var/log/i2c-transfers.log"));
        int patched = 0;
        int patchWrites = 0;
        for (std::string line; std::getline(transfers, line);) {
            // "i2c-1 5" matches every device on i2c-1 whose address begins with 5, so both
            // decoders' patch writes are counted.
            if (line.rfind("i2c-1 5", 0) != 0 || line.find(" write 7e") == std::string::npos) continue;
            ++patchWrites;
            // 9 is the length of " write 7e"; the bytes after it must equal the whole expected
            // text.
            if (line.substr(line.find(" write 7e") + 9) == patchWrite) ++patched;
        }
        // With the file, exactly one patch write per decoder, two in all; without it, none.
        EXPECT_EQ(patchWrites, c.withFile ? 2 : 0);
        EXPECT_EQ(patched, c.withFile ? 2 : 0) << "both decoders get the file's code";
        if (!c.withFile) {
            EXPECT_TRUE(caseLog.WaitFor("video decoders start without a patch: no file " + patchFile));
        }
        const auto lines = caseLog.Lines();
        const auto told = std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
            return line.find("video decoders start without a patch") != std::string::npos;
        });
        // The missing-patch notice must appear exactly once, and only when there is no file.
        EXPECT_EQ(told, c.withFile ? 0 : 1);
    }
}

TEST_F(MediadProcess, StartUpFailuresEndWithAFailureStatus) {
    struct Case {
        const char* what;
        std::function<void()> breakBoard;
        const char* logged;
    };
    const std::string decoder = RootPath("/var/lib/standin/i2c/i2c-1/5c/82");
    const std::vector<Case> cases = {
        {"capture firmware script fails",
         [] {
             std::filesystem::create_directories(RootPath("/var/lib/standin/fail"));
             std::ofstream(RootPath("/var/lib/standin/fail/mcfw.sh")) << "4\n";
         },
         "|EXEC_COMMAND|"},
        {"decoder answers another identity", [&decoder] { std::ofstream(decoder) << "03\n"; },
         "TVP5150AM1[5c] device ID mismatch: 51:50 3"},
        {"capture cannot start", [] { setenv("MCFW_STANDIN_FAIL", "start", 1); }, "|GST_SET_STATE|pipeline"},
    };
    // Each case breaks a new board in one way and expects the daemon to exit with a failure status
    // and log the given text.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LayOutBoard();
        const LogSocket caseLog;  // on the fresh board
        test::EnableFactoryChannels();
        c.breakBoard();
        Mediad mediad;
        // No readiness wait: start-up must fail, and Finish returns the failing status.
        EXPECT_NE(mediad.Finish(), 0);
        EXPECT_TRUE(caseLog.WaitFor(c.logged)) << c.logged;
        // Only the third case sets this, but clearing it after every case keeps it out of later
        // daemons.
        unsetenv("MCFW_STANDIN_FAIL");
    }
}

}  // namespace
}  // namespace vorn
