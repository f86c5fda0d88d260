// The video source commands: lists, the edge tables of both setters, what
// each change asks of the media daemon or the supervisor, and the motion
// detector state of the channel that uses the source.

#include <gtest/gtest.h>

#include "control/tests/sources/source_suite.h"

namespace helmd_test {
namespace {

// The letter takes two bytes in UTF-8, so this text is 120 bytes long; the static setter stores it
// as an overlay, while one more letter is refused, so the overlay limit is counted in letters, not
// bytes.
const std::string kCyrillic60 = Repeat("ж", 60);

// Builds valid requests for both setters and reads back the stored source rows; each test changes
// one key at a time from these requests.
class VideoSources : public SourceSuite {
protected:
    // Every field here is in range: the framerate of 25 is format 0's maximum as the format list
    // reports it, so 26 is the first refused value.
    static MapVariant Static(long long source = 0) {
        return {{kAct, "set_static_video_configuration"},
                {kVideoFormatId, 0},
                {kVideoCodec, "h264"},
                {kVideoGrayscale, 0},
                {kVideoDeinterlace, 0},
                {kVideoBitrate, 3000000},
                {kVideoSourceId, source},
                {kVideoEnable, 1},
                {kVideoTextOverlay, ""},
                {kVideoFramerate, 25}};
    }
    // The threshold is a floating value on purpose, since a float brightness is refused but a
    // float threshold is not; a detector time of 60 is the lowest accepted, 59 being refused.
    static MapVariant Dynamic(long long source, long long enable) {
        return {{kAct, "set_dynamic_video_configuration"},
                {kVideoSourceId, source},
                {kVideoDescription, ""},
                {kVideoBrightness, 50},
                {kVideoContrast, 50},
                {kVideoActivityDetectorThreshold, 10.5},
                {kVideoActivityDetectorX, 0},
                {kVideoActivityDetectorY, 0},
                {kVideoActivityDetectorWidth, 100},
                {kVideoActivityDetectorHeight, 100},
                {kVideoActivityDetectorTime, 60},
                {kVideoActivityDetectorEnable, enable}};
    }
    // Reads one column of the source row `id` as SQLite prints it, so numbers come back as their
    // decimal text.
    static std::string Source(const std::string& column, long long id = 0) {
        return Column(kVideoSourceList, column, kVideoSourceId, id);
    }
    // The text BroadcastWatch records for the update of one source, e.g. the member, a blank, then
    // {video_source_id: 1} in log form.
    static std::string VideoUpdate(long long source) { return Broadcast(kUpdateVideoChannelMember, kVideoSourceId, source); }
};

TEST_F(VideoSources, ListsForEveryUser) {
    // The lists need no administrator, so the same answers are checked for both sessions.
    for (const std::string& session : {admin_, viewer_}) {
        const Variant codecs = Run({{kAct, "get_video_codec_list"}}, session);
        // A success answers 0x10000 plus a number that differs for each command (8, 9 and 10 for
        // these three lists).
        EXPECT_EQ(ReturnCode(codecs), 0x10000 + 8);
        EXPECT_EQ(GetFieldOr(kVideoCodecList, codecs, Variant()),
                  Variant(VectorVariant{MapVariant{{kVideoCodec, "h264"}}, MapVariant{{kVideoCodec, "h264-intra"}},
                                        MapVariant{{kVideoCodec, "mjpeg"}}}));
        const Variant formats = Run({{kAct, "get_video_format_list"}}, session);
        EXPECT_EQ(ReturnCode(formats), 0x10000 + 9);
        EXPECT_EQ(GetFieldOr(kVideoFormatList, formats, Variant()),
                  Variant(VectorVariant{MapVariant{{kVideoFormatId, 0},
                                                   {kVideoFormatName, "PAL"},
                                                   {kVideoWidth, 720},
                                                   {kVideoHeight, 576},
                                                   {kVideoMaxFramerate, 25}}}));
        const Variant sources = Run({{kAct, "get_video_source_list"}}, session);
        EXPECT_EQ(ReturnCode(sources), 0x10000 + 10);
        const Variant rows = GetFieldOr(kVideoSourceList, sources, Variant());
        ASSERT_TRUE(rows.is<VectorVariant>());
        // The board has exactly two sources, and the second one's codec is h264.
        ASSERT_EQ(rows.get<VectorVariant>().size(), 2u);
        EXPECT_EQ(GetFieldOr(kVideoCodec, rows.get<VectorVariant>()[1], Variant()), Variant("h264"));
    }
}

TEST_F(VideoSources, SettersAreForAdministratorsOnly) {
    for (const MapVariant& request : {Static(), Dynamic(0, 0)}) {
        const std::string before = Sql(kConfigDatabasePath, "SELECT * FROM video_source_list;");
        // The viewer is refused with LOGIN and the table must be byte-for-byte what it was before.
        EXPECT_EQ(ReturnCode(Run(request, viewer_)), LOGIN);
        EXPECT_EQ(Sql(kConfigDatabasePath, "SELECT * FROM video_source_list;"), before);
    }
    EXPECT_EQ(StandinCalls(), "");
}

TEST_F(VideoSources, StaticEdgeTable) {
    // Range and type errors answer UNKNOWN with a message beginning with the key and a blank;
    // catalog and text errors answer ARGUMENT with the bare key. The codec is matched
    // case-sensitively, only format 0 exists, and an in-range bitrate given as a floating value is
    // still refused.
    const std::vector<EdgeCase> cases = {
        {"framerate above the format's", kVideoFramerate, Variant(26), UNKNOWN, kVideoFramerate},
        {"second format", kVideoFormatId, Variant(1), UNKNOWN, kVideoFormatId},
        {"codec in other case", kVideoCodec, Variant("H264"), ARGUMENT, kVideoCodec},
        {"grayscale 3", kVideoGrayscale, Variant(3), UNKNOWN, kVideoGrayscale},
        {"deinterlace 2", kVideoDeinterlace, Variant(2), UNKNOWN, kVideoDeinterlace},
        {"bitrate below", kVideoBitrate, Variant(999999), UNKNOWN, kVideoBitrate},
        {"bitrate as a floating value", kVideoBitrate, Variant(2000000.0), UNKNOWN, kVideoBitrate},
        {"third source", kVideoSourceId, Variant(2), UNKNOWN, kVideoSourceId},
        {"no enable", kVideoEnable, std::nullopt, UNKNOWN, kVideoEnable},
        {"overlay with a hyphen", kVideoTextOverlay, Variant("a-b"), ARGUMENT, kVideoTextOverlay},
        {"overlay with a comma", kVideoTextOverlay, Variant("a,b"), ARGUMENT, kVideoTextOverlay},
        {"61 letters", kVideoTextOverlay, Variant(kCyrillic60 + "ж"), ARGUMENT, kVideoTextOverlay},
        {"stray continuation bytes", kVideoTextOverlay, Variant(std::string(300, '\xB0')), ARGUMENT, kVideoTextOverlay},
        {"overlay as a number", kVideoTextOverlay, Variant(5), UNKNOWN, kVideoTextOverlay},
    };
    ExpectRefusals(Static(), cases, kVideoSourceList);

    // A codec out of the catalog is found only once every range has passed.
    MapVariant both = Static();
    both[kVideoCodec] = "H264";
    both[kVideoFramerate] = 30;
    const Variant reply = Run(both);
    EXPECT_EQ(ReturnCode(reply), UNKNOWN);
    // Framerate 30 exceeds format 0's 25 and "H264" is not in the catalog; the answer is the
    // framerate's range error, not the codec's ARGUMENT.
    EXPECT_EQ(Message(reply).rfind(kVideoFramerate + " ", 0), 0u) << Message(reply);
}

TEST_F(VideoSources, StaticChangeResetsTheSourceOrRestartsTheMediaDaemon) {
    // Pins the row to the codec and format the cases start from, so the bitrate and overlay cases
    // change no codec and the "codec" case is a real change.
    Sql(kConfigDatabasePath, "UPDATE video_source_list SET video_codec='h264', video_format_id=0;");
    const struct {
        const char* label;
        MapVariant change;
        std::string call;
    } cases[] = {
        {"bitrate only", {{kVideoBitrate, 1000000}, {kVideoFramerate, 0}},
         kResetVideoMember + " " + VariantToText(MapVariant{{kVideoSourceId, 0}})},
        {"overlay of 60 letters", {{kVideoTextOverlay, kCyrillic60}},
         kResetVideoMember + " " + VariantToText(MapVariant{{kVideoSourceId, 0}})},
        {"codec", {{kVideoCodec, "mjpeg"}}, kRestartModuleMember + " " + VariantToText(MapVariant{{kModuleName, "mediad"}})},
        {"codec back", {{kVideoCodec, "h264"}}, kRestartModuleMember + " " + VariantToText(MapVariant{{kModuleName, "mediad"}})},
    };
    for (const auto& c : cases) {
        ClearStandinCalls();
        MapVariant request = Static();
        for (const auto& [key, value] : c.change) request[key] = value;
        EXPECT_EQ(ReturnCode(Run(request)), 0x10000 + 33) << c.label;
        EXPECT_EQ(StandinCalls(), c.call + "\n") << c.label;
        for (const auto& [key, value] : c.change) {
            // Strings are compared as stored, numbers through their log-form text against SQLite's
            // printout.
            EXPECT_EQ(Source(key), value.is<std::string>() ? value.get<std::string>() : VariantToText(value)) << c.label;
        }
    }
}

// The settings are stored before the media daemon is asked; when it fails,
// the client hears of it instead of a success.
TEST_F(VideoSources, FailedResetIsTheCommandsFailure) {
    AnswerWith(kResetVideoMember, UNKNOWN, "no_such_source");
    MapVariant request = Static(1);
    request[kVideoBitrate] = 2500000;
    const Variant reply = Run(request);
    EXPECT_EQ(ReturnCode(reply), UNKNOWN);
    EXPECT_EQ(Message(reply), "no_such_source");
    // The new bitrate is already stored even though the command failed.
    EXPECT_EQ(Source(kVideoBitrate, 1), "2500000");
}

// No media daemon on the bus at all: the call fails at once, and so does
// the command, with the bus's own code.
TEST_F(VideoSources, MissingMediaDaemonIsTheCommandsFailure) {
    delete mediad_;
    mediad_ = nullptr;
    MapVariant request = Static(0);
    request[kVideoBitrate] = 1500000;
    const Variant reply = Run(request);
    EXPECT_EQ(ReturnCode(reply), DBUS_GET_METHOD);
    EXPECT_NE(Message(reply).find(kMediadBusName), std::string::npos) << Message(reply);
    EXPECT_EQ(Source(kVideoBitrate), "1500000");
    mediad_ = new StandinDaemon(kMediadBusName);
    ASSERT_TRUE(mediad_->Ready());
}

TEST_F(VideoSources, DynamicEdgeTable) {
    // The valid request has the detector enabled. A hyphen or a description of 201 characters is
    // refused as a text error.
    const std::vector<EdgeCase> cases = {
        {"brightness as a floating value", kVideoBrightness, Variant(50.0), UNKNOWN, kVideoBrightness},
        {"contrast above", kVideoContrast, Variant(101), UNKNOWN, kVideoContrast},
        {"threshold above", kVideoActivityDetectorThreshold, Variant(100.5), UNKNOWN, kVideoActivityDetectorThreshold},
        {"x negative", kVideoActivityDetectorX, Variant(-1), UNKNOWN, kVideoActivityDetectorX},
        {"time 59", kVideoActivityDetectorTime, Variant(59), UNKNOWN, kVideoActivityDetectorTime},
        {"enable 2", kVideoActivityDetectorEnable, Variant(2), UNKNOWN, kVideoActivityDetectorEnable},
        {"description with a hyphen", kVideoDescription, Variant("a-b"), ARGUMENT, kVideoDescription},
        {"201 characters", kVideoDescription, Variant(std::string(201, 'a')), ARGUMENT, kVideoDescription},
        {"foreign letter", kVideoDescription, Variant("\xD0\x80"), ARGUMENT, kVideoDescription},
    };
    ExpectRefusals(Dynamic(0, 1), cases, kVideoSourceList);
}

TEST_F(VideoSources, DynamicValuesAreStoredAndBroadcast) {
    MapVariant request = Dynamic(1, 0);
    // A comma, parentheses, a question mark and Cyrillic letters are all accepted, unlike the
    // hyphen of the edge table.
    request[kVideoDescription] = "Вход, север (2)?";
    request[kVideoActivityDetectorThreshold] = 50;  // an integer is taken as a number
    request[kVideoActivityDetectorTime] = 60;
    EXPECT_EQ(ReturnCode(Run(request)), 0x10000 + 35);
    // The update of source 1 must be the only signal, with nothing before it.
    EXPECT_EQ(watch_.Until(VideoUpdate(1)), std::vector<std::string>{VideoUpdate(1)});
    EXPECT_EQ(Source(kVideoDescription, 1), "Вход, север (2)?");
    // The integer 50 is stored as a real, shown by typeof and by the printed 50.0.
    EXPECT_EQ(Sql(kConfigDatabasePath, "SELECT typeof(video_activity_detector_threshold), "
                                       "video_activity_detector_threshold FROM video_source_list WHERE video_source_id=1;"),
              "real|50.0");
    // A dynamic change asks neither daemon anything.
    EXPECT_EQ(StandinCalls(), "");
}

// The channel's motion state follows the detector switch; switching it off
// while it drives a recording stops that recording, unless another trigger
// still holds the channel.
TEST_F(VideoSources, DetectorSwitchTable) {
    // The update of channel 0 is what announces that its recording stopped.
    const std::string stop = Broadcast(kUpdateChannelMember, kRecordChannelId, 0);
    const struct {
        // timer is the channel's timer state, before its video detector state, enable the switch
        // sent, and after the state expected. Switching on keeps the state; switching off sets 0.
        // Only {1, 2, 0} stops: a state of 2 with timer 1 loses its last trigger, whereas timer 2
        // still holds the channel.
        long long timer, before, enable, after;
        bool stops;
    } cases[] = {
        {1, 0, 1, 1, false}, {1, 1, 1, 1, false}, {1, 2, 1, 2, false}, {1, 0, 0, 0, false},
        {1, 1, 0, 0, false}, {1, 2, 0, 0, true},  {2, 2, 0, 0, false},
    };
    for (const auto& c : cases) {
        // The audio detector state is 1 in every case.
        SetStates(0, c.timer, 1, c.before);
        const std::string label = "timer " + std::to_string(c.timer) + " state " + std::to_string(c.before) +
                                  " enable " + std::to_string(c.enable);
        EXPECT_EQ(ReturnCode(Run(Dynamic(0, c.enable))), 0x10000 + 35) << label;
        std::vector<std::string> expected;
        // The stop must come before the source's update, as BroadcastWatch keeps the order of
        // arrival.
        if (c.stops) expected.push_back(stop);
        expected.push_back(VideoUpdate(0));
        EXPECT_EQ(watch_.Until(VideoUpdate(0)), expected) << label;
        EXPECT_EQ(Column(kRecordChannelList, kRecordVideoActivityDetectorState, kRecordChannelId, 0),
                  std::to_string(c.after))
            << label;
    }
}

}  // namespace
}  // namespace helmd_test
