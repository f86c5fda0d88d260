// The analogue input settings on a simulated board: the decoders behind the
// scripted I2C register map, the GPIO lines as files, amixer as the
// stand-in that records its calls.

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <atomic>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/constants.h"
#include "common/testing/scripted_i2c_backend.h"
#include "common/errors.h"
#include "common/paths.h"
#include "common/testing/board_root.h"
#include "common/testing/log_capture.h"
#include "media/analog_inputs.h"
#include "media/tests/media_pipeline_fixture.h"

namespace vorn {
namespace {

using Bytes = ScriptedI2cBackend::Bytes;
using Transfer = ScriptedI2cBackend::Transfer;

// Reads the whole file and strips trailing newlines and spaces, so a value file holding "1\n"
// compares equal to "1"; a file that cannot be opened yields an empty string.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    std::string content = text.str();
    while (!content.empty() && (content.back() == '\n' || content.back() == ' ')) content.pop_back();
    return content;
}

std::string GpioFile(int line, const std::string& file) {
    return ReadFile(kGpioClassDir + "/gpio" + std::to_string(line) + "/" + file);
}

// The file that the recording tool appends one line to per call, under the board root.
std::string StandinCallsLog() { return RootPath("/var/log/standin-calls.log"); }

// The calls a stand-in tool recorded since the last look, then forgotten.
std::vector<std::string> TakeCalls() {
    std::vector<std::string> calls;
    std::ifstream in(StandinCallsLog());
    for (std::string line; std::getline(in, line);) calls.push_back(line);
    // Removing the file is what makes the next TakeCalls see only later calls. A missing file is
    // not an error for std::filesystem::remove, so this also works when nothing was recorded.
    std::filesystem::remove(StandinCallsLog());
    return calls;
}

using test::ErrorOf;

// The board is laid out once for the whole suite, so database rows and GPIO files carry over
// between tests. Tests that change a setting put it back at their end, e.g. brightness 50 and
// grayscale 0. Only the scripted decoder registers and the call log are reset for each test.
class AnalogInputs : public ::testing::Test {
protected:
    static void SetUpTestSuite() { LayOutBoard(); }

    void SetUp() override {
        // Both decoder addresses get the same scripted answers for 0x80 to 0x83 and 0x33, which
        // InitTVP reads back in the expected transfer lists below.
        for (std::uint8_t decoder : {0x5C, 0x5D}) {
            backend_->SetRegister(kI2cBus1Path, decoder, 0x80, {0x51});
            backend_->SetRegister(kI2cBus1Path, decoder, 0x81, {0x50});
            backend_->SetRegister(kI2cBus1Path, decoder, 0x82, {0x04});
            backend_->SetRegister(kI2cBus1Path, decoder, 0x83, {0x8C});
            backend_->SetRegister(kI2cBus1Path, decoder, 0x33, {0xAA});
        }
        // The device at 0x48 on bus 0 is present but held by a driver, as the early-board test
        // also scripts it.
        backend_->AddDevice(kI2cBus0Path, 0x48);
        backend_->ClaimByDriver(kI2cBus0Path, 0x48);
        // Starts every test with an empty call log and no fail directory, so each amixer call
        // succeeds and is recorded from scratch.
        std::filesystem::remove(StandinCallsLog());
        std::filesystem::remove_all(RootPath("/var/lib/standin/fail"));
    }

    // Puts the assignments into the SQL verbatim, e.g. SetVideo(1, "video_grayscale=3") runs
    // "UPDATE video_source_list SET video_grayscale=3 WHERE video_source_id=1;".
    static void SetVideo(int source, const std::string& assignments) {
        Sql(kConfigDatabasePath,
            "UPDATE video_source_list SET " + assignments + " WHERE video_source_id=" + std::to_string(source) + ";");
    }
    static void SetAudio(int source, const std::string& assignments) {
        Sql(kConfigDatabasePath,
            "UPDATE audio_source_list SET " + assignments + " WHERE audio_source_id=" + std::to_string(source) + ";");
    }
    // The scripted register's current first byte on bus 1; 0 when the register was never set or
    // holds no bytes.
    std::uint8_t Register(std::uint8_t address, std::uint8_t reg) {
        const auto value = backend_->Register(kI2cBus1Path, address, reg);
        return value && !value->empty() ? value->front() : 0;
    }

    // scoped_ is built from backend_, which must exist first: members are initialised in
    // declaration order, so backend_ must stay above scoped_.
    std::shared_ptr<ScriptedI2cBackend> backend_ = std::make_shared<ScriptedI2cBackend>();
    ScopedI2cBackend scoped_{backend_};
};

// Transfer fields are bus path, address, a write flag and the bytes; these helpers always target
// decoder 0x5C on bus 1, and the patch test compares against them directly.
Transfer Write(const Bytes& bytes) { return {kI2cBus1Path, 0x5C, true, bytes}; }
Transfer Read(std::uint8_t value) { return {kI2cBus1Path, 0x5C, false, {value}}; }

// A patch file as the board provides it: the code without its register.
std::string WritePatchFile(std::size_t size) {
    // The file sits under the board root's /tmp; trunc lets tests rewrite it with another size.
    const std::string path = RootPath("/tmp/decoder-patch.bin");
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    // A fixed byte pattern so the written image can be compared byte for byte: i = 0 gives 3, i =
    // 1 gives 10, i = 36 gives 255 % 251 = 4.
    for (std::size_t i = 0; i < size; ++i) file.put(static_cast<char>((i * 7 + 3) % 251));
    return path;
}

Bytes PatchImageOf(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    // Starts with 0x7E, the register byte the test's own message says precedes the file's code, so
    // the image is one byte longer than the file.
    Bytes image{0x7E};
    image.insert(image.end(), std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    return image;
}

// With a full-size patch InitTVP makes 25 transfers: 11 of identification, the patch as one write,
// then 13 more.
TEST_F(AnalogInputs, DecoderIsIdentifiedPatchedFromTheBoardsFileAndSetUp) {
    const std::string path = WritePatchFile(kDecoderPatchCodeSize);
    InitTVP(0x5C, DecoderPatch(path));
    const std::vector<Transfer> transfers = backend_->Transfers();
    // ASSERT rather than EXPECT, so the slices at +11 and +12 below stay inside the vector.
    ASSERT_EQ(transfers.size(), 25u);
    const std::vector<Transfer> identification = {
        Write({0x7F, 0x00}), Write({0x80}), Read(0x51), Write({0x81}), Read(0x50), Write({0x82}), Read(0x04),
        Write({0x21, 0x51}), Write({0x22, 0x50}), Write({0x23, 0xFF}), Write({0x24, 0x04})};
    EXPECT_EQ(std::vector<Transfer>(transfers.begin(), transfers.begin() + 11), identification);

    EXPECT_EQ(transfers[11], Write(PatchImageOf(path))) << "the register, then the file's code, in one transfer";

    // After the patch: 0x7F and 0x21 to 0x24 are written again, then 0x82, 0x83 and 0x33 are read
    // back with the values SetUp scripted, and two final register writes follow.
    const std::vector<Transfer> rest = {
        Write({0x7F, 0x00}), Write({0x21, 0x00}), Write({0x22, 0x00}), Write({0x23, 0xFF}), Write({0x24, 0x04}),
        Write({0x82}), Read(0x04), Write({0x83}), Read(0x8C), Write({0x33}), Read(0xAA),
        Write({0x28, 0x04}), Write({0x03, 0x09})};
    EXPECT_EQ(std::vector<Transfer>(transfers.begin() + 12, transfers.end()), rest);
}

// No usable patch file: one log line, and each decoder runs its own code,
// with no patch written and no patch identity checked.
TEST_F(AnalogInputs, WithoutThePatchFileTheDecodersStartAsTheyAre) {
    struct Case {
        std::string label;
        std::string path;
        std::string logged;
    };
    // The second case is one byte short of kDecoderPatchCodeSize, and the expected log text "6050
    // bytes in " assumes that size is 6051.
    const std::vector<Case> cases = {
        {"no file", RootPath("/opt/vorn/share/no-such-patch.bin"), "no file "},
        {"a file short of the patch", WritePatchFile(kDecoderPatchCodeSize - 1), "6050 bytes in "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        backend_->ClearTransfers();
        LogCapture log;
        // The variable is set only around FromSetting, so the patch is chosen when it is built;
        // unsetting it keeps later tests on the default path.
        setenv("VORN_DECODER_PATCH", c.path.c_str(), 1);
        const DecoderPatch patch = DecoderPatch::FromSetting();
        unsetenv("VORN_DECODER_PATCH");
        EXPECT_FALSE(patch.Present());
        // The single line comes from FromSetting; the InitTVP calls below must not add any.
        ASSERT_EQ(log.Texts().size(), 1u) << testing::PrintToString(log.Texts());
        EXPECT_TRUE(log.Contains(c.logged + c.path)) << log.Texts().front();

        // A patch identity that would fail the check is never read.
        backend_->QueueReadings(kI2cBus1Path, 0x5D, 0x33, {{0xAB}});
        InitTVP(0x5C, patch);
        InitTVP(0x5D, patch);
        EXPECT_EQ(log.Texts().size(), 1u) << "logged once, whatever the number of decoders";
        for (const std::uint8_t address : {0x5C, 0x5D}) {
            // Reuses the 0x5C-only Write/Read helpers for either decoder by rewriting the address
            // on a copy.
            const auto on = [address](Transfer transfer) {
                transfer.address = address;
                return transfer;
            };
            // Nine transfers per decoder: the identification reads of 0x80 to 0x82 and the two
            // final writes, with none of the 0x21 to 0x24 writes, no patch and no read of 0x33.
            const std::vector<Transfer> expected = {
                on(Write({0x7F, 0x00})), on(Write({0x80})), on(Read(0x51)),          on(Write({0x81})),
                on(Read(0x50)),          on(Write({0x82})), on(Read(0x04)),          on(Write({0x28, 0x04})),
                on(Write({0x03, 0x09}))};
            std::vector<Transfer> seen;
            // Filtering by address compares each decoder's own sequence, whatever the order in
            // which the two decoders' transfers were recorded.
            for (const Transfer& transfer : backend_->Transfers()) {
                if (transfer.address == address) seen.push_back(transfer);
            }
            EXPECT_EQ(seen, expected) << "decoder " << int{address};
        }
    }
}

// The default path sits under the board root; a path from the variable is used as given, without
// that root.
TEST_F(AnalogInputs, ThePatchFileIsASettingWithADefaultInTheShareFolder) {
    unsetenv("VORN_DECODER_PATCH");
    EXPECT_EQ(DecoderPatch::SettingPath(), RootPath("/opt/vorn/share/tvp5150am1_patch.bin"));
    setenv("VORN_DECODER_PATCH", "/board/decoder.bin", 1);
    EXPECT_EQ(DecoderPatch::SettingPath(), "/board/decoder.bin");
    unsetenv("VORN_DECODER_PATCH");
}

TEST_F(AnalogInputs, AMissingDecoderFailsWithTheBusError) {
    // 0x5E has no scripted registers, so the bus access fails and surfaces as std::logic_error.
    EXPECT_THROW(InitTVP(0x5E, DecoderPatch(WritePatchFile(kDecoderPatchCodeSize))), std::logic_error);
}

TEST_F(AnalogInputs, BrightnessAndContrastRegisters) {
    struct Case {
        int brightness;
        int contrast;
        std::uint8_t brightnessValue;
        std::uint8_t contrastValue;
    };
    const std::vector<Case> cases = {
        {0, 0, 0x01, 0x01}, {100, 100, 0xFF, 0xCF}, {50, 50, 0x80, 0x68}, {1, 99, 0x03, 0xCC}};
    // Each case is applied to both sources, checked on the decoder DecoderAddress gives for the
    // source, in registers 0x09 for brightness and 0x0C for contrast; the cases cover 0, 100, the
    // middle and 1/99.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.brightness) + "/" + std::to_string(c.contrast));
        for (int source : {0, 1}) {
            SetVideo(source, "video_brightness=" + std::to_string(c.brightness) +
                                 ", video_contrast=" + std::to_string(c.contrast));
            SetDynamicVideoConfiguration(source);
            EXPECT_EQ(Register(DecoderAddress(source), 0x09), c.brightnessValue);
            EXPECT_EQ(Register(DecoderAddress(source), 0x0C), c.contrastValue);
        }
    }
    // 101 is refused with FindException; brightness goes back to 50, the value later tests start
    // from.
    SetVideo(0, "video_brightness=101");
    EXPECT_THROW(SetDynamicVideoConfiguration(0), FindException) << "brightness above 100";
    SetVideo(0, "video_brightness=50");
}

TEST_F(AnalogInputs, OnlyGrayscaleOneSelectsTheGreyOutput) {
    // Register 0x06 of decoder 0x5D takes 0x50 only for grayscale 1; both 0 and 2 give 0x70, and 3
    // is refused below.
    for (const auto& [grayscale, value] : std::vector<std::pair<int, std::uint8_t>>{{0, 0x70}, {1, 0x50}, {2, 0x70}}) {
        SetVideo(1, "video_grayscale=" + std::to_string(grayscale));
        SetStaticVideoConfiguration(1);
        EXPECT_EQ(Register(0x5D, 0x06), value) << "video_grayscale " << grayscale;
    }
    SetVideo(1, "video_grayscale=3");
    EXPECT_THROW(SetStaticVideoConfiguration(1), FindException);
    SetVideo(1, "video_grayscale=0");
}

TEST_F(AnalogInputs, GainTableSetsTheMixer) {
    struct Case {
        double gain;
        std::string input;  // the mixer input switched on
        std::string level;
        std::string preAmplifier;
    };
    // For example gain 6 selects IN2_L at 12.0 dB with the pre-amplifier off, while 6.4 selects
    // IN1_L at 0.0 dB with it on; 53.5 is the highest accepted gain, as 53.6 is refused below.
    const std::vector<Case> cases = {
        {6, "IN2_L", "12.0", "off"},   {6.4, "IN1_L", "0.0", "on"}, {53.5, "IN1_L", "47.5", "on"},
        {-6, "IN2_L", "0.0", "off"},   {7.3, "IN1_L", "1.0", "on"}, {0.24, "IN2_L", "6.0", "off"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.gain);
        SetAudio(1, "audio_gain=" + std::to_string(c.gain));
        // Discards the calls made so far, including the previous case's, so only this
        // configuration's calls are compared.
        TakeCalls();
        SetDynamicAudioConfiguration(1);
        // The input that must be switched off, which the expected list puts before switching the
        // chosen one on.
        const std::string other = c.input == "IN1_L" ? "IN2_L" : "IN1_L";
        const std::vector<std::string> expected = {
            "amixer -q sset -c 1 Mic PGA,0 on",
            "amixer -q sset -c 1 ADCFGA Left Mute,0 off",
            "amixer -q sset -c 1 Left Input Mixer " + other + ",0 off",
            "amixer -q sset -c 1 Left Input Mixer " + c.input + ",0 on",
            "amixer -q sset -c 1 PGA Level,0 " + c.level + "dB,0dB",
            "amixer -q sset -c 1 Mic Pre-Amp,0 " + c.preAmplifier,
        };
        EXPECT_EQ(TakeCalls(), expected);
    }
    SetAudio(1, "audio_gain=53.6");
    EXPECT_THROW(SetDynamicAudioConfiguration(1), FindException);
    SetAudio(1, "audio_gain=0");
}

TEST_F(AnalogInputs, AFailingMixerCommandStopsTheSequence) {
    std::filesystem::create_directories(RootPath("/var/lib/standin/fail"));
    // A fail file for amixer makes its call fail, which surfaces as EXEC_COMMAND with the command
    // line in the message; only the first of the six calls is recorded.
    std::ofstream(RootPath("/var/lib/standin/fail/amixer")) << "3\n";
    const auto [code, message] = ErrorOf([] { SetDynamicAudioConfiguration(0); });
    EXPECT_EQ(code, EXEC_COMMAND);
    EXPECT_NE(message.find("amixer -q sset -c 0 'Mic PGA',0 on"), std::string::npos) << message;
    EXPECT_EQ(TakeCalls().size(), 1u);
}

TEST_F(AnalogInputs, VoltagesSetTheSuppliesAndTheSourcesSwitches) {
    // Board revision 3 (the laid-out board): the 5/12 V supply is a GPIO line.
    SetAudio(0, "audio_voltage=60");
    SetAudio(1, "audio_voltage=12");
    SetStaticAudioConfiguration(0);
    EXPECT_EQ(GpioFile(110, "value"), "1") << "60 V supply";
    EXPECT_EQ(GpioFile(67, "value"), "1") << "5/12 V supply";
    EXPECT_EQ(GpioFile(105, "direction"), "in");
    EXPECT_EQ(GpioFile(108, "direction"), "low");
    SetStaticAudioConfiguration(1);
    EXPECT_EQ(GpioFile(109, "direction"), "low");
    EXPECT_EQ(GpioFile(25, "direction"), "low");
    EXPECT_EQ(GpioFile(24, "direction"), "in");

    struct Case {
        int voltage;
        std::string p, q, r;  // directions of source 0's lines 116, 105, 108
    };
    const std::vector<Case> cases = {{5, "high", "low", "in"}, {12, "low", "low", "in"}, {0, "low", "in", "in"},
                                     {60, "low", "in", "low"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.voltage);
        SetAudio(0, "audio_voltage=" + std::to_string(c.voltage));
        SetStaticAudioConfiguration(0);
        EXPECT_EQ(GpioFile(116, "direction"), c.p);
        EXPECT_EQ(GpioFile(105, "direction"), c.q);
        EXPECT_EQ(GpioFile(108, "direction"), c.r);
    }

    // With both sources at 0 V neither shared supply is needed and both go back to 0.
    SetAudio(0, "audio_voltage=0");
    SetAudio(1, "audio_voltage=0");
    SetStaticAudioConfiguration(0);
    EXPECT_EQ(GpioFile(110, "value"), "0");
    EXPECT_EQ(GpioFile(67, "value"), "0");
}

TEST_F(AnalogInputs, AnUnknownVoltageIsRefusedAfterTheSharedSupplies) {
    SetAudio(0, "audio_voltage=5");
    SetStaticAudioConfiguration(0);
    ASSERT_EQ(GpioFile(105, "direction"), "low");
    SetAudio(0, "audio_voltage=24");
    SetAudio(1, "audio_voltage=60");
    const auto [code, message] = ErrorOf([] { SetStaticAudioConfiguration(0); });
    EXPECT_EQ(code, ARGUMENT);
    EXPECT_EQ(message, "audio_voltage");
    EXPECT_EQ(GpioFile(110, "value"), "1") << "the shared supplies were set first";
    EXPECT_EQ(GpioFile(105, "direction"), "in") << "then the source's Q and R lines";
    EXPECT_EQ(GpioFile(108, "direction"), "in");
    SetAudio(0, "audio_voltage=0");
    SetAudio(1, "audio_voltage=0");
}

// Boards up to revision 2 switch the 5/12 V supply through the controller on
// /dev/i2c-0, whose address a kernel driver holds. Exits 0 when the
// controller saw the on and then the off sequence.
void RunEarlyBoard() {
    // Writes revision 2 into the board environment file before anything in this process reads the
    // revision.
    std::ofstream(RootPath("/var/lib/standin/fw_env")) << "serialnr=\nrevision=2\nindication_mask=0\n";
    auto early = std::make_shared<ScriptedI2cBackend>();
    early->AddDevice(kI2cBus0Path, 0x48);
    early->ClaimByDriver(kI2cBus0Path, 0x48);
    ScopedI2cBackend scoped(early);
    // Builds the writes expected on bus 0 at 0x48 from byte groups.
    const auto written = [](std::vector<Bytes> writes) {
        std::vector<Transfer> transfers;
        for (Bytes& bytes : writes) transfers.push_back({kI2cBus0Path, 0x48, true, std::move(bytes)});
        return transfers;
    };
    Sql(kConfigDatabasePath, "UPDATE audio_source_list SET audio_voltage=12 WHERE audio_source_id=0;");
    SetStaticAudioConfiguration(0);
    // The transfer list must match exactly: the 12 V request gives three writes, the 0 V request
    // two.
    const bool switchedOn = early->Transfers() == written({{0x19, 0x00}, {0x18, 0xB0}, {0x19, 0x63}});
    early->ClearTransfers();
    Sql(kConfigDatabasePath, "UPDATE audio_source_list SET audio_voltage=0 WHERE audio_source_id=0;");
    SetStaticAudioConfiguration(0);
    const bool switchedOff = early->Transfers() == written({{0x18, 0x00}, {0x19, 0x00}});
    // The outcome leaves through the exit code that EXPECT_EXIT checks, since this runs in a child
    // process that never returns to the test.
    std::exit(switchedOn && switchedOff ? 0 : 1);
}

// The revision is read once per process: the early board runs in a freshly
// started process of its own.
TEST_F(AnalogInputs, EarlyBoardsSwitchTheLowSupplyThroughTheController) {
    // The threadsafe style runs the death test in a freshly started copy of the test binary, so
    // the revision is read again there.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(RunEarlyBoard(), ::testing::ExitedWithCode(0), "");
    // Writes revision 3 back so that later tests see the laid-out board again.
    std::ofstream(RootPath("/var/lib/standin/fw_env")) << "serialnr=\nrevision=3\nindication_mask=0\n";
}

TEST_F(AnalogInputs, ResetPulseIsLowThenHigh) {
    // The watcher looks until the pulse is over, and on a real-time policy:
    // busy loops on the machine cannot keep it from looking during the
    // 100 ms the line is low.
    std::atomic<bool> pulsing{true};
    std::atomic<bool> sawLow{false};
    std::thread watcher([&] {
        sched_param priority{};
        priority.sched_priority = 50;
        // If the policy cannot be set the call fails and the watcher keeps polling on its normal
        // policy.
        pthread_setschedparam(pthread_self(), SCHED_FIFO, &priority);
        // Polls every 5 ms until it sees the line low or the pulse is reported over.
        while (pulsing && !sawLow) {
            if (GpioFile(114, "value") == "0") sawLow = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    const auto start = std::chrono::steady_clock::now();
    PulseGpio(114);
    const auto took = std::chrono::steady_clock::now() - start;
    // Cleared only after PulseGpio returned, so the watcher also stops when it never saw the low
    // phase.
    pulsing = false;
    watcher.join();
    EXPECT_TRUE(sawLow);
    EXPECT_EQ(GpioFile(114, "value"), "1");
    // The whole pulse must take at least 200 ms, and the line must end high.
    EXPECT_GE(took, std::chrono::milliseconds(200));
    EXPECT_THROW(PulseGpio(999), std::logic_error) << "a line the board does not export";
}

}  // namespace
}  // namespace vorn
