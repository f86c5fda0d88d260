// Export descriptors of real recorded chunks: the keys of every export type
// for records with video, audio or both, the WSD description limits, the
// export file name and the stored pattern, the refusals, and an AVI made by
// the download gateway's export code from a descriptor.

#include <set>

#include "archive_board.h"
#include "common/export/export.h"
#include "chunk_fixture.h"
#include "test_support.h"
#include "webapi/export_download.h"

namespace helmd_test {
namespace {

using vorn::fixture::FixtureChunk;
using vorn::fixture::RecordProfile;


// Every successful get_chunk descriptor carries these keys, whatever its export type.
std::set<std::string> CommonKeys() {
    return {kExportType, kExportName, kSession, kChunkId, kRecordPath, kChunkStartTime};
}
// These keys are added when the export type uses video.
std::set<std::string> VideoKeys() {
    return {kChunkVideoFileName, kChunkVideoIndexFileName, kVideoCodec,
                                          kVideoFramerate,     kVideoHeight,             kVideoWidth};
}
// These keys are added when the export type uses audio.
std::set<std::string> AudioKeys() {
    return {kChunkAudioFileName, kAudioCodec, kAudioSamplerate, kAudioChannelCount};
}
// These keys appear only for the wsd type and are filled from the request's WSD fields.
std::set<std::string> WsdKeys() {
    return {kRegistrationNumber, kTeamIndex,    kStationIndex, kChannelIndex,
                                        kStationMode,        kStationType,  kCompressionType, kOperatorName,
                                        kNumberA,            kNumberB,      kSms};
}

std::string Repeat(const std::string& piece, int count) {
    std::string text;
    for (int i = 0; i < count; ++i) text += piece;
    return text;
}

std::set<std::string> Union(std::initializer_list<std::set<std::string>> parts) {
    std::set<std::string> keys;
    for (const auto& part : parts) keys.insert(part.begin(), part.end());
    return keys;
}

// The return code is left out, so key comparisons cover only the descriptor's content.
std::set<std::string> KeysOf(const Variant& reply) {
    std::set<std::string> keys;
    for (const auto& [key, value] : reply.get<MapVariant>()) {
        if (key != kReturnCode) keys.insert(key);
    }
    return keys;
}

// These values form a baseline that passes every WSD check. WsdDescriptionLimits changes one key
// at a time from it. Empty strings are accepted for the team, channel and number B fields and for
// the sms.
MapVariant WsdFields() {
    return {{kRegistrationNumber, "AB-12"}, {kTeamIndex, ""},   {kStationIndex, "7"}, {kChannelIndex, ""},
            {kStationMode, "3"},            {kStationType, "4"}, {kCompressionType, "0"}, {kOperatorName, "Ivan"},
            {kNumberA, "7 900.1"},        {kNumberB, ""},     {kSms, ""}};
}

// This is the code every successful get_chunk in this file is compared against.
constexpr long long kGetChunkSuccess = 0x10000 | 0x20000 | 68;

class Export : public ArchiveBoard {
protected:
    // The split chunk has its audio file name set to NULL after creation, so it has only video.
    // The crafted chunk's audio file name is a relative path that climbs out of the slot. Both
    // changes are made with SQL directly on the slot's database.
    static void SetUpTestSuite() {
        PrepareBoard();
        const RecordProfile mixed;
        mixed_ = slot_->AddChunk(slot_->AddRecord(0, mixed, kBaseTime), 0, mixed, kBaseTime, 2);
        // A chunk of that record that the recorder closed with its video alone.
        split_ = slot_->AddChunk(mixed_.record_id, 0, mixed, kBaseTime + 2, 1);
        Sql(slot_->DatabasePath(), "UPDATE chunk SET chunk_audio_file_name=NULL WHERE chunk_id=" +
                                       std::to_string(split_.chunk_id) + ";");
        video_ = slot_->AddChunk(slot_->AddRecord(1, VideoOnly(), kBaseTime + 100), 1, VideoOnly(), kBaseTime + 100, 1);
        audio_ = slot_->AddChunk(slot_->AddRecord(2, AudioOnly("a-law"), kBaseTime + 200), 2, AudioOnly("a-law"), kBaseTime + 200, 1);
        // A medium whose database names a file outside the recorder's own.
        crafted_ = slot_->AddChunk(audio_.record_id, 2, AudioOnly("a-law"), kBaseTime + 201, 1);
        Sql(slot_->DatabasePath(), "UPDATE chunk SET chunk_audio_file_name='../../var/lib/vorn/users.db' WHERE chunk_id=" +
                                       std::to_string(crafted_.chunk_id) + ";");
        StartHelmd();
        // exporter_ starts empty; the first SetUp fills it and every later test reuses it.
        exporter_ = new std::string();
    }
    static void TearDownTestSuite() {
        delete exporter_;
        ArchiveBoard::TearDownTestSuite();
    }

    // The exporter account and its session are created once, on the suite's first test.
    void SetUp() override {
        if (exporter_->empty()) {
            AddAccount("exporter", "user", 1, 0, 0);
            *exporter_ = SessionFor("exporter");
        }
    }

    static MapVariant GetChunk(const FixtureChunk& chunk, const std::string& type,
                               const std::string& pattern = "{date}_{time}_{channel}") {
        // The chunk id and slot are sent as decimal text, the form a query string carries.
        // NumbersAsIntegersOrTheirText covers integers as well.
        MapVariant request{{kAct, "get_chunk"},
                           {kChunkId, std::to_string(chunk.chunk_id)},
                           {kStorageSlotId, std::to_string(kDiskSlot)},
                           {kExportType, type},
                           {kDeviceExportPattern, pattern}};
        if (type == kWsdType) {
            for (const auto& [key, value] : WsdFields()) request[key] = value;
        }
        return request;
    }
    Variant AsExporter(MapVariant request) {
        // This overrides any session already present, so every such request runs under the
        // exporter's rights.
        request[kSession] = *exporter_;
        return client_->Command(request);
    }
    std::string CurrentPattern() {
        // A reply without the pattern key reads as the empty string.
        return GetFieldOr(kDeviceExportPattern, Admin({{kAct, "get_current_export_pattern"}}), Variant(""))
            .get<std::string>();
    }

    static inline FixtureChunk mixed_, split_, video_, audio_, crafted_;
    static inline std::string* exporter_ = nullptr;
};

TEST_F(Export, DescriptorKeysFollowTheExportTypeAndTheRecordsParts) {
    const auto none = std::set<std::string>{};
    const struct {
        const char* name;
        const FixtureChunk* chunk;
        const char* type;
        // An empty key set marks a case expected to be refused.
        std::set<std::string> keys;  // empty: refused
    } cases[] = {
        {"mixed avi", &mixed_, "avi", Union({CommonKeys(), VideoKeys(), AudioKeys()})},
        {"mixed raw_video", &mixed_, "raw_video", Union({CommonKeys(), VideoKeys()})},
        {"mixed wav", &mixed_, "wav", Union({CommonKeys(), AudioKeys()})},
        {"mixed raw_audio", &mixed_, "raw_audio", Union({CommonKeys(), AudioKeys()})},
        {"mixed wsd", &mixed_, "wsd", Union({CommonKeys(), AudioKeys(), WsdKeys()})},
        {"split avi", &split_, "avi", Union({CommonKeys(), VideoKeys()})},
        {"split wav", &split_, "wav", none},
        {"video avi", &video_, "avi", Union({CommonKeys(), VideoKeys()})},
        {"video raw_video", &video_, "raw_video", Union({CommonKeys(), VideoKeys()})},
        {"video wav", &video_, "wav", none},
        {"video wsd", &video_, "wsd", none},
        {"video raw_audio", &video_, "raw_audio", none},
        {"audio wav", &audio_, "wav", Union({CommonKeys(), AudioKeys()})},
        {"audio wsd", &audio_, "wsd", Union({CommonKeys(), AudioKeys(), WsdKeys()})},
        {"audio avi", &audio_, "avi", none},
        {"audio raw_video", &audio_, "raw_video", none},
        {"capital type", &mixed_, "AVI", none},
        {"crafted file name", &crafted_, "wav", none},
    };
    for (const auto& c : cases) {
        const Variant reply = AsExporter(GetChunk(*c.chunk, c.type));
        // A refusal must carry NO_EXPORT_FILE and only a return message.
        if (c.keys.empty()) {
            EXPECT_EQ(ReturnCode(reply), NO_EXPORT_FILE) << c.name << " " << VariantToText(reply);
            EXPECT_EQ(KeysOf(reply), std::set<std::string>{kReturnMessage}) << "only the reason";
            continue;
        }
        // On success the descriptor echoes the type and holds the chunk id as an integer, although
        // it was sent as text. It also holds the slot's path and the chunk's start time.
        ASSERT_EQ(ReturnCode(reply), kGetChunkSuccess) << c.name << " " << VariantToText(reply);
        EXPECT_EQ(KeysOf(reply), c.keys) << c.name << " " << VariantToText(reply);
        EXPECT_EQ(GetFieldOr(kExportType, reply, Variant()), Variant(c.type)) << c.name;
        EXPECT_EQ(GetFieldOr(kChunkId, reply, Variant()), Variant(c.chunk->chunk_id)) << c.name;
        EXPECT_EQ(GetFieldOr(kRecordPath, reply, Variant()), Variant(DiskPath())) << c.name;
        EXPECT_EQ(GetFieldOr(kChunkStartTime, reply, Variant()), Variant(c.chunk->start_time)) << c.name;
    }
    // The mixed chunk's file names must be the fixture's own. Its size is 720x576, and its audio
    // codec is the default profile's u-law.
    const Variant avi = AsExporter(GetChunk(mixed_, "avi"));
    EXPECT_EQ(GetFieldOr(kChunkVideoFileName, avi, Variant()), Variant(mixed_.video.name));
    EXPECT_EQ(GetFieldOr(kChunkVideoIndexFileName, avi, Variant()), Variant(mixed_.index.name));
    EXPECT_EQ(GetFieldOr(kChunkAudioFileName, avi, Variant()), Variant(mixed_.audio.name));
    EXPECT_EQ(GetFieldOr(kVideoHeight, avi, Variant()), Variant(576LL));
    EXPECT_EQ(GetFieldOr(kVideoWidth, avi, Variant()), Variant(720LL));
    EXPECT_EQ(GetFieldOr(kAudioCodec, avi, Variant()), Variant("u-law"));
    EXPECT_EQ(GetFieldOr(kSession, avi, Variant()), Variant(*exporter_));
}

TEST_F(Export, WsdDescriptionLimits) {
    const struct {
        // key refers to constants that outlive the array. A stored value that is not valid marks a
        // refused case.
        const std::string& key;
        std::string value;
        Variant stored;  // invalid: refused
    } cases[] = {
        {kTeamIndex, "", 0LL},          {kTeamIndex, "65535", 65535LL}, {kTeamIndex, "65536", Variant()},
        {kTeamIndex, "-1", Variant()},  {kTeamIndex, "12abc", 12LL},    {kTeamIndex, "abc", Variant()},
        {kStationIndex, "", 0LL},       {kChannelIndex, "", 1LL},       {kChannelIndex, "8", 8LL},
        {kChannelIndex, "0", Variant()}, {kChannelIndex, "9", Variant()}, {kStationMode, "", Variant()},
        {kStationMode, "4", Variant()}, {kStationType, "5", Variant()}, {kStationType, "", Variant()},
        {kCompressionType, "3", Variant()}, {kCompressionType, "2", 2LL}, {kCompressionType, "", Variant()},
        {kOperatorName, "Ivan5", Variant()}, {kOperatorName, "Иван", "Иван"}, {kOperatorName, "a.b", "a.b"},
        {kRegistrationNumber, "a.b", Variant()}, {kRegistrationNumber, std::string(16, 'x'), std::string(16, 'x')},
        {kRegistrationNumber, std::string(17, 'x'), Variant()}, {kNumberA, std::string(20, '1'), std::string(20, '1')},
        {kNumberB, std::string(21, '1'), Variant()}, {kSms, std::string(66, 's'), std::string(66, 's')},
        {kSms, std::string(67, 's'), Variant()}, {kSms, "a/b", Variant()}, {kOperatorName, "", ""},
        // Whole characters count, and only letters of the alphabets pass: "Ѐ"
        // and "ѐ" are made of bytes that Cyrillic letters use, stray bytes of
        // a broken text arrive as replacement characters.
        {kOperatorName, "\xD0\x80", Variant()}, {kSms, "\xD1\x90", Variant()},
        {kOperatorName, std::string(8, '\x80'), Variant()}, {kSms, Repeat("я", 66), Repeat("я", 66)},
        {kSms, Repeat("я", 67), Variant()},
    };
    // Each case starts from the audio record's wsd baseline with one key replaced, so only that
    // key decides the outcome.
    for (const auto& c : cases) {
        MapVariant request = GetChunk(audio_, kWsdType);
        request[c.key] = c.value;
        const Variant reply = AsExporter(request);
        const std::string name = c.key + "=" + c.value;
        if (!c.stored.valid()) {
            EXPECT_EQ(ReturnCode(reply), NO_EXPORT_FILE) << name;
            continue;
        }
        ASSERT_EQ(ReturnCode(reply), kGetChunkSuccess) << name << " " << VariantToText(reply);
        // Some values are stored in a different form from the one sent. An empty team index is
        // stored as 0 and an empty channel index as 1. "12abc" keeps only its leading 12. The sms
        // limit counts characters: 66 "я" (132 bytes) pass and 67 fail.
        EXPECT_EQ(GetFieldOr(c.key, reply, Variant()), c.stored) << name;
    }
    MapVariant noSms = GetChunk(audio_, kWsdType);
    // Leaving out the sms key altogether is refused, although an empty sms passes.
    noSms.erase(kSms);
    EXPECT_EQ(ReturnCode(AsExporter(noSms)), NO_EXPORT_FILE);
}

TEST_F(Export, RequestsThatDescribeNothing) {
    MapVariant unknownChunk = GetChunk(mixed_, "avi");
    unknownChunk[kChunkId] = "99999";
    MapVariant lettersFirst = GetChunk(mixed_, "avi");
    lettersFirst[kChunkId] = "x1";
    MapVariant trailing = GetChunk(mixed_, "avi");
    trailing[kChunkId] = std::to_string(mixed_.chunk_id) + "abc";
    MapVariant noSlot = GetChunk(mixed_, "avi");
    noSlot[kStorageSlotId] = "3";
    // The reply's message is the reason the log line gives.
    const struct {
        MapVariant request;
        std::string reason;
    } refused[] = {
        {unknownChunk, "no chunk 99999 in " + DiskPath()},
        {lettersFirst, "UNKNOWN chunk_id "},
        {trailing, "UNKNOWN chunk_id "},
        {noSlot, "STORAGE_DATABASE_EMPTY slot 3"},
    };
    // Each refusal's message must begin with its reason.
    for (const auto& c : refused) {
        const Variant reply = AsExporter(c.request);
        EXPECT_EQ(ReturnCode(reply), NO_EXPORT_FILE) << VariantToText(c.request);
        EXPECT_EQ(Message(reply).rfind(c.reason, 0), 0u) << Message(reply);
    }
    // 4294967298 is 2^32 + 2. Cutting it to 32 bits would give the disk slot, 2, yet it is
    // refused. Slot "1" is refused as well.
    for (const char* slot : {"3", "-1", "4294967298", "1"}) {
        MapVariant request = GetChunk(mixed_, "avi");
        request[kStorageSlotId] = slot;
        EXPECT_EQ(ReturnCode(AsExporter(request)), NO_EXPORT_FILE) << slot;
    }

    // On slot 1 the oscillogram reply is exactly ARGUMENT, with no message.
    const Variant noDatabase = AsExporter({{kAct, "get_oscillogram"}, {kChunkId, "1"}, {kStorageSlotId, "1"}});
    EXPECT_EQ(noDatabase, Variant(MapVariant{{kReturnCode, ARGUMENT}}));
    const Variant crafted = AsExporter(
        {{kAct, "get_oscillogram"}, {kChunkId, std::to_string(crafted_.chunk_id)}, {kStorageSlotId, "2"}});
    EXPECT_EQ(ReturnCode(crafted), ARGUMENT);
    // The crafted audio file name is refused, and the message names the audio file name key.
    EXPECT_EQ(Message(crafted), kChunkAudioFileName);
}

// A chunk and slot named by integers, as the chunk list gives them, or by
// their decimal text, as a query string carries them.
TEST_F(Export, NumbersAsIntegersOrTheirText) {
    const MapVariant forms[] = {
        {{kChunkId, mixed_.chunk_id}, {kStorageSlotId, static_cast<long long>(kDiskSlot)}},
        {{kChunkId, std::to_string(mixed_.chunk_id)}, {kStorageSlotId, std::to_string(kDiskSlot)}},
    };
    for (const auto& form : forms) {
        MapVariant chunk = GetChunk(mixed_, "avi");
        MapVariant oscillogram{{kAct, "get_oscillogram"}};
        // The same id and slot, in each form, go into both a get_chunk and a get_oscillogram
        // request.
        for (const auto& [key, value] : form) chunk[key] = oscillogram[key] = value;
        EXPECT_EQ(ReturnCode(AsExporter(chunk)), kGetChunkSuccess) << VariantToText(form);
        // Only the low 16 bits of the oscillogram's reply code are compared.
        EXPECT_EQ(ReturnCode(AsExporter(oscillogram)) & 0xFFFF, OK_API_GET_OSCILLOGRAM) << VariantToText(form);
    }
    MapVariant wsd = GetChunk(audio_, kWsdType);
    wsd[kTeamIndex] = 7LL;
    // A team index given as the integer 7 is stored as 7, like its text.
    EXPECT_EQ(GetFieldOr(kTeamIndex, AsExporter(wsd), Variant()), Variant(7LL));
}

TEST_F(Export, TheNameFollowsThePatternAndThePatternIsKept) {
    // The board's zone is Europe/Moscow (+3 h): 22:13:20 UTC is 01:13:20 the next day.
    const Variant named = AsExporter(GetChunk(mixed_, "avi", "{date}_{time}_ch{channel}_{height_width}_{companding}"));
    // The name is built in the board's zone, and the pattern becomes the stored current pattern.
    EXPECT_EQ(GetFieldOr(kExportName, named, Variant()), Variant("2023-11-15_01-13-20_ch1_576x720_u-law"));
    EXPECT_EQ(CurrentPattern(), "{date}_{time}_ch{channel}_{height_width}_{companding}");

    const Variant off = AsExporter(GetChunk(video_, "avi", "{codec}-{audio}-{samplerate}-{companding}"));
    // The video-only chunk expands {audio} to "audio_off", while {samplerate} and {companding}
    // collapse to nothing, giving "h264-audio_off--".
    EXPECT_EQ(GetFieldOr(kExportName, off, Variant()), Variant("h264-audio_off--"));
    EXPECT_EQ(CurrentPattern(), "{codec}-{audio}-{samplerate}-{companding}");

    for (const std::string& refused : {std::string("a.b"), std::string("a/b"), std::string("{dat}"),
                                       std::string(101, 'x'), std::string("")}) {
        // A refused pattern leaves the stored pattern unchanged. The check after the loop still
        // finds the pattern from the video-only request.
        EXPECT_EQ(ReturnCode(AsExporter(GetChunk(mixed_, "avi", refused))), NO_EXPORT_FILE) << refused;
    }
    EXPECT_EQ(CurrentPattern(), "{codec}-{audio}-{samplerate}-{companding}");
    // A 100-character pattern is accepted and stored, even from a wav request.
    ASSERT_EQ(ReturnCode(AsExporter(GetChunk(audio_, "wav", std::string(100, 'x')))), kGetChunkSuccess);
    EXPECT_EQ(CurrentPattern(), std::string(100, 'x'));
}

TEST_F(Export, OscillogramNeedsTheExportRight) {
    const MapVariant request{{kAct, "get_oscillogram"}, {kChunkId, std::to_string(mixed_.chunk_id)}, {kStorageSlotId, "2"}};
    const Variant reply = AsExporter(request);
    EXPECT_EQ(ReturnCode(reply), 0x10000 | 0x20000 | 69);
    // The mixed chunk's oscillogram carries the audio keys and is named "osc". The video-only
    // chunk gets only the four base keys.
    EXPECT_EQ(KeysOf(reply), Union({{kExportType, kExportName, kChunkId, kRecordPath}, AudioKeys()}));
    EXPECT_EQ(GetFieldOr(kExportName, reply, Variant()), Variant("osc"));
    const Variant silent = AsExporter(
        {{kAct, "get_oscillogram"}, {kChunkId, std::to_string(video_.chunk_id)}, {kStorageSlotId, "2"}});
    EXPECT_EQ(KeysOf(silent), (std::set<std::string>{kExportType, kExportName, kChunkId, kRecordPath}));

    AddAccount("listener", "user", 0, 1, 1);
    MapVariant withoutRight = request;
    withoutRight[kSession] = SessionFor("listener");
    // The listener account gets LOGIN.
    EXPECT_EQ(ReturnCode(client_->Command(withoutRight)), LOGIN);
}

TEST_F(Export, ListsAndDownloadBookkeeping) {
    const Variant types = Admin({{kAct, "get_export_type_list"}});
    // Only avi, wav and wsd are listed, although get_chunk also accepts raw_video and raw_audio.
    EXPECT_EQ(types, Variant(MapVariant{{kReturnCode, 0x10000 + 74},
                                        {kExportTypeList, VectorVariant{MapVariant{{kExportType, "avi"}},
                                                                        MapVariant{{kExportType, "wav"}},
                                                                        MapVariant{{kExportType, "wsd"}}}}}));
    const Variant patterns = Admin({{kAct, "get_export_pattern_list"}});
    const Variant tokenList = GetFieldOr(kExportPatternList, patterns, Variant(VectorVariant{}));
    const auto& tokens = tokenList.get<VectorVariant>();
    // The 14 tokens, from {channel} to {importancy}, match the 14 keys of MixedRecord's expected
    // template.
    ASSERT_EQ(tokens.size(), 14u);
    EXPECT_EQ(tokens.front(), Variant(MapVariant{{kExportPatternName, "{channel}"}}));
    EXPECT_EQ(tokens.back(), Variant(MapVariant{{kExportPatternName, "{importancy}"}}));
    // Both calls need only the session. Each must answer with exactly its code, and
    // stop_chunk_export also returns the exporter's session.
    EXPECT_EQ(AsExporter({{kAct, "get_chunk_info"}}), Variant(MapVariant{{kReturnCode, 0x10000 | 0x40046}}));
    EXPECT_EQ(AsExporter({{kAct, "stop_chunk_export"}}),
              Variant(MapVariant{{kReturnCode, 0x10000 + 71}, {kSession, *exporter_}}));
}

TEST_F(Export, AviFromADescriptorPlays) {
    const Variant descriptor = AsExporter(GetChunk(mixed_, "avi"));
    ASSERT_EQ(ReturnCode(descriptor), kGetChunkSuccess) << VariantToText(descriptor);
    // The audio and video sources are built from the descriptor alone. The length is the audio's
    // total frames divided by its sample rate.
    auto video = vorn::MakeVideoSource(descriptor);
    auto audio = vorn::MakeAudioSource(descriptor);
    const double seconds = static_cast<double>(audio->GetTotalFrames()) / audio->GetSampleRate();
    ::Export::AviStream avi(audio.get(), video.get(), 0, seconds, static_cast<int32_t>(mixed_.start_time));
    ExportFixture::TempDir dir;
    const auto paths = ExportTest::WriteSegmentFiles(avi, dir.File("chunk"), ".avi");
    // The 2 s chunk must come out as one file, with 2 × 25 = 50 h264 frames and mu-law audio.
    ASSERT_EQ(paths.size(), 1u);
    EXPECT_EQ(ExportTest::FfprobeField(paths[0], "v:0", "codec_name"), "h264");
    EXPECT_EQ(ExportTest::FfprobeFrameCount(paths[0], "v:0"), 2 * 25);
    EXPECT_EQ(ExportTest::FfprobeField(paths[0], "a:0", "codec_name"), "pcm_mulaw");
}

}  // namespace
}  // namespace helmd_test
