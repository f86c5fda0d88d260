// The audio source commands: lists, the edge tables of both setters, the
// media daemon's reset after every static change, and the sound detector
// state of the channel that uses the source.

#include <gtest/gtest.h>

#include "control/tests/sources/source_suite.h"

namespace helmd_test {
namespace {

// Request builders and readers for the audio source tests. Each builder returns a complete valid
// request, which a test may then alter in one field.
class AudioSources : public SourceSuite {
protected:
    // A valid static request for one source at the given voltage, with the source switched on.
    // Format 11 is pcm16 at 22050 by the list test's table (codecs[11 / 4], rates[11 % 4]).
    static MapVariant Static(long long source, long long voltage) {
        return {{kAct, "set_static_audio_configuration"},
                {kAudioSourceId, source},
                {kAudioFormatId, 11},
                {kAudioEnable, 1},
                {kAudioVoltage, voltage}};
    }
    // A valid dynamic request in which only the source and the detector switch vary. Time 60 sits
    // on the lower edge, since 59 is refused in the dynamic edge table.
    static MapVariant Dynamic(long long source, long long enable) {
        return {{kAct, "set_dynamic_audio_configuration"},
                {kAudioSourceId, source},
                {kAudioDescription, ""},
                {kAudioGain, 0.5},
                {kAudioActivityDetectorThreshold, -20.0},
                {kAudioActivityDetectorTime, 60},
                {kAudioActivityDetectorEnable, enable}};
    }
    // Text of one column in the source's row, so that it can be compared with strings such as
    // std::to_string(voltage).
    static std::string Source(const std::string& column, long long id) {
        return Column(kAudioSourceList, column, kAudioSourceId, id);
    }
    // The broadcast line that watch_ is expected to report for a dynamic change of this source.
    static std::string AudioUpdate(long long source) { return Broadcast(kUpdateAudioChannelMember, kAudioSourceId, source); }
    static std::string Reset(long long source) {
        return kResetAudioMember + " " + VariantToText(MapVariant{{kAudioSourceId, source}}) + "\n";
    }
};

TEST_F(AudioSources, ListsForEveryUser) {
    for (const std::string& session : {admin_, viewer_}) {
        const Variant formats = Run({{kAct, "get_audio_format_list"}}, session);
        EXPECT_EQ(ReturnCode(formats), 0x10000 + 11);
        const Variant rows = GetFieldOr(kAudioFormatList, formats, Variant());
        ASSERT_TRUE(rows.is<VectorVariant>());
        const VectorVariant& list = rows.get<VectorVariant>();
        ASSERT_EQ(list.size(), 12u);
        // The twelve formats are three codecs times four rates: id / 4 picks the codec and id % 4
        // the rate. So id 6 is a-law at 16000 and id 11 is pcm16 at 22050.
        const char* codecs[] = {"u-law", "a-law", "pcm16"};
        const long long rates[] = {8000, 11025, 16000, 22050};
        for (long long id = 0; id < 12; ++id) {
            EXPECT_EQ(list[id], Variant(MapVariant{{kAudioFormatId, id},
                                                   {kAudioCodec, codecs[id / 4]},
                                                   {kAudioSamplerate, rates[id % 4]},
                                                   {kAudioChannelCount, 1}}))
                << id;
        }
        // The voltage catalog is exactly 0, 5, 12 and 60, in that order, for both users.
        const Variant voltages = Run({{kAct, "get_audio_voltage_list"}}, session);
        EXPECT_EQ(ReturnCode(voltages), 0x10000 + 12);
        EXPECT_EQ(GetFieldOr(kAudioVoltageList, voltages, Variant()),
                  Variant(VectorVariant{MapVariant{{kAudioVoltage, 0}}, MapVariant{{kAudioVoltage, 5}},
                                        MapVariant{{kAudioVoltage, 12}}, MapVariant{{kAudioVoltage, 60}}}));
        const Variant sources = Run({{kAct, "get_audio_source_list"}}, session);
        EXPECT_EQ(ReturnCode(sources), 0x10000 + 13);
        const Variant sourceRows = GetFieldOr(kAudioSourceList, sources, Variant());
        ASSERT_TRUE(sourceRows.is<VectorVariant>());
        EXPECT_EQ(sourceRows.get<VectorVariant>().size(), 2u);
    }
}

TEST_F(AudioSources, SettersAreForAdministratorsOnly) {
    for (const MapVariant& request : {Static(0, 12), Dynamic(0, 0)}) {
        const std::string before = Sql(kConfigDatabasePath, "SELECT * FROM audio_source_list;");
        EXPECT_EQ(ReturnCode(Run(request, viewer_)), LOGIN);
        // A refused setter must leave every row of the source table as it was.
        EXPECT_EQ(Sql(kConfigDatabasePath, "SELECT * FROM audio_source_list;"), before);
    }
    EXPECT_EQ(StandinCalls(), "");
}

TEST_F(AudioSources, StaticEdgeTable) {
    // Voltage 7 is refused with ARGUMENT as a value missing from the catalog. Out-of-range or
    // mistyped values (61, -1, 12.0, format 12 one past the last id 11, source id 2 after ids 0
    // and 1) get UNKNOWN instead.
    const std::vector<EdgeCase> cases = {
        {"voltage outside the catalog", kAudioVoltage, Variant(7), ARGUMENT, kAudioVoltage},
        {"voltage 61", kAudioVoltage, Variant(61), UNKNOWN, kAudioVoltage},
        {"voltage -1", kAudioVoltage, Variant(-1), UNKNOWN, kAudioVoltage},
        {"voltage as a floating value", kAudioVoltage, Variant(12.0), UNKNOWN, kAudioVoltage},
        {"format 12", kAudioFormatId, Variant(12), UNKNOWN, kAudioFormatId},
        {"third source", kAudioSourceId, Variant(2), UNKNOWN, kAudioSourceId},
        {"no enable", kAudioEnable, std::nullopt, UNKNOWN, kAudioEnable},
        {"enable as a word", kAudioEnable, Variant("on"), UNKNOWN, kAudioEnable},
    };
    // The base request is otherwise valid, so each refusal can only come from the field its row
    // changes.
    ExpectRefusals(Static(0, 12), cases, kAudioSourceList);
}

// Whatever changed, the media daemon resets the source, once per change.
TEST_F(AudioSources, EveryStaticChangeResetsTheSourceOnce) {
    // 12 comes twice so that resending the stored value still causes one reset. The calls are
    // cleared each round, so exactly one reset line is expected per command.
    for (long long voltage : {12LL, 12LL, 0LL, 5LL, 60LL}) {
        ClearStandinCalls();
        EXPECT_EQ(ReturnCode(Run(Static(1, voltage))), 0x10000 + 34) << voltage;
        EXPECT_EQ(StandinCalls(), Reset(1)) << voltage;
        EXPECT_EQ(Source(kAudioVoltage, 1), std::to_string(voltage));
    }
    // Format 4 is a-law at 8000 (4 / 4 = 1, 4 % 4 = 0), and a change of format is accepted and
    // stored as well.
    MapVariant format = Static(0, 0);
    format[kAudioFormatId] = 4;
    EXPECT_EQ(ReturnCode(Run(format)), 0x10000 + 34);
    EXPECT_EQ(Source(kAudioFormatId, 0), "4");
}

TEST_F(AudioSources, FailedResetIsTheCommandsFailure) {
    AnswerWith(kResetAudioMember, UNKNOWN, "no_such_source");
    const Variant reply = Run(Static(0, 5));
    EXPECT_EQ(ReturnCode(reply), UNKNOWN);
    EXPECT_EQ(Message(reply), "no_such_source");
    // The reset's code and message become the reply, yet voltage 5 is already stored. A failed
    // reset does not undo the change in the table.
    EXPECT_EQ(Source(kAudioVoltage, 0), "5");
}

TEST_F(AudioSources, DynamicEdgeTable) {
    // Gain 53.6 and -6.5 are refused while -6 is stored below, and threshold 0.5 is refused while
    // -90 is stored. The 150 bytes of 0x80 are UTF-8 continuation bytes with no lead byte.
    const std::vector<EdgeCase> cases = {
        {"gain above", kAudioGain, Variant(53.6), UNKNOWN, kAudioGain},
        {"gain below", kAudioGain, Variant(-6.5), UNKNOWN, kAudioGain},
        {"threshold above zero", kAudioActivityDetectorThreshold, Variant(0.5), UNKNOWN, kAudioActivityDetectorThreshold},
        {"threshold as a word", kAudioActivityDetectorThreshold, Variant("minus five"), UNKNOWN, kAudioActivityDetectorThreshold},
        {"time 59", kAudioActivityDetectorTime, Variant(59), UNKNOWN, kAudioActivityDetectorTime},
        {"time as a floating value", kAudioActivityDetectorTime, Variant(60.0), UNKNOWN, kAudioActivityDetectorTime},
        {"description with a comma", kAudioDescription, Variant("a,b"), ARGUMENT, kAudioDescription},
        {"201 letters", kAudioDescription, Variant(Repeat("я", 201)), ARGUMENT, kAudioDescription},
        {"stray continuation bytes", kAudioDescription, Variant(std::string(150, '\x80')), ARGUMENT, kAudioDescription},
    };
    ExpectRefusals(Dynamic(0, 1), cases, kAudioSourceList);
}

TEST_F(AudioSources, DynamicValuesAreStoredAndBroadcast) {
    // Source 1 with its detector off, filled with values at the accepted edges. 200 two-byte
    // letters pass where 201 were refused, so the description limit counts letters, not bytes.
    MapVariant request = Dynamic(1, 0);
    request[kAudioGain] = -6;  // an integer is taken as a number
    request[kAudioActivityDetectorThreshold] = -90;
    request[kAudioDescription] = Repeat("я", 200);
    EXPECT_EQ(ReturnCode(Run(request)), 0x10000 + 36);
    // Only the source's own update is broadcast before it; no other line comes first.
    EXPECT_EQ(watch_.Until(AudioUpdate(1)), std::vector<std::string>{AudioUpdate(1)});
    // The integer gain and threshold both reach the table as reals: -6.0 and -90.0.
    EXPECT_EQ(Sql(kConfigDatabasePath, "SELECT typeof(audio_gain), audio_gain, audio_activity_detector_threshold "
                                       "FROM audio_source_list WHERE audio_source_id=1;"),
              "real|-6.0|-90.0");
    EXPECT_EQ(Source(kAudioDescription, 1), Repeat("я", 200));
    // Unlike a static change, a dynamic one causes no reset in the media daemon.
    EXPECT_EQ(StandinCalls(), "");
}

TEST_F(AudioSources, DetectorSwitchTable) {
    // The channel 0 update that, in one row below, must come before the audio update.
    const std::string stop = Broadcast(kUpdateChannelMember, kRecordChannelId, 0);
    const struct {
        // Each row gives the inputs set for channel 0, the detector switch sent, the state
        // expected afterwards, and whether a channel update precedes the audio one. In these rows,
        // switching on keeps 2 and turns 0 into 1, while switching off always gives 0. A channel
        // update comes first only from state 2 with timer and video both 1.
        long long timer, video, before, enable, after;
        bool stops;
    } cases[] = {
        {1, 1, 0, 1, 1, false}, {1, 1, 2, 1, 2, false}, {1, 1, 1, 0, 0, false},
        {1, 1, 2, 0, 0, true},  {2, 1, 2, 0, 0, false}, {1, 2, 2, 0, 0, false},
    };
    for (const auto& c : cases) {
        SetStates(0, c.timer, c.before, c.video);
        const std::string label = "timer " + std::to_string(c.timer) + " video " + std::to_string(c.video) +
                                  " state " + std::to_string(c.before) + " enable " + std::to_string(c.enable);
        EXPECT_EQ(ReturnCode(Run(Dynamic(0, c.enable))), 0x10000 + 36) << label;
        std::vector<std::string> expected;
        // The channel update, when expected, must arrive before the source's audio update.
        if (c.stops) expected.push_back(stop);
        expected.push_back(AudioUpdate(0));
        EXPECT_EQ(watch_.Until(AudioUpdate(0)), expected) << label;
        EXPECT_EQ(Column(kRecordChannelList, kRecordAudioActivityDetectorState, kRecordChannelId, 0),
                  std::to_string(c.after))
            << label;
    }
}

// A source that no record channel uses is still configured.
TEST_F(AudioSources, SourceWithoutChannelIsConfigured) {
    // Moves channel 1 onto source 0, so that no record channel uses source 1.
    Sql(kConfigDatabasePath, "UPDATE record_channel_list SET audio_source_id=0 WHERE record_channel_id=1;");
    MapVariant request = Dynamic(1, 1);
    request[kAudioDescription] = "spare";
    EXPECT_EQ(ReturnCode(Run(request)), 0x10000 + 36);
    EXPECT_EQ(watch_.Until(AudioUpdate(1)), std::vector<std::string>{AudioUpdate(1)});
    EXPECT_EQ(Source(kAudioDescription, 1), "spare");
    // Puts channel 1 back on source 1, so the table is as the other tests expect it.
    Sql(kConfigDatabasePath, "UPDATE record_channel_list SET audio_source_id=1 WHERE record_channel_id=1;");
}

}  // namespace
}  // namespace helmd_test
