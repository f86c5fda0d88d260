// Downloads of recorded chunks through nginx: every export type, the limit on
// parallel downloads, stopping a download, and descriptors that must not
// reach the client as they stand. helmd is the stand-in, answering with the
// descriptors helmd builds for the fixture's files.
#include <future>

#include "gateway_fixture.h"
#include "recorded_chunks.h"

using namespace webd_test;

namespace {

// A session of helmd's form (32 hexadecimal digits).
std::string Session(int n) {
    // The buffer holds 32 hex digits and the terminator, and "%032x" zero-pads, so Session(0x10)
    // is thirty zeros followed by "10". An int never needs more than 8 digits, so every session
    // has exactly 32.
    char text[33];
    std::snprintf(text, sizeof(text), "%032x", n);
    return text;
}

// Holds the codec name of each stream in ffprobe's order, and the container duration in seconds.
// The duration stays 0 when ffprobe reports none, because atof of "" is 0.
struct Probe {
    std::vector<std::string> codecs;
    double duration = 0;
};

// ffprobe's view of a file (a raw format given as ffprobe input options).
Probe FfProbe(const std::string& path, const std::string& inputOptions = "") {
    // inputOptions goes into the shell line unquoted so sh splits it into separate ffprobe
    // options, while the path is single-quoted to stay one argument.
    Child ffprobe({"sh", "-c",
                   "ffprobe -v error " + inputOptions + " -show_entries format=duration:stream=codec_name -of json '" +
                       path + "'"});
    const Outcome outcome = ffprobe.Finish();
    Json::Value root;
    // If ffprobe prints nothing parseable, root stays null, so the Probe comes back with no codecs
    // and duration 0, and the callers' expectations report that.
    Json::Reader().parse(outcome.out, root);
    Probe probe;
    for (const auto& stream : root["streams"]) probe.codecs.push_back(stream["codec_name"].asString());
    // ffprobe's JSON gives the duration as a string, hence asString followed by atof.
    probe.duration = std::atof(root["format"]["duration"].asString().c_str());
    return probe;
}

// Reads four bytes little-endian; for example, 40 1F 00 00 gives 8000. Each byte goes through
// uint8_t so a negative char does not sign-extend, and the top byte is widened to uint32_t before
// the shift by 24. The caller must ensure at+3 is inside the string.
uint32_t U32At(const std::string& bytes, size_t at) {
    return static_cast<uint8_t>(bytes[at]) | static_cast<uint8_t>(bytes[at + 1]) << 8 |
           static_cast<uint8_t>(bytes[at + 2]) << 16 | static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + 3])) << 24;
}
// Reads two bytes little-endian; for example, 70 11 gives 0x1170, which is 4464.
uint16_t U16At(const std::string& bytes, size_t at) {
    return static_cast<uint16_t>(static_cast<uint8_t>(bytes[at]) | static_cast<uint8_t>(bytes[at + 1]) << 8);
}

class ExportSuite : public BoardSuite<GatewayBoard::Helmd::kStandin> {
protected:
    static void SetUpTestSuite() {
        BoardSuite::SetUpTestSuite();
        // The chunks are written under the first storage slot's mount path, so descriptors built
        // from them point into a slot.
        chunks_ = new RecordedChunks(RecordedChunks::Make(StorageSlotTable.at(0).mountPath));
        HelmdStandin& helmd = Board().Standin();
        // These replies hold for every later call of each act for the rest of the suite.
        // get_chunk_info's reply carries no chunk_info_list, so the lists the tests read are not
        // helmd's.
        helmd.SetReply("stop_chunk_export", R"({"return_code":65607,"session":"$request.session"})");
        helmd.SetReply("logout", R"({"return_code":65538,"session":"$request.session"})");
        helmd.SetReply("get_chunk_info", R"({"return_code":327750})");
        // "big" is chunk 9, the id the registry log line below expects. It must be large enough
        // that a client that stops reading leaves most of it unsent.
        SetDescriptor("big", Descriptor("raw_video", "big", chunks_->slot, 9, &chunks_->big, "h264", nullptr));
    }
    // The chunks go before the board; their pointer is owned here and set in SetUpTestSuite.
    static void TearDownTestSuite() {
        delete chunks_;
        BoardSuite::TearDownTestSuite();
    }

    static void SetDescriptor(const std::string& reply, const Json::Value& descriptor) {
        Board().Standin().SetReply(reply, Json::FastWriter().write(descriptor));
    }
    // A download of the descriptor `reply` into `file`.
    static HttpAnswer Download(const std::string& reply, const std::string& session, const std::string& file,
                               const std::vector<std::string>& curlOptions = {}) {
        // The body lands in `file`, so answer.body stays empty. Session and reply go into the URL
        // unencoded, which the hex sessions and plain labels allow.
        return Curl(Board().Web().Url("/api?act=get_chunk&session=" + session + "&reply=" + reply), curlOptions, file);
    }
    // Without a body path, curl's body is kept in answer.body, which Json() parses.
    static HttpAnswer Command(const std::string& act, const std::string& session) {
        return Curl(Board().Web().Url("/api?act=" + act + "&session=" + session));
    }
    // Yields a null value when webd's body is not JSON, so a missing list reads as empty.
    static Json::Value ChunkInfo(const std::string& session) { return Command("get_chunk_info", session).Json(); }

    // Shared by all tests of the suite and its subclasses, from SetUpTestSuite to
    // TearDownTestSuite.
    static inline RecordedChunks* chunks_ = nullptr;
};

// One export type: the descriptor built from the fixture's chunks, the name expected in
// Content-Disposition, and a check of the saved file.
struct ExportCase {
    std::string label;
    std::function<Json::Value(const RecordedChunks&)> descriptor;
    std::string fileName;  // in Content-Disposition
    std::function<void(const RecordedChunks&, const std::string& file)> check;
};

class ExportTypes : public ExportSuite, public ::testing::WithParamInterface<ExportCase> {};

// Registers the row's descriptor, downloads it through nginx with session 1, then checks the
// headers, the file and the registry afterwards.
TEST_P(ExportTypes, DownloadThroughNginx) {
    const ExportCase& item = GetParam();
    SetDescriptor(item.label, item.descriptor(*chunks_));
    const std::string file = RootPath("/tmp/download-" + item.label);
    const HttpAnswer answer = Download(item.label, Session(1), file);
    // On a non-200 status the saved body is printed, since it holds the error webd sent instead of
    // the export.
    ASSERT_EQ(answer.httpStatus, 200) << ReadText(file);
    EXPECT_EQ(answer.curlStatus, 0);
    EXPECT_EQ(answer.Header("Content-type"), "application/octet-stream");
    EXPECT_EQ(answer.Header("Content-Disposition"), "attachment; filename=\"" + item.fileName + "\"");
    // Content-Length must equal the bytes curl actually saved, so a body cut short fails here.
    EXPECT_EQ(answer.Header("Content-Length"), std::to_string(std::filesystem::file_size(file)));
    item.check(*chunks_, file);
    // webd ends the export's entry once the transfer is over, which the
    // client may see a moment before.
    EXPECT_TRUE(WaitUntil([&] { return ChunkInfo(Session(1))["chunk_info_list"].empty(); }))
        << "unregistered at its end";
}

// 0.08 s of tolerance absorbs container rounding of the duration.
void ExpectProbe(const std::string& file, const std::vector<std::string>& codecs, double seconds,
                 const std::string& inputOptions = "") {
    const Probe probe = FfProbe(file, inputOptions);
    EXPECT_EQ(probe.codecs, codecs) << file;
    EXPECT_NEAR(probe.duration, seconds, 0.08) << file;
}

// Each row is named by its label, giving test names such as DownloadThroughNginx/avi_h264_ulaw.
INSTANTIATE_TEST_SUITE_P(
    Table, ExportTypes,
    ::testing::Values(
        ExportCase{"avi_h264_ulaw",
                   [](const RecordedChunks& c) { return Descriptor("avi", "a", c.slot, 1, &c.h264, "h264", &c.ulaw); },
                   "a.avi",
                   // The whole audio, its last partial second included.
                   [](const RecordedChunks&, const std::string& f) {
                       // The video and μ-law audio both appear as streams, and the length follows
                       // the audio.
                       ExpectProbe(f, {"h264", "pcm_mulaw"}, RecordedChunks::kAudioSeconds);
                   }},
        ExportCase{"avi_mjpeg",
                   [](const RecordedChunks& c) { return Descriptor("avi", "m", c.slot, 2, &c.mjpeg, "mjpeg", nullptr); },
                   "m.avi", [](const RecordedChunks&, const std::string& f) { ExpectProbe(f, {"mjpeg"}, 2.0); }},
        ExportCase{"wav_alaw",
                   [](const RecordedChunks& c) { return Descriptor("wav", "w", c.slot, 3, nullptr, "", &c.alaw); },
                   "w.wav",
                   [](const RecordedChunks&, const std::string& f) {
                       // A-law audio alone gives a one-stream wav of the audio's length.
                       ExpectProbe(f, {"pcm_alaw"}, RecordedChunks::kAudioSeconds);
                   }},
        ExportCase{"wsd_pcm16",
                   [](const RecordedChunks& c) { return Descriptor("wsd", "s", c.slot, 4, nullptr, "", &c.pcm16); },
                   "s.wsd",
                   [](const RecordedChunks& c, const std::string& f) {
                       // The size check guarantees that the reads at offsets 6..9 and 256..257
                       // stay inside the file.
                       const std::string bytes = ReadText(f);
                       ASSERT_GT(bytes.size(), 262u);
                       // The first two bytes give the header length; the rest is two bytes per
                       // recorded 16-bit frame.
                       const uint16_t header = U16At(bytes, 0);
                       EXPECT_EQ(bytes.size(), header + c.pcm16.frames * 2);
                       // The 32-bit field at offset 6 must be the 8000 Hz sample rate.
                       EXPECT_EQ(U32At(bytes, 6), 8000u);
                       // 70000 does not fit in 16 bits, so the field holds 70000 & 0xFFFF = 4464.
                       EXPECT_EQ(U16At(bytes, 256), 70000 & 0xFFFF) << "team_index";
                   }},
        ExportCase{"raw_audio_ulaw",
                   [](const RecordedChunks& c) {
                       return Descriptor("raw_audio", "r", c.slot, 5, nullptr, "", &c.ulaw);
                   },
                   "r.raw_audio",
                   [](const RecordedChunks& c, const std::string& f) {
                       // A raw export is the recorded file byte for byte.
                       EXPECT_TRUE(ReadText(f) == ReadText(c.ulaw.path)) << "the recorded codes";
                       // It has no header, so ffprobe is told its format, rate and channel count.
                       ExpectProbe(f, {"pcm_mulaw"}, RecordedChunks::kAudioSeconds, "-f mulaw -ar 8000 -ac 1");
                   }},
        ExportCase{"raw_video_h264",
                   [](const RecordedChunks& c) {
                       // Raw video is compared with the recorded frame data, not with any index
                       // file.
                       return Descriptor("raw_video", "v", c.slot, 6, &c.h264, "h264", nullptr);
                   },
                   "v.raw_video",
                   [](const RecordedChunks& c, const std::string& f) {
                       // Headerless H.264 needs "-f h264" for ffprobe to recognise it.
                       EXPECT_TRUE(ReadText(f) == ReadText(c.h264.dataPath)) << "the recorded frames";
                       EXPECT_EQ(FfProbe(f, "-f h264").codecs, std::vector<std::string>{"h264"});
                   }},
        ExportCase{"osc_ulaw",
                   [](const RecordedChunks& c) { return Descriptor("osc", "osc", c.slot, 7, nullptr, "", &c.ulaw); },
                   "osc.wav",
                   [](const RecordedChunks&, const std::string& f) {
                       // osc is delivered as osc.wav with 16-bit PCM, although its source is
                       // μ-law.
                       ExpectProbe(f, {"pcm_s16le"}, RecordedChunks::kAudioSeconds);
                   }}),
    [](const ::testing::TestParamInfo<ExportCase>& instance) { return instance.param.label; });

// Two held downloads fill the registry; then refusals, per-session chunk info and stopping are
// checked, and a stopped transfer shows up in curl.
TEST_F(ExportSuite, TwoDownloadsRunAThirdIsRefusedAndStoppingEndsThem) {
    // Sessions that look like numbers stay texts.
    const std::string a = Session(0x10), b = Session(0x1e5), c = Session(0xc);
    // Two clients that read the headers and then stop reading.
    PacedDownload first(Board().Web().Port(), "/api?act=get_chunk&reply=big&session=" + a);
    // Each PacedDownload has read only its headers, so both transfers stay registered while their
    // clients hold back.
    PacedDownload second(Board().Web().Port(), "/api?act=get_chunk&reply=big&session=" + b);
    ASSERT_EQ(first.Status(), 200);
    ASSERT_EQ(second.Status(), 200);
    EXPECT_EQ(first.ContentLength(), chunks_->big.dataSize);

    // The third, and a second one of a running session, get 429 with a clean header block.
    for (const auto& session : {c, a}) {
        // c is a third session, and a already has a running download; both must be refused.
        const HttpAnswer refused = Download("big", session, RootPath("/tmp/refused"));
        EXPECT_EQ(refused.httpStatus, 429) << session;
        EXPECT_EQ(refused.Header("Content-type"), "application/json");
        EXPECT_EQ(refused.Header("Content-Disposition"), "");
        // The body is matched exactly, its trailing newline included.
        EXPECT_EQ(ReadText(RootPath("/tmp/refused")), "{\"message\":\"To many export files\"}\n");
    }
    // The log shows the registry holding two entries, for chunk 9.
    EXPECT_TRUE(Board().Log().WaitFor("FAST_CGI_EXPORT|export_info.size: 2 chunk_id : 9"));
    // No log line may contain a's full session text.
    for (const auto& line : Board().Log().Lines()) EXPECT_EQ(line.find(a), std::string::npos) << "a session in the log";

    // Each caller sees its own download, and its sent size grows as its client reads.
    const Json::Value before = ChunkInfo(a)["chunk_info_list"];
    // get_chunk_info lists only the caller's own download.
    ASSERT_EQ(before.size(), 1u);
    EXPECT_EQ(before[0]["session"], Json::Value(a));
    EXPECT_EQ(before[0]["chunk_id"], Json::Value(9));
    EXPECT_EQ(before[0]["chunk_total_size"].asUInt64(), chunks_->big.dataSize);
    const uint64_t sentBefore = before[0]["chunk_send_size"].asUInt64();
    // With a 64 KiB receive buffer and nothing read, far less than a quarter of the chunk has left
    // webd.
    EXPECT_LT(sentBefore, chunks_->big.dataSize / 4) << "the client holds the download back";
    // Reading up to 64 MiB frees the client's buffer, so webd can send more and its counter must
    // rise.
    first.Read(64 * 1024 * 1024);
    EXPECT_TRUE(WaitUntil([&] { return ChunkInfo(a)["chunk_info_list"][0]["chunk_send_size"].asUInt64() > sentBefore; },
                          std::chrono::seconds(10)));
    EXPECT_EQ(ChunkInfo(b)["chunk_info_list"][0]["session"], Json::Value(b));
    // c was refused, so it has no entry.
    EXPECT_EQ(ChunkInfo(c)["chunk_info_list"].size(), 0u);

    // stop_chunk_export ends a's download, logout b's: both bodies end short.
    EXPECT_TRUE(Command("stop_chunk_export", a).Json()["success"].asBool());
    first.ReadToEnd();
    // The body ended before Content-Length, because stop_chunk_export cut the transfer.
    EXPECT_LT(first.Received(), first.ContentLength());
    EXPECT_TRUE(Command("logout", b).Json()["success"].asBool());
    second.ReadToEnd();
    // logout ends b's download the same way.
    EXPECT_LT(second.Received(), second.ContentLength());
    EXPECT_TRUE(Board().Log().WaitFor("Export is stopped"));
    // a's entry disappears after the stop.
    EXPECT_TRUE(WaitUntil([&] { return ChunkInfo(a)["chunk_info_list"].empty(); }, std::chrono::seconds(5)));

    // The registry is free again; curl sees a stopped download as a short body.
    SetDescriptor("small", Descriptor("wav", "w", chunks_->slot, 3, nullptr, "", &chunks_->alaw));
    // Session c now gets 200, showing the two slots were freed.
    EXPECT_EQ(Download("small", c, RootPath("/tmp/after")).httpStatus, 200);
    // The 20M rate limit keeps the transfer running long enough to stop it from this thread.
    auto stopped = std::async(std::launch::async, [&] {
        return Download("big", a, RootPath("/tmp/stopped"), {"--limit-rate", "20M"});
    });
    // The stop must come only after a's download is registered, or it would stop nothing.
    ASSERT_TRUE(WaitUntil([&] { return ChunkInfo(a)["chunk_info_list"].size() == 1; }, std::chrono::seconds(20)));
    Command("stop_chunk_export", a);
    // Exit 18 is curl's partial-file error: the body was shorter than announced.
    EXPECT_EQ(stopped.get().curlStatus, 18);
}

// With the registry full of two held downloads, osc downloads are still served, even twice with
// one session.
TEST_F(ExportSuite, OscillogramsAreNeverListedNorRefused) {
    const std::string a = Session(0x1a), b = Session(0x1b);
    PacedDownload first(Board().Web().Port(), "/api?act=get_chunk&reply=big&session=" + a);
    PacedDownload second(Board().Web().Port(), "/api?act=get_chunk&reply=big&session=" + b);
    ASSERT_EQ(first.Status(), 200);
    ASSERT_EQ(second.Status(), 200);
    SetDescriptor("osc", Descriptor("osc", "osc", chunks_->slot, 7, nullptr, "", &chunks_->ulaw));
    EXPECT_EQ(Download("osc", Session(0x1c), RootPath("/tmp/osc")).httpStatus, 200);
    EXPECT_EQ(Download("osc", Session(0x1c), RootPath("/tmp/osc")).httpStatus, 200);
    // Stopping both leaves the registry empty for the tests that follow.
    Command("stop_chunk_export", a);
    Command("stop_chunk_export", b);
}

// A valid wav descriptor with one spoilt field, the HTTP status expected, and, when returnCode is
// not 0, the JSON error expected.
struct RefusedCase {
    std::string label;
    std::function<void(Json::Value&)> spoil;
    int status;            // HTTP status
    int returnCode;        // of the JSON error reply (0: none)
    std::string message;   // how its message starts
};

class RefusedDescriptors : public ExportSuite, public ::testing::WithParamInterface<RefusedCase> {};

// No download may be offered: Content-Disposition must be absent whatever the status.
TEST_P(RefusedDescriptors, GetAClearAnswerAndNoFile) {
    const RefusedCase& item = GetParam();
    Json::Value descriptor = Descriptor("wav", "w", chunks_->slot, 3, nullptr, "", &chunks_->alaw);
    item.spoil(descriptor);
    SetDescriptor(item.label, descriptor);
    const HttpAnswer answer = Download(item.label, Session(2), RootPath("/tmp/refused-" + item.label));
    EXPECT_EQ(answer.httpStatus, item.status);
    EXPECT_EQ(answer.Header("Content-Disposition"), "");
    // Rows with returnCode 0 check only the status and headers.
    if (item.returnCode != 0) {
        Json::Value document;
        Json::Reader().parse(ReadText(RootPath("/tmp/refused-" + item.label)), document);
        EXPECT_EQ(document["return_code"].asInt(), item.returnCode);
        // rfind(prefix, 0) == 0 means the message starts with the expected text.
        EXPECT_EQ(document["message"].asString().rfind(item.message, 0), 0u) << document["message"].asString();
        // 32796 is 0x801C, which already has bit 15 set, so the log is searched for |32796|.
        EXPECT_TRUE(Board().Log().WaitFor("|" + std::to_string(0x8000 | item.returnCode) + "|"));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, RefusedDescriptors,
    ::testing::Values(
        RefusedCase{"empty_name", [](Json::Value& d) { d["export_name"] = ""; }, 400, 0, ""},
        RefusedCase{"unknown_codec", [](Json::Value& d) { d["audio_codec"] = "g729"; }, 200, 32796, "audio_codec"},
        RefusedCase{"path_in_name",
                    [](Json::Value& d) { d["chunk_audio_file_name"] = "../../../var/lib/vorn/users.db"; }, 200, 32796,
                    "chunk_audio_file_name"},
        RefusedCase{"other_name", [](Json::Value& d) { d["chunk_audio_file_name"] = "storage.db"; }, 200, 32796,
                    "chunk_audio_file_name"},
        RefusedCase{"not_a_slot", [](Json::Value& d) { d["record_path"] = RootPath("/var/lib/vorn"); }, 200, 32796,
                    "chunk_audio_file_name"},
        RefusedCase{"link_in_slot",
                    [](Json::Value& d) {
                        // A symlink with a slot file's kind of name, pointing outside the slot.
                        const std::string link = StorageSlotTable.at(0).mountPath + "/2024-05-01_12-00-00.a-law_0";
                        // create_symlink fails when the path exists, so an earlier link is removed
                        // first.
                        std::filesystem::remove(link);
                        std::filesystem::create_symlink(RootPath("/var/lib/vorn/users.db"), link);
                        d["chunk_audio_file_name"] = "2024-05-01_12-00-00.a-law_0";
                    },
                    200, 32796, "chunk_audio_file_name"},
        RefusedCase{"missing_file", [](Json::Value& d) { d["chunk_audio_file_name"] = "2030-01-01_00-00-00.a-law_0"; },
                    200, 32796, "chunk_audio_file_name"},
        RefusedCase{"negative_chunk", [](Json::Value& d) { d["chunk_id"] = -1; }, 200, 32784, "chunk_id "},
        RefusedCase{"doc_outside_its_folder",
                    [](Json::Value& d) {
                        // The whole descriptor is replaced by a doc export; the return code is
                        // 196681.
                        d = Json::Value(Json::objectValue);
                        d["return_code"] = 0x10000 + 0x20000 + 73;
                        d["export_type"] = "doc";
                        // The name starts in the share directory and climbs out of it.
                        d["export_name"] = kVornShareDir + "../../../var/lib/vorn/users.db";
                    },
                    200, 32796, "export_name"}),
    [](const ::testing::TestParamInfo<RefusedCase>& instance) { return instance.param.label; });

TEST_F(ExportSuite, TheFileNameCannotAddHeadersOrName) {
    // The name contains CR, LF, a quote, a backslash and slashes.
    SetDescriptor("evil", Descriptor("wav", "evil\r\nX-Injected: 1\"; a=\\b/../c", chunks_->slot, 3, nullptr, "",
                                     &chunks_->alaw));
    const HttpAnswer answer = Download("evil", Session(3), RootPath("/tmp/evil"));
    EXPECT_EQ(answer.httpStatus, 200);
    EXPECT_EQ(answer.Header("X-Injected"), "");
    // Each CR, LF, quote, backslash and slash becomes "_", and ".wav" is appended.
    EXPECT_EQ(answer.Header("Content-Disposition"), "attachment; filename=\"evil__X-Injected: 1_; a=_b_.._c.wav\"");
}

}  // namespace
