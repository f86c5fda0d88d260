// The source commands against the real media daemon on a simulated board:
// each change is taken by mediad and answered OK, and mediad keeps running.

#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>

#include "control/tests/helmd_fixture.h"

namespace helmd_test {
namespace {

using namespace std::chrono_literals;

class SourcesWithMediad : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        LayOutBoard();
        Sql(kConfigDatabasePath,
            "UPDATE record_channel_list SET record_channel_enable=1; "
            "UPDATE video_source_list SET video_enable=1, video_codec='h264', video_framerate=25, video_format_id=0; "
            "UPDATE audio_source_list SET audio_enable=1, audio_format_id=11;");
        log_ = new LogSocket();
        client_ = new BusClient();
        helmd_ = new HelmdProcess();
        ASSERT_TRUE(helmd_->WaitReady(*client_)) << "helmd did not start";
        // mediad reaches the board's I2C devices through the preloaded stand-in.
        setenv("LD_PRELOAD", VORN_I2C_STANDIN, 1);
        const char* asan = std::getenv("ASAN_OPTIONS");
        setenv("ASAN_OPTIONS", (std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0").c_str(), 1);
        mediad_ = new Child(std::vector<std::string>{std::string(VORN_BINARY_DIR) + "/bin/mediad"});
        unsetenv("LD_PRELOAD");
        ASSERT_TRUE(MediadReady(180s)) << "mediad did not start";
        session_ = Md5Hex("session of admin");
        Sql(kUsersDatabasePath, "UPDATE users SET session='" + session_ + "' WHERE user_login='admin';");
    }
    static void TearDownTestSuite() {
        for (Child* child : {mediad_, helmd_ != nullptr ? &helmd_->Process() : nullptr}) {
            if (child == nullptr) continue;
            child->Signal(SIGTERM);
            const Outcome outcome = child->Finish();
            EXPECT_EQ(outcome.err.find("Sanitizer"), std::string::npos) << outcome.err;
        }
        delete mediad_;
        delete helmd_;
        delete client_;
        delete log_;
        mediad_ = nullptr;
        helmd_ = nullptr;
        client_ = nullptr;
        log_ = nullptr;
    }
    static bool MediadReady(std::chrono::seconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline && mediad_->Running()) {
            if (ReturnCode(client_->Call(kMediadBusName, kInitializationMember, MapVariant{}, 1000)) == OK) return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }
    static Variant Run(MapVariant request) {
        request[kSession] = session_;
        return client_->Command(request);
    }

    static inline LogSocket* log_ = nullptr;
    static inline BusClient* client_ = nullptr;
    static inline HelmdProcess* helmd_ = nullptr;
    static inline Child* mediad_ = nullptr;
    static inline std::string session_;
};

TEST_F(SourcesWithMediad, StaticChangesAreAppliedAndAnsweredOk) {
    for (long long source : {0LL, 1LL}) {
        const Variant audio = Run({{kAct, "set_static_audio_configuration"},
                                   {kAudioSourceId, source},
                                   {kAudioFormatId, 11},
                                   {kAudioEnable, 1},
                                   {kAudioVoltage, 12}});
        EXPECT_EQ(audio, Variant(MapVariant{{kReturnCode, 0x10000 + 34}})) << source;
        const Variant video = Run({{kAct, "set_static_video_configuration"},
                                   {kVideoFormatId, 0},
                                   {kVideoCodec, "h264"},
                                   {kVideoGrayscale, 0},
                                   {kVideoDeinterlace, 0},
                                   {kVideoBitrate, 2000000},
                                   {kVideoSourceId, source},
                                   {kVideoEnable, 1},
                                   {kVideoTextOverlay, "Камера 1"},
                                   {kVideoFramerate, 25}});
        EXPECT_EQ(video, Variant(MapVariant{{kReturnCode, 0x10000 + 33}})) << source;
    }
    EXPECT_TRUE(MediadReady(30s));
}

TEST_F(SourcesWithMediad, DynamicChangesReachTheRunningDaemon) {
    const Variant video = Run({{kAct, "set_dynamic_video_configuration"},
                               {kVideoSourceId, 0},
                               {kVideoDescription, "Вход"},
                               {kVideoBrightness, 60},
                               {kVideoContrast, 40},
                               {kVideoActivityDetectorThreshold, 20.0},
                               {kVideoActivityDetectorX, 0},
                               {kVideoActivityDetectorY, 0},
                               {kVideoActivityDetectorWidth, 50},
                               {kVideoActivityDetectorHeight, 50},
                               {kVideoActivityDetectorTime, 60},
                               {kVideoActivityDetectorEnable, 1}});
    EXPECT_EQ(ReturnCode(video), 0x10000 + 35);
    const Variant audio = Run({{kAct, "set_dynamic_audio_configuration"},
                               {kAudioSourceId, 0},
                               {kAudioDescription, "Mic"},
                               {kAudioGain, 6.0},
                               {kAudioActivityDetectorThreshold, -30.0},
                               {kAudioActivityDetectorTime, 60},
                               {kAudioActivityDetectorEnable, 1}});
    EXPECT_EQ(ReturnCode(audio), 0x10000 + 36);
    EXPECT_TRUE(MediadReady(30s));
    EXPECT_EQ(Sql(kConfigDatabasePath, "SELECT record_video_activity_detector_state, "
                                       "record_audio_activity_detector_state FROM record_channel_list "
                                       "WHERE record_channel_id=0;"),
              "1|1");
}

}  // namespace
}  // namespace helmd_test
