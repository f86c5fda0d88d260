// The source commands against the real media daemon on a simulated board:
// each change is taken by mediad and answered OK, and mediad keeps running.

#include <gtest/gtest.h>

#include "control/tests/mediad_board.h"

namespace helmd_test {
namespace {

using namespace std::chrono_literals;

// Runs the real media daemon on the simulated board, set up once for all tests of the suite.
class SourcesWithMediad : public MediadBoard {
protected:
    static void SetUpTestSuite() {
        // The SQL given to StartBoard enables every record channel and gives each video source
        // h264 at 25 fps with format 0, and each audio source format 11. Mediad therefore has
        // enabled sources to reconfigure.
        StartBoard(BoardMedia::kNone,
                   "UPDATE record_channel_list SET record_channel_enable=1; "
                   "UPDATE video_source_list SET video_enable=1, video_codec='h264', video_framerate=25, "
                   "video_format_id=0; "
                   "UPDATE audio_source_list SET audio_enable=1, audio_format_id=11;");
    }
};

TEST_F(SourcesWithMediad, StaticChangesAreAppliedAndAnsweredOk) {
    for (long long source : {0LL, 1LL}) {
        const Variant audio = Run({{kAct, "set_static_audio_configuration"},
                                   {kAudioSourceId, source},
                                   {kAudioFormatId, 11},
                                   {kAudioEnable, 1},
                                   {kAudioVoltage, 12}});
        // The whole reply must be the return code alone, with no other field.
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
        // The same holds for the video setter on each source, with its own code 0x10000 + 33.
        EXPECT_EQ(video, Variant(MapVariant{{kReturnCode, 0x10000 + 33}})) << source;
    }
    // Checked once after both sources, so a mediad that went down during any of the four changes
    // fails the test.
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
    // After both dynamic changes mediad must still answer. Channel 0's video and audio detector
    // states must then both read 1, following the detectors switched on here.
    EXPECT_TRUE(MediadReady(30s));
    EXPECT_EQ(Sql(kConfigDatabasePath, "SELECT record_video_activity_detector_state, "
                                       "record_audio_activity_detector_state FROM record_channel_list "
                                       "WHERE record_channel_id=0;"),
              "1|1");
}

}  // namespace
}  // namespace helmd_test
