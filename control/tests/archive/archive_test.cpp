// Records, chunks and playback on a board whose disk slot holds real
// recordings: list windows, paging, chunk flags, deletion through the media
// daemon's chunk deletion, and playback requests to the playback daemon.

#include <algorithm>
#include <set>

#include "archive_board.h"

namespace helmd_test {
namespace {

using vorn::fixture::FixtureChunk;
using vorn::fixture::RecordProfile;


// The chunk deleter is started as a child process from this path, which is built from the
// VORN_BINARY_DIR macro.
std::string ChunkDeleterBinary() { return std::string(VORN_BINARY_DIR) + "/bin/vorn_chunk_deleter"; }
std::string CallLog() { return RootPath("/var/log/archive-calls.log"); }
// Calls reads the whole call log as text. Tests compare it with the exact lines they expect.
std::string Calls() { return ReadText(CallLog()); }

// The media daemon's chunk deletion, as long as the object lives.
class ChunkDeleter {
public:
    // The constructor waits, with a limit of 10000, for the child's first line of output. ready_
    // is true only when that line is exactly "ready", so a test must check Ready() before it
    // relies on the daemon's bus name.
    ChunkDeleter() : child_(std::vector<std::string>{ChunkDeleterBinary()}) { ready_ = child_.ReadLine(10000) == "ready"; }
    // Sending SIGTERM and then waiting in Finish ends the daemon when the object leaves scope.
    // Commands sent after that find no media daemon again.
    ~ChunkDeleter() {
        child_.Signal(SIGTERM);
        child_.Finish();
    }
    bool Ready() const { return ready_; }

private:
    Child child_;
    // This stays false when the child prints anything other than "ready" within the wait.
    bool ready_ = false;
};

// The records and chunks are made once per suite and shared by every test. A test that changes a
// chunk's flags or deletes a chunk therefore changes what later tests see.
class Archive : public ArchiveBoard {
protected:
    // The environment is set in this process, so the daemons that tests start later inherit the
    // log and reply directories. helmd is started last, when every row is already in the slot's
    // database.
    static void SetUpTestSuite() {
        PrepareBoard();
        setenv("STANDIN_DAEMON_LOG", CallLog().c_str(), 1);
        setenv("STANDIN_DAEMON_DIR", RootPath("/var/lib/standin").c_str(), 1);
        // The mixed record on channel 0 uses the default profile, which carries both audio and
        // video. It gets two back-to-back 2 s chunks, kBaseTime..+2 and +2..+4, so the record
        // spans 4 s.
        mixed_ = slot_->AddRecord(0, RecordProfile{}, kBaseTime);
        mixedChunks_[0] = slot_->AddChunk(mixed_, 0, RecordProfile{}, kBaseTime, 2);
        mixedChunks_[1] = slot_->AddChunk(mixed_, 0, RecordProfile{}, kBaseTime + 2, 2);
        slot_->FinishRecord(mixed_);
        // The video-only record on channel 1 starts at +100. Its single chunk is passed true,
        // matching the false that marks the still-open chunk below, and a trailing 3.
        video_ = slot_->AddRecord(1, VideoOnly(), kBaseTime + 100);
        videoChunk_ = slot_->AddChunk(video_, 1, VideoOnly(), kBaseTime + 100, 1, true, 3);
        slot_->FinishRecord(video_);
        // FinishRecord is never called for the audio record, so its row has no finish flag.
        // RecordsCarryTheProfilesTheyHave expects exactly that.
        audio_ = slot_->AddRecord(1, AudioOnly("pcm16"), kBaseTime + 200);
        audioChunk_ = slot_->AddChunk(audio_, 1, AudioOnly("pcm16"), kBaseTime + 200, 1);
        // Still being written: the recorder holds its file.
        openChunk_ = slot_->AddChunk(audio_, 1, AudioOnly("pcm16"), kBaseTime + 201, 1, false);
        // The doomed record is the latest in time, at +400. ChunkListComesInTimeOrderAndInPages
        // relies on this when it drops the last expected id after deletion.
        doomed_ = slot_->AddRecord(1, VideoOnly(), kBaseTime + 400);
        doomedChunk_ = slot_->AddChunk(doomed_, 1, VideoOnly(), kBaseTime + 400, 1);
        slot_->FinishRecord(doomed_);
        StartHelmd();
    }

    // The record row is read directly from the slot's database, not through helmd. This lets tests
    // compare helmd's replies with what is stored.
    static Variant Record(long long id) { return slot_->Row(kRecord, kRecordId, id); }
    // A missing key yields -1, so an absent field fails a comparison instead of reading as a real
    // value.
    static long long Field(const Variant& row, const std::string& key) {
        return GetFieldOr(key, row, Variant(-1LL)).get<long long>();
    }

    // The ids listed under `key` of a reply.
    static std::vector<long long> Ids(const Variant& reply, const std::string& listKey, const std::string& idKey) {
        // A reply without the list key gives an empty vector. Ids keep the reply's order, which
        // the time-order checks depend on.
        std::vector<long long> ids;
        const Variant rows = GetFieldOr(listKey, reply, Variant(VectorVariant{}));
        for (const Variant& row : rows.get<VectorVariant>()) {
            ids.push_back(Field(row, idKey));
        }
        return ids;
    }

    // These ids are 0 until SetUpTestSuite assigns them.
    static inline long long mixed_ = 0, video_ = 0, audio_ = 0, doomed_ = 0;
    // Each FixtureChunk holds the chunk's id, start time, duration and file names. Tests use them
    // to predict replies and to check files on disk.
    static inline FixtureChunk mixedChunks_[2], videoChunk_, audioChunk_, openChunk_, doomedChunk_;
};

// The record spans [kBaseTime, kBaseTime+4]. A window that only touches an endpoint excludes it: a
// stop equal to the start, or a start equal to the end, lists nothing, while moving either bound
// by one second lists the record. Only channel 0 is queried, so only the mixed record can appear.
TEST_F(Archive, RecordWindowBoundariesAreStrict) {
    const Variant record = Record(mixed_);
    const long long start = Field(record, kRecordStartTime);
    const long long end = start + Field(record, kRecordDuration);
    ASSERT_EQ(start, kBaseTime);
    ASSERT_EQ(end, kBaseTime + 4);
    const struct {
        const char* name;
        MapVariant window;
        bool listed;
    } cases[] = {
        {"no window", {}, true},
        {"stops at its start", {{kStopTimestamp, start}}, false},
        {"stops a second after its start", {{kStopTimestamp, start + 1}}, true},
        {"starts at its end", {{kStartTimestamp, end}}, false},
        {"starts a second before its end", {{kStartTimestamp, end - 1}}, true},
        {"inside", {{kStartTimestamp, start + 1}, {kStopTimestamp, end - 1}}, true},
    };
    // Each case copies its window and adds the same fixed fields, so the window keys are the only
    // thing that differs between cases.
    for (const auto& c : cases) {
        MapVariant request = c.window;
        request[kAct] = "get_archive_record_list";
        request[kRecordChannelId] = 0LL;
        request[kStorageSlotId] = static_cast<long long>(kDiskSlot);
        const Variant reply = Admin(request);
        // Every case must succeed with this same code, including those that list nothing. An empty
        // window is not an error.
        ASSERT_EQ(ReturnCode(reply), 0x10000 + 15) << c.name << " " << VariantToText(reply);
        EXPECT_EQ(Ids(reply, kRecordList, kRecordId), c.listed ? std::vector<long long>{mixed_} : std::vector<long long>{})
            << c.name;
    }
}

// A record row carries the audio keys only when its profile has audio, and the video keys only
// when it has video. For the mixed record, which has both, the expected set is the union of all
// three key sets.
TEST_F(Archive, RecordsCarryTheProfilesTheyHave) {
    const std::set<std::string> recordKeys = {kRecordId,   kRecordStartTime, kRecordStopTime,
                                              kRecordDuration, kRecordSize,  kRecordFinish};
    const std::set<std::string> audioKeys = {kAudioCodec, kAudioSamplerate, kAudioChannelCount, kAudioManipulation};
    const std::set<std::string> videoKeys = {kVideoFramerate,    kVideoCodec,    kVideoBitrate, kVideoGrayscale,
                                             kVideoDeinterlace,  kVideoManipulation, kVideoFormatId, kVideoHeight,
                                             kVideoWidth};
    auto keysOf = [](const Variant& row) {
        std::set<std::string> keys;
        for (const auto& [key, value] : row.get<MapVariant>()) keys.insert(key);
        return keys;
    };
    // with and without take the set by value, so the shared recordKeys constant is never changed
    // between cases.
    auto with = [](std::set<std::string> keys, const std::set<std::string>& more) {
        keys.insert(more.begin(), more.end());
        return keys;
    };
    auto without = [](std::set<std::string> keys, const std::string& key) {
        keys.erase(key);
        return keys;
    };
    const struct {
        long long channel;
        long long record;
        std::set<std::string> keys;
    } cases[] = {
        {0, mixed_, with(with(recordKeys, audioKeys), videoKeys)},
        {1, video_, with(recordKeys, videoKeys)},
        // Still being recorded: no finish flag yet.
        {1, audio_, with(without(recordKeys, kRecordFinish), audioKeys)},
    };
    // The channel is listed without a window and the record is found by id, because channel 1
    // holds several records.
    for (const auto& c : cases) {
        const Variant reply = Admin({{kAct, "get_archive_record_list"},
                                     {kRecordChannelId, c.channel},
                                     {kStorageSlotId, static_cast<long long>(kDiskSlot)}});
        const Variant recordList = GetFieldOr(kRecordList, reply, Variant(VectorVariant{}));
        const auto& records = recordList.get<VectorVariant>();
        const auto found = std::find_if(records.begin(), records.end(),
                                        [&c](const Variant& row) { return Field(row, kRecordId) == c.record; });
        ASSERT_NE(found, records.end()) << VariantToText(reply);
        EXPECT_EQ(keysOf(*found), c.keys) << VariantToText(*found);
        // Only records with video are checked for the 720x576 size.
        if (c.keys.count(kVideoHeight) != 0) {
            EXPECT_EQ(Field(*found, kVideoHeight), 576);
            EXPECT_EQ(Field(*found, kVideoWidth), 720);
        }
    }
    // Channel 7 on the disk slot is refused with ARGUMENT, and the message names the channel key.
    const Variant unknown = Admin({{kAct, "get_archive_record_list"}, {kRecordChannelId, 7LL}, {kStorageSlotId, 2LL}});
    EXPECT_EQ(ReturnCode(unknown), ARGUMENT);
    EXPECT_EQ(Message(unknown), kRecordChannelId);
}

// The second chunk spans [base+2, base+4] and the first spans [base, base+2]. A start equal to the
// second chunk's start leaves out the first chunk, because it ends exactly there. A stop at that
// start keeps the first chunk only. The importance 0 / unprotected filter still matches both
// chunks after ChunkFlagsNeedTheDeleteRight, because that test leaves the first chunk at
// importance 0 and unprotected.
TEST_F(Archive, ChunkWindowBoundariesAreStrict) {
    const FixtureChunk& chunk = mixedChunks_[1];
    const long long start = chunk.start_time;
    const long long end = start + chunk.duration;
    const struct {
        const char* name;
        MapVariant window;
        std::vector<long long> listed;
    } cases[] = {
        {"the record", {}, {mixedChunks_[0].chunk_id, chunk.chunk_id}},
        {"stops at its start", {{kStopTimestamp, start}}, {mixedChunks_[0].chunk_id}},
        {"starts at its end", {{kStartTimestamp, end}}, {}},
        {"starts a second before its end", {{kStartTimestamp, end - 1}}, {chunk.chunk_id}},
        {"starts where the first ends", {{kStartTimestamp, start}}, {chunk.chunk_id}},
        {"importance 0, unprotected", {{kChunkImportance, 0LL}, {kChunkProtected, 0LL}},
         {mixedChunks_[0].chunk_id, chunk.chunk_id}},
        {"importance 3", {{kChunkImportance, 3LL}}, {}},
    };
    for (const auto& c : cases) {
        MapVariant request = c.window;
        request[kAct] = "get_archive_chunk_list";
        request[kRecordId] = mixed_;
        request[kStorageSlotId] = static_cast<long long>(kDiskSlot);
        const Variant reply = Admin(request);
        // As with records, the success code is the same whether the window matches any chunks or
        // none.
        ASSERT_EQ(ReturnCode(reply), 0x10000 + 14) << c.name << " " << VariantToText(reply);
        EXPECT_EQ(Ids(reply, kChunkList, kChunkId), c.listed) << c.name;
    }
}

// Without a record id, the list covers the whole slot in start-time order: offsets 0, 2, 100, 200,
// 201 and 400 from kBaseTime. The open chunk is listed like any other.
TEST_F(Archive, ChunkListComesInTimeOrderAndInPages) {
    const MapVariant all{{kAct, "get_archive_chunk_list"}, {kStorageSlotId, static_cast<long long>(kDiskSlot)}};
    const Variant whole = Admin(all);
    ASSERT_EQ(ReturnCode(whole), 0x10000 + 14) << VariantToText(whole);
    const std::vector<long long> expected = {mixedChunks_[0].chunk_id, mixedChunks_[1].chunk_id, videoChunk_.chunk_id,
                                             audioChunk_.chunk_id,     openChunk_.chunk_id,      doomedChunk_.chunk_id};
    // Deletion runs in another test: the deleted chunk may be gone.
    std::vector<long long> listed = Ids(whole, kChunkList, kChunkId);
    std::vector<long long> wanted = expected;
    // Exactly one id fewer can only mean the doomed chunk is gone. Because it is the latest,
    // dropping the last expected id matches the list.
    if (listed.size() + 1 == wanted.size()) wanted.pop_back();
    ASSERT_EQ(listed, wanted);
    // The total must count the same chunks as the unpaged list.
    EXPECT_EQ(Field(whole, kChunkListTotal), static_cast<long long>(wanted.size()));
    const Variant chunkList = GetFieldOr(kChunkList, whole, Variant(VectorVariant{}));
    const Variant& first = chunkList.get<VectorVariant>().front();
    // Each chunk row has 11 fields, and the first chunk's finish flag reads 1.
    EXPECT_EQ(first.get<MapVariant>().size(), 11u) << VariantToText(first);
    EXPECT_EQ(Field(first, kChunkFinish), 1);

    std::vector<long long> paged;
    // Pages of 4 are taken at offsets 0, 4 and 8. With 6 chunks this gives 4, 2 and 0 ids; with 5
    // it gives 4, 1 and 0. The pages joined together must equal the whole list, with no gaps or
    // repeats, and a page past the end still succeeds.
    for (long long offset = 0; offset < 10; offset += 4) {
        MapVariant request = all;
        request[kChunkListOffset] = offset;
        request[kChunkListCount] = 4LL;
        const Variant page = Admin(request);
        ASSERT_EQ(ReturnCode(page), 0x10000 + 14) << VariantToText(page);
        const auto ids = Ids(page, kChunkList, kChunkId);
        EXPECT_LE(ids.size(), 4u);
        paged.insert(paged.end(), ids.begin(), ids.end());
    }
    EXPECT_EQ(paged, wanted);
    // Counts of 0 and 1001 are refused with UNKNOWN. rfind(key, 0) == 0 checks that the message
    // begins with the count key.
    for (long long count : {0LL, 1001LL}) {
        MapVariant request = all;
        request[kChunkListCount] = count;
        const Variant refused = Admin(request);
        EXPECT_EQ(ReturnCode(refused), UNKNOWN) << count;
        EXPECT_EQ(Message(refused).rfind(kChunkListCount, 0), 0u) << Message(refused);
    }
}

// On the empty slot, all three commands answer with a map holding only STORAGE_DATABASE_EMPTY and
// no message.
TEST_F(Archive, SlotWithoutMediumHasNoDatabase) {
    const long long empty = kEmptySlot;
    for (const MapVariant& request :
         {MapVariant{{kAct, "get_archive_chunk_list"}, {kStorageSlotId, empty}},
          MapVariant{{kAct, "get_archive_record_list"}, {kRecordChannelId, 0LL}, {kStorageSlotId, empty}},
          MapVariant{{kAct, "set_chunk_parameters"}, {kChunkId, 1LL}, {kChunkImportance, 1LL}, {kChunkProtected, 0LL},
                     {kStorageSlotId, empty}}}) {
        const Variant reply = Admin(request);
        EXPECT_EQ(reply, Variant(MapVariant{{kReturnCode, STORAGE_DATABASE_EMPTY}})) << VariantToText(reply);
    }
    // Slot 3 is treated differently from an empty slot: UNKNOWN, with a message that begins with
    // the slot key.
    const Variant noSlot = Admin({{kAct, "get_archive_chunk_list"}, {kStorageSlotId, 3LL}});
    EXPECT_EQ(ReturnCode(noSlot), UNKNOWN);
    EXPECT_EQ(Message(noSlot).rfind(kStorageSlotId, 0), 0u) << Message(noSlot);
}

TEST_F(Archive, ChunkFlagsNeedTheDeleteRight) {
    const long long id = mixedChunks_[0].chunk_id;
    auto request = [id](long long importance, long long isProtected) {
        return MapVariant{{kAct, "set_chunk_parameters"}, {kChunkId, id},
                          {kChunkImportance, importance}, {kChunkProtected, isProtected},
                          {kStorageSlotId, static_cast<long long>(kDiskSlot)}};
    };
    // row reads the chunk straight from the slot's database, so every check sees what was stored,
    // not what helmd replies.
    auto row = [id] { return slot_->Row(kChunk, kChunkId, id); };
    // The admin sets importance 4 and protected. The reply must be exactly this code with no other
    // keys.
    EXPECT_EQ(Admin(request(4, 1)), Variant(MapVariant{{kReturnCode, 0x10000 + 72}}));
    EXPECT_EQ(Field(row(), kChunkImportance), 4);
    EXPECT_EQ(Field(row(), kChunkProtected), 1);

    // A user without the delete right cannot unprotect the chunk (and let
    // rotation take it); one with the right can.
    AddAccount("viewer", "user", 1, 0, 1);
    AddAccount("keeper", "user", 0, 1, 0);
    MapVariant unprotect = request(0, 0);
    unprotect[kSession] = SessionFor("viewer");
    // The viewer gets LOGIN and the protected flag stays at 1.
    EXPECT_EQ(ReturnCode(client_->Command(unprotect)), LOGIN);
    EXPECT_EQ(Field(row(), kChunkProtected), 1);
    unprotect[kSession] = SessionFor("keeper");
    EXPECT_EQ(ReturnCode(client_->Command(unprotect)), 0x10000 + 72);
    EXPECT_EQ(Field(row(), kChunkProtected), 0);
    EXPECT_EQ(Field(row(), kChunkImportance), 0);

    // Importance 6 and a protected value of 2 are refused with UNKNOWN, while importance 4 was
    // accepted above.
    for (const auto& bad : {request(6, 0), request(0, 2)}) {
        EXPECT_EQ(ReturnCode(Admin(bad)), UNKNOWN) << VariantToText(bad);
    }
    MapVariant unknown = request(1, 1);
    // An unknown chunk id gets CHUNK_USE with the chunk key as its message. The stored importance
    // keeps the 0 that the keeper set.
    unknown[kChunkId] = 99999LL;
    const Variant missing = Admin(unknown);
    EXPECT_EQ(ReturnCode(missing), CHUNK_USE);
    EXPECT_EQ(Message(missing), kChunkId);
    EXPECT_EQ(Field(row(), kChunkImportance), 0);
}

TEST_F(Archive, DeleteChunkGoesThroughTheMediaDaemon) {
    const MapVariant request{{kAct, "delete_chunk"},
                             {kChunkId, doomedChunk_.chunk_id},
                             {kStorageSlotId, static_cast<long long>(kDiskSlot)}};
    // No media daemon: the command fails, nothing is deleted.
    const Variant absent = Admin(request);
    // With no media daemon on the bus, the command fails with DBUS_GET_METHOD and the chunk row is
    // kept.
    EXPECT_EQ(ReturnCode(absent), DBUS_GET_METHOD) << VariantToText(absent);
    EXPECT_TRUE(slot_->Row(kChunk, kChunkId, doomedChunk_.chunk_id).valid());

    // The log is removed here, so the failed attempt above leaves no line and only calls made from
    // here on are counted.
    std::filesystem::remove(CallLog());
    ChunkDeleter mediad;
    ASSERT_TRUE(mediad.Ready());
    // After a successful deletion the row is gone, and the video and index files exist only under
    // their ".deleted" names.
    EXPECT_EQ(Admin(request), Variant(MapVariant{{kReturnCode, 0x10000 + 49}}));
    EXPECT_FALSE(slot_->Row(kChunk, kChunkId, doomedChunk_.chunk_id).valid());
    for (const auto* file : {&doomedChunk_.video, &doomedChunk_.index}) {
        EXPECT_FALSE(Exists(file->name)) << file->name;
        EXPECT_TRUE(Exists(file->name + ".deleted")) << file->name;
    }
    // The media daemon refuses a chunk it does not have: so does the command.
    EXPECT_EQ(ReturnCode(Admin(request)), UNKNOWN);

    // The chunk being written is refused before the media daemon is asked.
    const Variant open = Admin({{kAct, "delete_chunk"},
                                {kChunkId, openChunk_.chunk_id},
                                {kStorageSlotId, static_cast<long long>(kDiskSlot)}});
    // The chunk still being written gets CHUNK_USE, and both its row and its audio file remain.
    EXPECT_EQ(ReturnCode(open), CHUNK_USE);
    EXPECT_EQ(Message(open), kChunkId);
    EXPECT_TRUE(slot_->Row(kChunk, kChunkId, openChunk_.chunk_id).valid());
    EXPECT_TRUE(Exists(openChunk_.audio.name));
    // The log must hold two identical lines: one for the successful deletion and one for the
    // refused repeat. The open chunk adds no line, because it never reaches the media daemon.
    const std::string expectedCalls = "storage_delete_chunk chunk_id=" + std::to_string(doomedChunk_.chunk_id) +
                                      " storage_slot_id=2 \n";
    EXPECT_EQ(Calls(), expectedCalls + expectedCalls);
}

TEST_F(Archive, PlaybackIsAskedOfThePlaybackDaemon) {
    // Every request names chunk 5 at offset 2. Only the port and stream type vary between calls.
    auto start = [](long long port, const std::string& type) {
        return MapVariant{{kAct, "start_archive_stream"}, {kChunkId, 5LL}, {kChunkOffset, 2LL},
                          {kStorageSlotId, static_cast<long long>(kDiskSlot)}, {kStreamType, type},
                          {kArchiveStreamPort, port}};
    };
    // A live stream's port (the channels' rows hold 9000, running or not).
    const Variant taken = Admin(start(9000, "RTSP"));
    // Port 9000 gets PORT_USE, and the message names the port key.
    EXPECT_EQ(ReturnCode(taken), PORT_USE);
    EXPECT_EQ(Message(taken), kArchiveStreamPort);
    // Port 1023 is refused with UNKNOWN, not PORT_USE.
    EXPECT_EQ(ReturnCode(Admin(start(1023, "RTSP"))), UNKNOWN);
    // The stream type is compared case-sensitively: "rtsp" gets ARGUMENT with the type key as its
    // message.
    const Variant lower = Admin(start(8554, "rtsp"));
    EXPECT_EQ(ReturnCode(lower), ARGUMENT);
    EXPECT_EQ(Message(lower), kStreamType);

    // No playback daemon: the request is stored, the command fails.
    const Variant absent = Admin(start(8554, "RTSP"));
    // The failure message names the archive_start member. get_archive_stream_info still reports
    // the port, chunk, slot and type of the failed request.
    EXPECT_EQ(ReturnCode(absent), DBUS_GET_METHOD) << VariantToText(absent);
    EXPECT_NE(Message(absent).find("archive_start"), std::string::npos) << Message(absent);
    const Variant info = Admin({{kAct, "get_archive_stream_info"}});
    EXPECT_EQ(ReturnCode(info), 0x10000 + 40);
    EXPECT_EQ(Field(info, kArchiveStreamPort), 8554);
    EXPECT_EQ(Field(info, kChunkId), 5);
    EXPECT_EQ(Field(info, kStorageSlotId), kDiskSlot);
    EXPECT_EQ(GetFieldOr(kStreamType, info, Variant("")), Variant("RTSP"));
    // Stopping also fails while no playback daemon is present.
    EXPECT_EQ(ReturnCode(Admin({{kAct, "stop_archive_stream"}})), DBUS_GET_METHOD);

    const std::string url = "rtsp://127.0.0.1:8554/archive";
    std::ofstream(RootPath("/var/lib/standin/archive_start.reply")) << "return_code=32768 archive_stream_url=" << url;
    StandinDaemon replayd(kReplaydBusName);
    ASSERT_TRUE(replayd.Ready());
    // With the daemon present, the reply is exactly the success code plus the URL, and the stop
    // that follows succeeds.
    EXPECT_EQ(Admin(start(8554, "RTSP")),
              Variant(MapVariant{{kReturnCode, 0x10000 + 47}, {kArchiveStreamUrl, url}}));
    EXPECT_EQ(Admin({{kAct, "stop_archive_stream"}}), Variant(MapVariant{{kReturnCode, 0x10000 + 48}}));
}

// An offset past the chunk's end is refused before the playback daemon is
// asked; one inside the chunk, its end included, still plays.
TEST_F(Archive, PlaybackOffsetsPastTheChunksEndAreRefused) {
    const std::string url = "rtsp://127.0.0.1:8554/archive";
    std::ofstream(RootPath("/var/lib/standin/archive_start.reply")) << "return_code=32768 archive_stream_url=" << url;
    StandinDaemon replayd(kReplaydBusName);
    ASSERT_TRUE(replayd.Ready());
    // Offsets are seconds into this 2 s chunk: 0, 1 and 2 are inside it, including its end, and 3
    // is past it.
    const FixtureChunk& chunk = mixedChunks_[0];  // 2 s long
    auto start = [&](long long offset) {
        return MapVariant{{kAct, "start_archive_stream"}, {kChunkId, chunk.chunk_id},
                          {kChunkOffset, offset},         {kStorageSlotId, static_cast<long long>(kDiskSlot)},
                          {kStreamType, "RTSP"},          {kArchiveStreamPort, 8554LL}};
    };
    // The log is cleared first, so the empty check below sees only the refused requests.
    std::filesystem::remove(CallLog());
    // Each refused offset gets exactly ARGUMENT naming the offset key, from 3 up to kMaxId and
    // 1<<62.
    for (const long long offset : {3LL, 1000000000LL, 1LL << 62, kMaxId}) {
        EXPECT_EQ(Admin(start(offset)), ErrorDetails(ARGUMENT, kChunkOffset)) << offset;
    }
    EXPECT_EQ(Calls(), "") << "the playback daemon is never asked";
    for (const long long offset : {0LL, 1LL, 2LL}) {
        EXPECT_EQ(Admin(start(offset)), Variant(MapVariant{{kReturnCode, 0x10000 + 47}, {kArchiveStreamUrl, url}}))
            << offset;
    }
    // Each of the three accepted offsets adds exactly one archive_start line.
    EXPECT_EQ(Calls(), "archive_start \narchive_start \narchive_start \n");
}

// With the factory rows, a client naming free ports gets both live streams
// and a playback; the port of webd's FastCGI socket stays webd's even once no
// live stream row holds it any more.
TEST_F(Archive, PlaybackKeepsOffTheSystemsPorts) {
    const std::string url = "rtsp://127.0.0.1:8602/archive";
    std::ofstream(RootPath("/var/lib/standin/archive_start.reply")) << "return_code=32768 archive_stream_url=" << url;
    std::ofstream(RootPath("/var/lib/standin/start_stream.reply")) << "return_code=32768 stream_url=rtsp://live";
    StandinDaemon mediad(kMediadBusName);
    StandinDaemon replayd(kReplaydBusName);
    ASSERT_TRUE(mediad.Ready() && replayd.Ready());
    for (long long channel : {0LL, 1LL}) {
        const Variant live = Admin({{kAct, "start_stream"}, {kRecordChannelId, channel}, {kStreamType, "RTSP"},
                                    {kStreamPort, 8600 + channel}, {kStreamBitrate, 500000LL},
                                    {kStreamFramerate, 25LL}});
        EXPECT_EQ(ReturnCode(live), 0x10000 + 42) << VariantToText(live);
    }
    auto start = [](long long port) {
        return MapVariant{{kAct, "start_archive_stream"}, {kChunkId, mixedChunks_[0].chunk_id}, {kChunkOffset, 0LL},
                          {kStorageSlotId, static_cast<long long>(kDiskSlot)}, {kStreamType, "RTSP"},
                          {kArchiveStreamPort, port}};
    };
    // Port 9000 is refused with PORT_USE even here.
    const Variant webds = Admin(start(9000));
    EXPECT_EQ(ReturnCode(webds), PORT_USE) << VariantToText(webds);
    EXPECT_EQ(Message(webds), kArchiveStreamPort);
    EXPECT_EQ(Admin(start(8602)), Variant(MapVariant{{kReturnCode, 0x10000 + 47}, {kArchiveStreamUrl, url}}));
    const std::string calls = Calls();
    const std::string expected = "start_stream record_channel_id=0 \nstart_stream record_channel_id=1 \narchive_start \n";
    // Earlier tests may have left lines in the log, so only its tail is compared. The std::min
    // keeps the substr start at 0 or above when the log is shorter than expected; without it the
    // unsigned subtraction would wrap and substr would throw.
    EXPECT_EQ(calls.substr(calls.size() - std::min(calls.size(), expected.size())), expected) << calls;
}

}  // namespace
}  // namespace helmd_test
