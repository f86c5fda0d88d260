// Record channel and live stream commands through helmd's "command", with a
// stand-in media daemon that records the calls and answers as told.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "control/tests/channels/commands_fixture.h"

namespace helmd_test {
namespace {


// Fixture shared by every test below: it puts both channels, their streams, the archive port, the
// video format and the storage slots into one known state before each test.
class Channels : public CommandsSuite {
protected:
    // The SQL runs before CommandsSuite::SetUp. StreamRatesPerVideoStandard calls SetUp again for
    // each case to restore these rows between cases.
    void SetUp() override {
        // Both channels with video and audio, no trigger, not recording;
        // streams stopped on ports of their own, the archive on another.
        Config("UPDATE record_channel_list SET video_source_id=record_channel_id, record_enable=0, record_timer_state=0, "
               "record_audio_activity_detector_state=0, record_video_activity_detector_state=0;");
        // Ports come out as 8500 for channel 0 and 8501 for channel 1. The bit rate 500000 and
        // frame rate 12 are the values that refused starts must leave in place, as in
        // "0|8500|500000|12".
        Config("UPDATE stream_list SET stream_enable=0, stream_port=8500+record_channel_id, stream_bitrate=500000, "
               "stream_framerate=12, stream_type='RTSP';");
        // StreamPortUse expects 8700 to be refused as the archive stream's port.
        Config("UPDATE archive_stream SET archive_stream_port=8700;");
        // The cases named PAL in StreamRatesPerVideoStandard rely on format 0: 25 frames a second
        // is accepted there and 26 is refused.
        Config("UPDATE video_source_list SET video_format_id=0;");
        // Every slot starts at state 2. In RecordStateFromTriggersAndSlots, state 3 on a slot is
        // what the cases call "a slot records".
        Config("UPDATE storage_list SET storage_state=2;");
        CommandsSuite::SetUp();
    }

    // The defaults of 400000 and 25 lie inside the accepted ranges. A successful start in
    // StreamPortUse therefore writes "1|<port>|400000|25".
    static MapVariant StartStream(long long channel, long long port, long long bitrate = 400000,
                                  long long framerate = 25) {
        return {{kAct, "start_stream"}, {kRecordChannelId, channel},   {kStreamType, "RTSP"},
                {kStreamPort, port},    {kStreamBitrate, bitrate},     {kStreamFramerate, framerate}};
    }
    // Config returns the columns joined by '|'. After SetUp, channel 0 gives "0|8500|500000|12". A
    // channel without a row gives "", which the row-less case in StreamRatesPerVideoStandard
    // expects.
    static std::string StreamRow(long long channel) {
        return Config("SELECT stream_enable, stream_port, stream_bitrate, stream_framerate FROM stream_list "
                      "WHERE record_channel_id=" + std::to_string(channel) + ";");
    }
    // A successful start needs the stream_url field in the answer.
    // FailedStreamStartFailsTheCommand shows that an OK answer without it fails the command.
    static void StreamUrlIs(const std::string& url) {
        StandinAnswers(kStartStreamMember, "return_code=32768 stream_url=" + url);
    }
};

TEST_F(Channels, RightsOfTheChannelCommands) {
    const std::string recorder = SessionFor("recorder");
    const std::string clerk = SessionFor("clerk");
    const MapVariant start{{kAct, "start_record_channel"}, {kRecordChannelId, 0}};
    const MapVariant stop{{kAct, "stop_record_channel"}, {kRecordChannelId, 0}};
    const MapVariant enable{{kAct, "enable_record_channel"}, {kRecordChannelId, 0}};
    const MapVariant configure{{kAct, "set_record_channel_configuration"}, {kRecordChannelId, 0},
                               {kMaxDuration, 600}, {kRecordImportance, 1}};

    // Recording on demand needs the record right, the settings an administrator.
    EXPECT_EQ(ReturnCode(Run(start, clerk)), LOGIN);
    EXPECT_EQ(ReturnCode(Run(stop, clerk)), LOGIN);
    // Start comes before stop, so channel 0 ends with record_enable back at 0.
    EXPECT_EQ(ReturnCode(Run(start, recorder)), Success(27));
    EXPECT_EQ(ReturnCode(Run(stop, recorder)), Success(26));
    // Neither account may enable, disable or configure a channel: both get LOGIN. Both may list
    // channels and streams.
    for (const std::string& user : {recorder, clerk}) {
        EXPECT_EQ(ReturnCode(Run(enable, user)), LOGIN);
        EXPECT_EQ(ReturnCode(Run({{kAct, "disable_record_channel"}, {kRecordChannelId, 0}}, user)), LOGIN);
        EXPECT_EQ(ReturnCode(Run(configure, user)), LOGIN);
        // Reports and streams are open to every account.
        EXPECT_EQ(ReturnCode(Run({{kAct, "get_record_channel_list"}}, user)), Success(16));
        EXPECT_EQ(ReturnCode(Run({{kAct, "get_stream_list"}}, user)), Success(38));
    }
    // The refused enable and configure commands wrote nothing, so the channel keeps
    // record_channel_enable 0 and max_duration 300.
    EXPECT_EQ(Config("SELECT record_channel_enable, max_duration FROM record_channel_list WHERE record_channel_id=0;"),
              "0|300");
    // This holds even though start and stop succeeded.
    // RecordingOnDemandSetsTheFlagAndTellsTheMediaDaemon shows those two commands broadcast a
    // signal instead of making a call, and the list commands call nothing.
    EXPECT_EQ(StandinCalls(), "") << "a refused command calls nobody";
    // A session id that SessionFor never issued is refused like an account without the right.
    EXPECT_EQ(ReturnCode(Run(start, "0123456789abcdef0123456789abcdef")), LOGIN);
}

// The setting commands write the row and make the media daemon rebuild the
// channel; its refusal is the command's failure, the row stays written.
TEST_F(Channels, SettingCommandsResetTheChannel) {
    // The channel defaults to 0, so each configure case without one rewrites channel 0.
    const auto configure = [](long long duration, long long importance, long long channel = 0) {
        return MapVariant{{kAct, "set_record_channel_configuration"}, {kRecordChannelId, channel},
                          {kMaxDuration, duration}, {kRecordImportance, importance}};
    };
    // The table sets the accepted ranges: max_duration from 300 to 1800 and record_importance up
    // to 5. A channel id of -1 is refused, but id 7, which has no row, is still accepted. A
    // refused case is expected with UNKNOWN and a message prefix; an accepted one with its own
    // Success code.
    const struct {
        const char* name;
        MapVariant request;
        long long code;
        const char* message;  // the beginning of "return_message", or nullptr
    } cases[] = {
        {"enable", {{kAct, "enable_record_channel"}, {kRecordChannelId, 1}}, Success(31), nullptr},
        {"disable", {{kAct, "disable_record_channel"}, {kRecordChannelId, 1}}, Success(32), nullptr},
        {"enable a channel without a row", {{kAct, "enable_record_channel"}, {kRecordChannelId, 7}}, Success(31), nullptr},
        {"negative id", {{kAct, "enable_record_channel"}, {kRecordChannelId, -1}}, UNKNOWN, "record_channel_id "},
        {"shortest chunks", configure(300, 0), Success(37), nullptr},
        {"longest chunks", configure(1800, 5), Success(37), nullptr},
        {"chunks too short", configure(299, 0), UNKNOWN, "max_duration "},
        {"chunks too long", configure(1801, 0), UNKNOWN, "max_duration "},
        {"importance too high", configure(600, 6), UNKNOWN, "record_importance "},
    };
    // Calls are cleared for each case, so expectedCalls covers only that case's request.
    for (const auto& c : cases) {
        ClearStandinCalls();
        const Variant reply = Run(c.request);
        EXPECT_EQ(ReturnCode(reply), c.code) << c.name << " " << VariantToText(reply);
        if (c.message != nullptr) {
            // rfind with position 0 returns 0 only when the message begins with the expected
            // prefix, for example "max_duration ".
            EXPECT_EQ(Message(reply).rfind(c.message, 0), 0u) << c.name << " " << Message(reply);
        }
        // A refused case must call nothing. Any other case makes exactly one reset_channel call
        // naming its channel id, so the row-less case gives "reset_channel record_channel_id=7
        // \n".
        const std::string expectedCalls =
            c.code == UNKNOWN ? ""
                              : "reset_channel record_channel_id=" +
                                    std::to_string(GetFieldOr(kRecordChannelId, c.request, Variant(0LL)).get<long long>()) +
                                    " \n";
        EXPECT_EQ(StandinCalls(), expectedCalls) << c.name;
    }
    // Channel 0 shows 1800|5 from "longest chunks" because the later 299, 1801 and importance-6
    // requests wrote nothing. Channel 1 was enabled and then disabled, so it reads 0.
    EXPECT_EQ(Config("SELECT record_channel_enable, max_duration, record_importance FROM record_channel_list "
                     "ORDER BY record_channel_id;"),
              "0|1800|5\n0|300|0");

    // The media daemon refuses the rebuild: the client learns it.
    StandinAnswers(kResetChannelMember, "return_code=32784 return_message=pipeline_busy");
    // With a failing answer, the command fails and the media daemon's return_message is passed
    // through unchanged. The enable flag written before the call stays at 1.
    const Variant refused = Run({{kAct, "enable_record_channel"}, {kRecordChannelId, 1}});
    EXPECT_EQ(ReturnCode(refused), UNKNOWN) << VariantToText(refused);
    EXPECT_EQ(Message(refused), "pipeline_busy");
    EXPECT_EQ(Config("SELECT record_channel_enable FROM record_channel_list WHERE record_channel_id=1;"), "1");
    // One that answers without a message still fails, and says who failed.
    StandinAnswers(kResetChannelMember, "return_code=32784");
    // When the failing answer carries no message, the command's message names the service and the
    // member that failed.
    const Variant silent = Run(configure(900, 2, 1));
    EXPECT_EQ(ReturnCode(silent), UNKNOWN);
    EXPECT_EQ(Message(silent), "com.quorsel.mediad reset_channel");
    // Puts back the columns that the shown SetUp does not reset.
    Config("UPDATE record_channel_list SET record_channel_enable=0, max_duration=300, record_importance=0;");
}

TEST_F(Channels, RecordingOnDemandSetsTheFlagAndTellsTheMediaDaemon) {
    const std::string recorder = SessionFor("recorder");
    // start_record_channel sets record_enable to 1 and stop_record_channel sets it to 0. Each
    // sends one update-channel signal for the channel instead of calling the media daemon.
    EXPECT_EQ(ReturnCode(Run({{kAct, "start_record_channel"}, {kRecordChannelId, 1}}, recorder)), Success(27));
    EXPECT_EQ(Config("SELECT record_enable FROM record_channel_list WHERE record_channel_id=1;"), "1");
    EXPECT_EQ(ReturnCode(Run({{kAct, "stop_record_channel"}, {kRecordChannelId, 1}}, recorder)), Success(26));
    EXPECT_EQ(Config("SELECT record_enable FROM record_channel_list WHERE record_channel_id=1;"), "0");
    EXPECT_EQ(Broadcasts(), (std::vector<std::string>{ChannelSignal(kUpdateChannelMember, 1),
                                                      ChannelSignal(kUpdateChannelMember, 1)}));
    // A non-integer channel id fails with UNKNOWN. The empty Broadcasts() afterwards also shows
    // that Broadcasts returns only what was sent since its last call.
    EXPECT_EQ(ReturnCode(Run({{kAct, "start_record_channel"}, {kRecordChannelId, "one"}}, recorder)), UNKNOWN);
    EXPECT_TRUE(Broadcasts().empty());
    EXPECT_EQ(StandinCalls(), "");
}

// Which ports a stream may take: its own, a free one; never another stream's
// (running or not), the archive stream's or a port of the system's services.
TEST_F(Channels, StreamPortUse) {
    // The reply carries whatever URL was set here, whatever port the case requests.
    StreamUrlIs("rtsp://127.0.0.1:8500/channel_0");
    // Channel 1's stream is enabled on 8501, which makes it "another running stream".
    Config("UPDATE stream_list SET stream_enable=1 WHERE record_channel_id=1;");
    const struct {
        const char* name;
        long long channel;
        long long port;
        long long code;
        const char* message;
    } cases[] = {
        {"its own port", 0, 8500, Success(42), nullptr},
        {"a free port", 0, 8510, Success(42), nullptr},
        {"back to its own port", 0, 8500, Success(42), nullptr},
        {"the port of another running stream", 0, 8501, PORT_USE, "stream_port"},
        {"the archive stream's port", 0, 8700, PORT_USE, "stream_port"},
        {"the web gateway's FastCGI port", 0, 9000, PORT_USE, "stream_port"},
        {"the other channel on a port the first holds", 1, 8500, PORT_USE, "stream_port"},
        {"a privileged port", 0, 80, UNKNOWN, "stream_port "},
        {"the lowest port", 1, 1024, Success(42), nullptr},
        {"the highest port", 1, 65535, Success(42), nullptr},
        {"beyond the highest port", 0, 65536, UNKNOWN, "stream_port "},
    };
    // The cases depend on each other. "back to its own port" follows the move to 8510, and channel
    // 1's later cases start from ports that earlier cases left. ASSERT_EQ therefore stops the loop
    // at the first wrong code.
    for (const auto& c : cases) {
        const std::string before = StreamRow(c.channel);
        ClearStandinCalls();
        const Variant reply = Run(StartStream(c.channel, c.port));
        ASSERT_EQ(ReturnCode(reply), c.code) << c.name << " " << VariantToText(reply);
        if (c.message != nullptr) {
            EXPECT_EQ(Message(reply).rfind(c.message, 0), 0u) << c.name << " " << Message(reply);
            // The row is compared with its own snapshot taken before the request, because earlier
            // cases may already have moved the port.
            EXPECT_EQ(StreamRow(c.channel), before) << c.name << ": a refused start writes nothing";
            EXPECT_EQ(StandinCalls(), "") << c.name;
        } else {
            // The range cases fix the accepted ports at 1024 to 65535, so 80 and 65536 fail with
            // UNKNOWN, while 9000 fails as a port in use.
            EXPECT_EQ(StreamRow(c.channel), "1|" + std::to_string(c.port) + "|400000|25") << c.name;
            EXPECT_EQ(StandinCalls(), "start_stream record_channel_id=" + std::to_string(c.channel) + " \n") << c.name;
            EXPECT_EQ(GetFieldOr(kStreamUrl, reply, Variant("")).get<std::string>(), "rtsp://127.0.0.1:8500/channel_0");
        }
    }
    // A stopped stream keeps its port: nobody else takes it.
    Config("UPDATE stream_list SET stream_enable=0, stream_port=8600 WHERE record_channel_id=1;");
    EXPECT_EQ(ReturnCode(Run(StartStream(0, 8600))), PORT_USE);
}

// An error names the throwing function and its place as the project's
// sources do, "control/control_channels.cpp:<line>", not by the path of the
// machine that built it.
TEST_F(Channels, ErrorsNameTheirPlaceInTheProject) {
    // Port 80 fails on a range check, and that message must carry the place of the throw.
    const std::string message = Message(Run(StartStream(0, 80)));
    const std::string place = " at control/control_channels.cpp:";
    const size_t at = message.find(place);
    ASSERT_NE(at, std::string::npos) << message;
    // Everything after the place text must be a non-empty run of digits, for example "42", with
    // nothing after it.
    const std::string line = message.substr(at + place.size());
    EXPECT_FALSE(line.empty()) << message;
    EXPECT_EQ(line.find_first_not_of("0123456789"), std::string::npos) << message;
    // The message must not contain the VORN_SOURCE_DIR path.
    EXPECT_EQ(message.find(VORN_SOURCE_DIR), std::string::npos) << message;
}

// The frame rate runs from 1 to the maximum of the source's video standard;
// a channel without video keeps its stored bit rate and frame rate.
TEST_F(Channels, StreamRatesPerVideoStandard) {
    // A start request for channel 1 with no bit rate and no frame rate at all.
    MapVariant noRates = StartStream(1, 8501);
    noRates.erase(kStreamBitrate);
    noRates.erase(kStreamFramerate);
    // get_stream_type_list in Lists returns RTSP as its only type. Here an HTTP request is refused
    // with ARGUMENT.
    MapVariant otherType = StartStream(0, 8500);
    otherType[kStreamType] = "HTTP";
    const struct {
        const char* name;
        const char* setup;  // SQL run first, or nullptr
        MapVariant request;
        long long code;
        const char* message;
        const char* row;  // the stream row afterwards (channel of the request)
    } cases[] = {
        {"PAL at 25 frames", nullptr, StartStream(0, 8500, 400000, 25), Success(42), nullptr, "1|8500|400000|25"},
        {"PAL at 26 frames", nullptr, StartStream(0, 8500, 400000, 26), UNKNOWN, "stream_framerate ", "0|8500|500000|12"},
        {"no frames at all", nullptr, StartStream(0, 8500, 400000, 0), UNKNOWN, "stream_framerate ", "0|8500|500000|12"},
        {"one frame a second", nullptr, StartStream(0, 8500, 400000, 1), Success(42), nullptr, "1|8500|400000|1"},
        {"lowest bit rate", nullptr, StartStream(0, 8500, 100000, 5), Success(42), nullptr, "1|8500|100000|5"},
        {"bit rate too low", nullptr, StartStream(0, 8500, 99999, 5), UNKNOWN, "stream_bitrate ", "0|8500|500000|12"},
        {"bit rate too high", nullptr, StartStream(0, 8500, 1000001, 5), UNKNOWN, "stream_bitrate ", "0|8500|500000|12"},
        {"a format the catalog lacks", "UPDATE video_source_list SET video_format_id=5 WHERE video_source_id=0;",
         StartStream(0, 8500), ARGUMENT, "video_format_id", "0|8500|500000|12"},
        {"no video, no rates", "UPDATE record_channel_list SET video_source_id=-1 WHERE record_channel_id=1;", noRates,
         Success(42), nullptr, "1|8501|500000|12"},
        {"no video, rates ignored", "UPDATE record_channel_list SET video_source_id=-1 WHERE record_channel_id=1;",
         StartStream(1, 8501, 5, 99), Success(42), nullptr, "1|8501|500000|12"},
        {"another stream type", nullptr, otherType, ARGUMENT, "stream_type", "0|8500|500000|12"},
        {"a channel without a row", nullptr, StartStream(5, 8505), ARGUMENT, "record_channel_list", ""},
    };
    // SetUp runs before each case, so every refused case can expect the fixture's
    // "0|8500|500000|12". The URL answer is set after SetUp, each time.
    for (const auto& c : cases) {
        SetUp();
        StreamUrlIs("rtsp://127.0.0.1:8500/channel_0");
        if (c.setup != nullptr) Config(c.setup);
        // The row to check belongs to the request's channel, which defaults to 0. For noRates it
        // is 1.
        const long long channel = GetFieldOr(kRecordChannelId, c.request, Variant(0LL)).get<long long>();
        const Variant reply = Run(c.request);
        EXPECT_EQ(ReturnCode(reply), c.code) << c.name << " " << VariantToText(reply);
        if (c.message != nullptr) {
            EXPECT_EQ(Message(reply).rfind(c.message, 0), 0u) << c.name << " " << Message(reply);
        }
        // A channel with video_source_id -1 keeps 500000|12 even when asked for 5 and 99. Values
        // like these would fail the range checks on a channel with video. The row-less channel 5
        // yields "".
        EXPECT_EQ(StreamRow(channel), c.row) << c.name;
    }
}

// A stream the media daemon did not start is no success.
TEST_F(Channels, FailedStreamStartFailsTheCommand) {
    // A failing answer without a message: the command fails and names the member that failed.
    StandinAnswers(kStartStreamMember, "return_code=32784");
    Variant reply = Run(StartStream(0, 8500));
    EXPECT_EQ(ReturnCode(reply), UNKNOWN) << VariantToText(reply);
    EXPECT_EQ(Message(reply), "com.quorsel.mediad start_stream");

    // OK without a URL is no start either.
    StandinAnswers(kStartStreamMember, "return_code=32768");
    reply = Run(StartStream(0, 8500));
    EXPECT_EQ(ReturnCode(reply), UNKNOWN) << VariantToText(reply);
    EXPECT_EQ(Message(reply), "com.quorsel.mediad start_stream gave no URL");

    StreamUrlIs("rtsp://127.0.0.1:8500/channel_0");
    reply = Run(StartStream(0, 8500));
    EXPECT_EQ(ReturnCode(reply), Success(42));
    // The reply holds only return_code and the URL taken from the answer. VariantToText lists keys
    // in alphabetical order, as every expected text here shows.
    EXPECT_EQ(VariantToText(reply), "return_code=65578 stream_url=rtsp://127.0.0.1:8500/channel_0 ");
}

TEST_F(Channels, StopStream) {
    Config("UPDATE stream_list SET stream_enable=1;");
    // Channel 5 has no stream row, so the command is refused before any call.
    Variant reply = Run({{kAct, "stop_stream"}, {kRecordChannelId, 5}});
    EXPECT_EQ(ReturnCode(reply), ARGUMENT);
    EXPECT_EQ(Message(reply), "record_channel_id");
    EXPECT_EQ(StandinCalls(), "") << "no row, no call";

    // A clerk may stop a stream. Only stream_enable goes back to 0, and the port and rates stay.
    reply = Run({{kAct, "stop_stream"}, {kRecordChannelId, 1}}, SessionFor("clerk"));
    EXPECT_EQ(ReturnCode(reply), Success(41)) << VariantToText(reply);
    EXPECT_EQ(StreamRow(1), "0|8501|500000|12") << "the row keeps its settings";
    EXPECT_EQ(StandinCalls(), "stop_stream record_channel_id=1 \n");

    // The daemon's refusal fails the command and passes its message through. Row 0 still reads 0
    // for stream_enable after the refusal, even though it was set to 1 above.
    StandinAnswers(kStopStreamMember, "return_code=32784 return_message=no_branch");
    reply = Run({{kAct, "stop_stream"}, {kRecordChannelId, 0}});
    EXPECT_EQ(ReturnCode(reply), UNKNOWN);
    EXPECT_EQ(Message(reply), "no_branch");
    EXPECT_EQ(StreamRow(0), "0|8500|500000|12");
}

// Returns -1 when the key is absent, so the EXPECT_GE checks below fail on a missing field.
long long Field(const Variant& reply, const std::string& key) {
    return GetFieldOr(key, reply, Variant(-1LL)).get<long long>();
}

// "record_state": 0 when nothing asks for recording, 1 when something asks
// and a slot records, 2 when something asks and no slot records.
TEST_F(Channels, RecordStateFromTriggersAndSlots) {
    // The table shows that a stored record_enable of 1 is reported as 2. A trigger state of 2
    // counts as asking for recording, and 1 does not ("idle triggers"). A slot counts as recording
    // at state 3.
    const struct {
        const char* name;
        const char* channelRow;  // the SET part for channel 0
        const char* slotStates;  // storage_state of slots 0, 1, 2
        long long recordEnable;  // as reported
        long long recordState;
    } cases[] = {
        {"nothing asks, a slot records", "record_enable=0", "3,2,2", 0, 0},
        {"nothing asks, idle triggers", "record_enable=0, record_timer_state=1, record_audio_activity_detector_state=1",
         "3,3,3", 0, 0},
        {"on demand, a slot records", "record_enable=1", "2,3,0", 2, 1},
        {"on demand, no slot records", "record_enable=1", "2,2,0", 2, 2},
        {"timer, a slot records", "record_timer_state=2", "0,0,3", 0, 1},
        {"audio detector, no slot", "record_audio_activity_detector_state=2", "0,0,0", 0, 2},
        {"motion detector, a slot records", "record_video_activity_detector_state=2", "3,0,0", 0, 1},
    };
    for (const auto& c : cases) {
        // All four trigger columns are cleared first, so only the case's own SET applies, and only
        // to channel 0.
        Config("UPDATE record_channel_list SET record_enable=0, record_timer_state=0, "
               "record_audio_activity_detector_state=0, record_video_activity_detector_state=0;");
        Config(std::string("UPDATE record_channel_list SET ") + c.channelRow + " WHERE record_channel_id=0;");
        const std::string states = c.slotStates;
        // The states are one digit each, separated by commas, and substr(slot * 2, 1) reads them.
        // For "2,3,0" it takes offsets 0, 2 and 4, which gives slot 1 state 3.
        for (int slot = 0; slot < 3; ++slot) {
            Config("UPDATE storage_list SET storage_state=" + states.substr(slot * 2, 1) +
                   " WHERE storage_slot_id=" + std::to_string(slot) + ";");
        }
        const Variant reply = Run({{kAct, "get_record_channel_state"}, {kRecordChannelId, 0}}, SessionFor("clerk"));
        ASSERT_EQ(ReturnCode(reply), Success(17)) << c.name << " " << VariantToText(reply);
        EXPECT_EQ(Field(reply, kRecordEnable), c.recordEnable) << c.name;
        EXPECT_EQ(Field(reply, kRecordState), c.recordState) << c.name;
        // These fields are only required to be present and non-negative.
        for (const std::string* key : {&kRecordTimerState, &kRecordAudioActivityDetectorState,
                                       &kRecordVideoActivityDetectorState, &kAudioState, &kVideoState}) {
            EXPECT_GE(Field(reply, *key), 0) << c.name << " " << *key;
        }
    }
    // A channel without a row is refused with ARGUMENT and the bare field name.
    const Variant unknown = Run({{kAct, "get_record_channel_state"}, {kRecordChannelId, 9}});
    EXPECT_EQ(ReturnCode(unknown), ARGUMENT);
    EXPECT_EQ(Message(unknown), "record_channel_id");
    // A stored flag outside its range fails on the getter, naming the column.
    Config("UPDATE record_channel_list SET record_enable=7 WHERE record_channel_id=0;");
    const Variant broken = Run({{kAct, "get_record_channel_state"}, {kRecordChannelId, 0}});
    EXPECT_EQ(ReturnCode(broken), UNKNOWN);
    EXPECT_EQ(Message(broken).rfind("record_enable ", 0), 0u) << Message(broken);
}

// Levels and sessions come from the media daemon, for channels that exist.
TEST_F(Channels, LevelsAndSessionsAskTheMediaDaemon) {
    // The reply copies the fields of these answers and adds the command's own return_code, keys
    // sorted.
    StandinAnswers(kRecordChannelGetLevelMember, "return_code=32768 record_channel_audio_level=-20 record_channel_motion_level=3");
    StandinAnswers(kRtspSessionsMember, "return_code=32768 record_channel_sessions=2");
    const std::string clerk = SessionFor("clerk");
    Variant reply = Run({{kAct, "get_record_channel_levels"}, {kRecordChannelId, 1}}, clerk);
    EXPECT_EQ(VariantToText(reply), "record_channel_audio_level=-20 record_channel_motion_level=3 return_code=65554 ");
    reply = Run({{kAct, "get_rtsp_sessions"}, {kRecordChannelId, 0}}, clerk);
    EXPECT_EQ(VariantToText(reply), "record_channel_sessions=2 return_code=65620 ");
    EXPECT_EQ(StandinCalls(), "record_channel_get_level record_channel_id=1 \nrtsp_sessions record_channel_id=0 \n");

    ClearStandinCalls();
    for (const char* act : {"get_record_channel_levels", "get_rtsp_sessions"}) {
        // Channel 4 has no row, so both commands are refused before calling the media daemon, as
        // the empty StandinCalls afterwards checks.
        reply = Run({{kAct, act}, {kRecordChannelId, 4}});
        EXPECT_EQ(ReturnCode(reply), ARGUMENT) << act;
        EXPECT_EQ(Message(reply), "record_channel_id") << act;
    }
    EXPECT_EQ(StandinCalls(), "");

    // A refusal from the media daemon passes its return_message through as the command's message.
    StandinAnswers(kRtspSessionsMember, "return_code=32784 return_message=no_stream");
    reply = Run({{kAct, "get_rtsp_sessions"}, {kRecordChannelId, 0}});
    EXPECT_EQ(ReturnCode(reply), UNKNOWN);
    EXPECT_EQ(Message(reply), "no_stream");
}

TEST_F(Channels, Lists) {
    const std::string clerk = SessionFor("clerk");
    Variant reply = Run({{kAct, "get_record_channel_list"}}, clerk);
    EXPECT_EQ(ReturnCode(reply), Success(16));
    // RowsText gives each row as sorted key=value text, one string per row in channel order.
    EXPECT_EQ(RowsText(reply, kRecordChannelList),
              (std::vector<std::string>{
                  "audio_source_id=0 max_duration=300 record_channel_enable=0 record_channel_id=0 "
                  "record_channel_time_start=0 record_channel_timers_enable=0 record_enable=0 record_importance=0 "
                  "video_source_id=0 ",
                  "audio_source_id=1 max_duration=300 record_channel_enable=0 record_channel_id=1 "
                  "record_channel_time_start=0 record_channel_timers_enable=0 record_enable=0 record_importance=0 "
                  "video_source_id=1 "}));
    reply = Run({{kAct, "get_stream_type_list"}}, clerk);
    EXPECT_EQ(ReturnCode(reply), Success(39));
    EXPECT_EQ(RowsText(reply, kStreamTypeList), std::vector<std::string>{"stream_type=RTSP "});
    // get_stream_list reports stream_url as stored in the row.
    Config("UPDATE stream_list SET stream_url='rtsp://127.0.0.1:8500/channel_0' WHERE record_channel_id=0;");
    reply = Run({{kAct, "get_stream_list"}}, clerk);
    EXPECT_EQ(ReturnCode(reply), Success(38));
    const auto streams = RowsText(reply, kStreamList);
    ASSERT_EQ(streams.size(), 2u) << VariantToText(reply);
    EXPECT_EQ(streams[0],
              "record_channel_id=0 stream_bitrate=500000 stream_enable=0 stream_framerate=12 stream_port=8500 "
              "stream_type=RTSP stream_url=rtsp://127.0.0.1:8500/channel_0 ");

    // Empty tables give empty lists.
    Config("CREATE TABLE kept_channels AS SELECT * FROM record_channel_list; DELETE FROM record_channel_list; "
           "CREATE TABLE kept_streams AS SELECT * FROM stream_list; DELETE FROM stream_list;");
    const Variant noChannels = Run({{kAct, "get_record_channel_list"}}, clerk);
    const Variant noStreams = Run({{kAct, "get_stream_list"}}, clerk);
    Config("INSERT INTO record_channel_list SELECT * FROM kept_channels; DROP TABLE kept_channels; "
           "INSERT INTO stream_list SELECT * FROM kept_streams; DROP TABLE kept_streams;");
    EXPECT_EQ(ReturnCode(noChannels), Success(16));
    // An empty table still yields the list field as a VectorVariant, not an absent field.
    EXPECT_TRUE(GetFieldOr(kRecordChannelList, noChannels, Variant()).is<VectorVariant>());
    EXPECT_TRUE(RowsText(noChannels, kRecordChannelList).empty());
    EXPECT_TRUE(GetFieldOr(kStreamList, noStreams, Variant()).is<VectorVariant>());
    EXPECT_TRUE(RowsText(noStreams, kStreamList).empty());
}

}  // namespace
}  // namespace helmd_test
