// The channels manager and the channels' video and audio branches in the
// real pipeline, with the capture plug-in, the recorder and the board's
// stand-in elements, on a simulated board's configuration.

#include <gst/gst.h>
#include <gtest/gtest.h>
#include <syslog.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/common_function.h"
#include "common/constants.h"
#include "common/errors.h"
#include "common/gstreamer/gstreamer_element.h"
#include "common/paths.h"
#include "common/testing/board_root.h"
#include "common/testing/log_capture.h"
#include "media/channels/channels_manager.h"
#include "media/tests/media_pipeline_fixture.h"
#include "media/tests/pipeline_messages.h"
#include "media/watch_bus.h"

namespace vorn {
namespace {

using namespace std::chrono_literals;
using test::FindElement;
using test::PadFlow;
using test::ParentName;
using test::ErrorOf;
using test::ScopedProbe;
using test::SetRows;
using test::WaitUntil;

// Sends a custom downstream event into an element's sink pad, as the record
// channel does.
void SendCustomEvent(GstElement* pipeline, const std::string& element, GstStructure* structure) {
    // FindElement gives a reference, released at the end. The ASSERT returns from this void helper
    // when the element is missing. gst_pad_send_event takes the event, and the event takes the
    // structure, so the caller frees neither.
    GstElement* target = FindElement(pipeline, element);
    ASSERT_NE(target, nullptr) << element;
    GstPad* sink = gst_element_get_static_pad(target, "sink");
    EXPECT_TRUE(gst_pad_send_event(sink, gst_event_new_custom(GST_EVENT_CUSTOM_DOWNSTREAM, structure)));
    gst_object_unref(sink);
    gst_object_unref(target);
}

// Each test builds its own pipeline and manager on a fresh copy of the default configuration
// database.
class Channels : public ::testing::Test {
protected:
    // GStreamer and the board layout are set up once for the whole suite.
    static void SetUpTestSuite() {
        gst_init(nullptr, nullptr);
        LayOutBoard();
    }

    void SetUp() override {
        // Overwriting the database with the defaults keeps one test's SetRows changes out of the
        // next test.
        std::filesystem::copy_file(kDefaultConfigDatabasePath, kConfigDatabasePath,
                                   std::filesystem::copy_options::overwrite_existing);
        test::EnableFactoryChannels();
    }
    void TearDown() override { Drop(); }

    // With watched, a WatchID collects the pipeline's messages into messages_; the pipeline is
    // playing before any channel is added.
    void Build(bool watched = false) {
        pipeline_ = std::make_unique<PipelineElement>("pipeline");
        if (watched) watch_ = std::make_unique<WatchID>(pipeline_.get(), &messages_);
        manager_ = std::make_unique<ChannelsManager>(pipeline_.get());
        ASSERT_TRUE(pipeline_->SetState(GST_STATE_PLAYING));
    }
    // The manager goes first, then the watch, then the pipeline both of them work on.
    void Drop() {
        manager_.reset();
        watch_.reset();
        pipeline_.reset();
    }
    GstElement* Pipeline() { return pipeline_->GetElement(); }
    bool Exists(const std::string& name) { return test::ElementExists(Pipeline(), name); }
    // The buffers a queue of the pipeline holds; -1 when there is no such queue.
    int QueuedBuffers(const std::string& queue) {
        GstElement* element = FindElement(Pipeline(), queue);
        if (element == nullptr) return -1;
        guint level = 0;
        g_object_get(element, "current-level-buffers", &level, nullptr);
        gst_object_unref(element);
        return static_cast<int>(level);
    }
    // Frames arrive at a pad of the channel's recorder.
    bool Flows(IdType channel, const std::string& pad, int buffers = 5) {
        PadFlow flow(Pipeline(), MakeChannelElementName(kSegmentation, channel), pad);
        return flow.Attached() && WaitUntil([&] { return flow.Buffers() >= buffers; });
    }

    // Builds the pipeline and channel 0 and waits for data at its recorder's `pad`.
    std::unique_ptr<PadFlow> BuildAndRecord(const std::string& pad) {
        // The PadFlow is returned so that counting and caps checks go on after the wait; failures
        // are EXPECTs so the caller still reaches its Drop().
        Build();
        manager_->AddChannel(0);
        auto recorded = std::make_unique<PadFlow>(Pipeline(), "segmentation_ch_id_0", pad);
        EXPECT_TRUE(recorded->Attached()) << pad;
        EXPECT_TRUE(WaitUntil([&] { return recorded->Buffers() >= 3; })) << pad;
        return recorded;
    }

    // Declared first, so it is destroyed last, after the watch that writes into it.
    test::PipelineMessages messages_;
    std::unique_ptr<PipelineElement> pipeline_;
    std::unique_ptr<WatchID> watch_;
    std::unique_ptr<ChannelsManager> manager_;
};

TEST_F(Channels, SharedElementsAndChannelElementsAreNamedByTheirIds) {
    Build();
    manager_->AddChannel(0);
    manager_->AddChannel(1);
    // The checks search the text of the pipeline's graph dump for each channel element's name.
    const std::string dump = test::DotDump(Pipeline());
    for (const IdType channel : {0, 1}) {
        for (const std::string& base : {kBin, kSegmentation, kSynchronization, kVtq, kMotion, kVideoTee, kVrqIn,
                                        kVrqOut, kVideoBuf, kAtq, kAcousto, kAsrc, kAudioTee, kArqIn, kArqOut,
                                        kAudioBuf}) {
            const std::string name = MakeChannelElementName(base, channel);
            EXPECT_NE(dump.find(name), std::string::npos) << name;
        }
    }
    // Two video sources and two streams: recording encoders 0 and 1, streaming encoders 2 and 3.
    for (int number = 0; number < 4; ++number) {
        const std::string name = MakeChannelElementName(kVideoEnc, number);
        EXPECT_NE(dump.find(name), std::string::npos) << name;
        GstElement* encoder = FindElement(Pipeline(), name);
        ASSERT_NE(encoder, nullptr);
        gint channelId = -1;
        // Each encoder's channel_id property equals its number in the name, e.g. video_enc_ch_id_3
        // holds 3.
        g_object_get(encoder, "channel_id", &channelId, nullptr);
        EXPECT_EQ(channelId, number);
        gst_object_unref(encoder);
    }
    for (guint number : {0u, 1u}) {
        GstElement* capture = FindElement(Pipeline(), MakeChannelElementName(kVsrc, number));
        ASSERT_NE(capture, nullptr);
        guint channelId = 99;
        g_object_get(capture, "channel-id", &channelId, nullptr);
        EXPECT_EQ(channelId, number);
        gst_object_unref(capture);
    }
    EXPECT_EQ(ParentName(Pipeline(), "vsrc_ch_id_1"), "bin_ch_id_1");
    EXPECT_EQ(ParentName(Pipeline(), "video_enc_ch_id_1"), "bin_ch_id_1");
    // Each channel's bin holds its recording encoder and its streaming encoder: encoder 3 sits
    // with channel 1 and encoder 2 with channel 0.
    EXPECT_EQ(ParentName(Pipeline(), "video_enc_ch_id_3"), "bin_ch_id_1");
    EXPECT_EQ(ParentName(Pipeline(), "video_enc_ch_id_2"), "bin_ch_id_0");
    EXPECT_EQ(ParentName(Pipeline(), "segmentation_ch_id_0"), "bin_ch_id_0");
}

TEST_F(Channels, FramesReachTheRecorderThroughBothBranches) {
    Build();
    manager_->AddChannel(0);
    manager_->StartChannel(0);
    EXPECT_TRUE(manager_->ChannelOf(0).IsBuilt());
    EXPECT_TRUE(Flows(0, "h264_0"));
    EXPECT_TRUE(Flows(0, "pcm16_0"));
    const auto history = [this] { return manager_->ChannelOf(0).Video()->LevelHistory().size(); };
    // Twenty samples must be reached, then stay at twenty for 300 ms, so the history is bounded
    // and not growing.
    EXPECT_TRUE(WaitUntil([&] { return history() == 20; })) << "two seconds of motion levels";
    EXPECT_TRUE(WaitUntil([&] { return manager_->ChannelOf(0).Audio()->LevelHistory().size() == 20; }));
    EXPECT_TRUE(HoldsThroughout([&] { return history() == 20; }, 300ms)) << "never more than 20 samples";
}

TEST_F(Channels, ADisabledChannelBuildsNothing) {
    SetRows(kRecordChannelList, "record_channel_enable=0", "record_channel_id=0");
    Build();
    manager_->AddChannel(0);
    manager_->StartChannel(0);
    EXPECT_FALSE(Exists("bin_ch_id_0"));
    EXPECT_FALSE(manager_->ChannelOf(0).IsBuilt());
    EXPECT_FALSE(manager_->ChannelOf(0).StartChannel(STORAGE_SLOT_NONE));
    // The capture source stays in the top-level pipeline, since no channel bin took it.
    EXPECT_EQ(ParentName(Pipeline(), "vsrc_ch_id_0"), "pipeline");
    EXPECT_EQ(manager_->GetEvent().recordChannelId, -1);
    // Every later operation does nothing.
    Channel& channel = manager_->ChannelOf(0);
    EXPECT_FALSE(channel.StartRecord());
    EXPECT_FALSE(channel.UpdateChannel());
    EXPECT_FALSE(channel.UpdateMotion());
    EXPECT_FALSE(channel.ChangeStorage(STORAGE_SLOT_HDD));
    EXPECT_FALSE(channel.ChangeStorageIf(STORAGE_SLOT_SD1, STORAGE_SLOT_HDD));
    EXPECT_EQ(manager_->StartStream(0), "");
    EXPECT_TRUE(manager_->GetLevels(0).get<MapVariant>().empty());
    EXPECT_FALSE(channel.IsRecording());
    // The channel's start time column stays "0", so nothing recorded a start.
    EXPECT_EQ(Sql(kConfigDatabasePath, "SELECT record_channel_time_start FROM record_channel_list WHERE "
                                       "record_channel_id=0"),
              "0");
}

TEST_F(Channels, SharedElementsComeBackAndAreReusedAfterAStop) {
    Build();
    manager_->AddChannel(0);
    // These references are held until the end, so a pointer comparison below cannot match a new
    // element that reuses a freed address.
    GstElement* capture = FindElement(Pipeline(), "vsrc_ch_id_0");
    GstElement* encoder = FindElement(Pipeline(), "video_enc_ch_id_0");
    ASSERT_TRUE(Flows(0, "h264_0"));
    manager_->StopChannel(0);
    EXPECT_FALSE(Exists("bin_ch_id_0"));
    EXPECT_EQ(ParentName(Pipeline(), "vsrc_ch_id_0"), "pipeline");
    EXPECT_EQ(ParentName(Pipeline(), "video_enc_ch_id_0"), "pipeline");
    // Stopping returns the capture and both of the channel's encoders, recording 0 and streaming
    // 2, to the top-level pipeline instead of destroying them.
    EXPECT_EQ(ParentName(Pipeline(), "video_enc_ch_id_2"), "pipeline");

    manager_->AddChannel(0);
    GstElement* again = FindElement(Pipeline(), "vsrc_ch_id_0");
    EXPECT_EQ(again, capture) << "the same capture source";
    EXPECT_EQ(ParentName(Pipeline(), "vsrc_ch_id_0"), "bin_ch_id_0");
    EXPECT_TRUE(Flows(0, "h264_0")) << "frames flow again through the rebuilt channel";
    EXPECT_TRUE(Flows(0, "pcm16_0"));
    gst_object_unref(again);
    gst_object_unref(capture);
    gst_object_unref(encoder);
}

TEST_F(Channels, VideoCodecsReachTheirRecorderPads) {
    struct Case {
        const char* codec;
        const char* pad;
        const char* caps;
    };
    // h264-intra uses the same h264_0 pad and caps as h264; only mjpeg goes to jpeg_0.
    for (const Case& c : {Case{"h264", "h264_0", "video/x-h264"}, Case{"h264-intra", "h264_0", "video/x-h264"},
                          Case{"mjpeg", "jpeg_0", "image/jpeg"}}) {
        SCOPED_TRACE(c.codec);
        SetRows(kVideoSourceList, std::string("video_codec='") + c.codec + "'", "video_source_id=0");
        const std::unique_ptr<PadFlow> recorded = BuildAndRecord(c.pad);
        EXPECT_EQ(recorded->CapsName(), c.caps);
        EXPECT_EQ(recorded->CapsField("width"), "720");
        // Dropping after each case lets the next case build a new pipeline from the changed row.
        Drop();
    }
}

TEST_F(Channels, CapsKeepTheCaptureRateUntilTheSynchroniser) {
    SetRows(kVideoSourceList, "video_framerate=12", "video_source_id=0");
    Build();
    manager_->AddChannel(0);
    PadFlow captured(Pipeline(), "motion_ch_id_0", "sink");
    PadFlow synchronized(Pipeline(), "synchronization_ch_id_0", "out_video_raw_0");
    PadFlow recorded(Pipeline(), "segmentation_ch_id_0", "h264_0");
    ASSERT_TRUE(WaitUntil([&] { return recorded.Buffers() >= 3; }));
    // The capture still runs at 25/1 in NV12 although the row asks for 12; only from the
    // synchroniser on does the stream carry 12/1.
    EXPECT_EQ(captured.CapsField("framerate"), "25/1");
    EXPECT_EQ(captured.CapsField("format"), "NV12");
    EXPECT_EQ(synchronized.CapsField("framerate"), "12/1");
    EXPECT_EQ(recorded.CapsField("framerate"), "12/1");
}

TEST_F(Channels, AudioFormatsReachTheirRecorderPads) {
    struct Case {
        int format;
        const char* pad;
        const char* caps;
        const char* rate;
        bool encoder;
    };
    // Format 0 gives mu-law and format 4 A-law at 8000 Hz, both through an encoder; format 9 gives
    // raw 16-bit PCM at 11025 Hz with no encoder element.
    for (const Case& c : {Case{0, "mulaw_0", "audio/x-mulaw", "8000", true},
                          Case{4, "alaw_0", "audio/x-alaw", "8000", true},
                          Case{9, "pcm16_0", "audio/x-raw", "11025", false}}) {
        SCOPED_TRACE(c.pad);
        SetRows(kAudioSourceList, "audio_format_id=" + std::to_string(c.format), "audio_source_id=0");
        const std::unique_ptr<PadFlow> recorded = BuildAndRecord(c.pad);
        EXPECT_EQ(recorded->CapsName(), c.caps);
        EXPECT_EQ(recorded->CapsField("rate"), c.rate);
        EXPECT_EQ(recorded->CapsField("channels"), "1") << "the catalog's channel count";
        EXPECT_EQ(Exists("audio_enc_ch_id_0"), c.encoder);
        Drop();
    }
}

// Holds the first buffer from the "src" pad of the element with the given
// name, once a channel adds that element, until Release() or the end of
// this object, as a loaded board's capture can; the buffers after it pass
// at once.
class SlowFirstBuffer {
public:
    // The handler fires for elements added at any depth of the pipeline, so the probe is in place
    // before the element's first buffer.
    SlowFirstBuffer(GstElement* pipeline, std::string element) : pipeline_(pipeline), element_(std::move(element)) {
        handler_ = g_signal_connect(pipeline_, "deep-element-added", G_CALLBACK(Added), this);
    }
    // Releases before disconnecting, so that a streaming thread still held in Hold is let go when
    // the test ends.
    ~SlowFirstBuffer() {
        Release();
        g_signal_handler_disconnect(pipeline_, handler_);
    }
    SlowFirstBuffer(const SlowFirstBuffer&) = delete;
    SlowFirstBuffer& operator=(const SlowFirstBuffer&) = delete;
    bool Held() const { return state_->held.load(); }
    void Release() { state_->released = true; }

private:
    struct State {
        std::atomic<bool> held{false};
        std::atomic<bool> released{false};
    };
    using Shared = std::shared_ptr<State>;
    static void Added(GstBin*, GstBin*, GstElement* element, gpointer data) {
        auto* self = static_cast<SlowFirstBuffer*>(data);
        // Elements with other names are ignored; the probe goes only on the named element's "src"
        // pad.
        if (GST_OBJECT_NAME(element) != self->element_) return;
        GstPad* pad = gst_element_get_static_pad(element, "src");
        if (pad == nullptr) return;
        // The probe keeps its own share of the state: it may outlive this object.
        gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, Hold, new Shared(self->state_),
                          [](gpointer state) { delete static_cast<Shared*>(state); });
        gst_object_unref(pad);
    }
    static GstPadProbeReturn Hold(GstPad*, GstPadProbeInfo*, gpointer data) {
        State& state = **static_cast<Shared*>(data);
        // exchange lets only the first buffer wait, on the streaming thread, until Release() or
        // until WaitUntil stops waiting; returning REMOVE takes the probe off, so later buffers
        // pass untouched.
        if (!state.held.exchange(true)) WaitUntil([&] { return state.released.load(); });
        return GST_PAD_PROBE_REMOVE;
    }

    GstElement* pipeline_;
    std::string element_;
    gulong handler_ = 0;
    Shared state_ = std::make_shared<State>();
};

// The factory name of the element linked to an element's static pad; ""
// when the pad is missing or unlinked.
std::string PeerFactoryName(GstElement* pipeline, const std::string& element, const std::string& pad) {
    GstElement* found = FindElement(pipeline, element);
    if (found == nullptr) return "";
    GstPad* own = gst_element_get_static_pad(found, pad.c_str());
    gst_object_unref(found);
    if (own == nullptr) return "";
    GstPad* peer = gst_pad_get_peer(own);
    gst_object_unref(own);
    if (peer == nullptr) return "";
    GstElement* linked = gst_pad_get_parent_element(peer);
    gst_object_unref(peer);
    if (linked == nullptr) return "";
    GstElementFactory* factory = gst_element_get_factory(linked);
    // The factory is not a new reference, so only `linked` is released.
    std::string name = factory != nullptr ? gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(factory)) : "";
    gst_object_unref(linked);
    return name;
}

TEST_F(Channels, CaptureOnlyAudioEndsInAFakesinkWithoutEos) {
    SetRows(kAudioSourceList, "audio_enable=0", "audio_source_id=0");
    Build();
    // The sink only throws the audio away: the channel starts without
    // waiting for its first buffer, which the capture holds until then.
    SlowFirstBuffer slowCapture(Pipeline(), "asrc_ch_id_0");
    manager_->AddChannel(0);
    // The capture may not have delivered its first buffer yet on a busy machine.
    EXPECT_TRUE(WaitUntil([&] { return slowCapture.Held(); }));
    slowCapture.Release();
    Channel& channel = manager_->ChannelOf(0);
    ASSERT_NE(channel.IdleAudio(), nullptr);
    EXPECT_EQ(channel.Audio(), nullptr);
    EXPECT_FALSE(Exists("audio_tee_ch_id_0"));
    EXPECT_TRUE(Exists("asrc_ch_id_0"));
    EXPECT_EQ(PeerFactoryName(Pipeline(), "synchronization_ch_id_0", "out_audio_raw"), "fakesink");
    // Where an end-of-stream would enter the branch (as a recording branch's
    // drain sends it) and where the audio leaves for the sink.
    PadFlow entered(Pipeline(), "atq_ch_id_0", "sink");
    PadFlow captured(Pipeline(), "synchronization_ch_id_0", "out_audio_raw");
    ASSERT_TRUE(entered.Attached());
    ASSERT_TRUE(WaitUntil([&] { return captured.Buffers() >= 3; })) << "the capture still runs";
    GstElement* recorder = FindElement(Pipeline(), "segmentation_ch_id_0");
    // The recorder has no pcm16_0 pad here, so there is no pad reference to release; only the
    // recorder reference is released.
    GstPad* audioPad = gst_element_get_static_pad(recorder, "pcm16_0");
    EXPECT_EQ(audioPad, nullptr) << "no recorder pad for audio";
    gst_object_unref(recorder);
    manager_->StopChannel(0);
    EXPECT_FALSE(Exists("atq_ch_id_0")) << "dismantled";
    // Both counters must stay at zero, since the branch is taken apart without sending
    // end-of-stream.
    EXPECT_EQ(entered.Eos(), 0) << "dismantled without end-of-stream";
    EXPECT_EQ(captured.Eos(), 0) << "dismantled without end-of-stream";
}

// Drops every buffer and counts them in the std::atomic<int> it is given.
GstPadProbeReturn CountAndDrop(GstPad*, GstPadProbeInfo*, gpointer dropped) {
    // The count lets the test tell when the capture has tried to deliver a frame at least once
    // since the probe was attached.
    ++*static_cast<std::atomic<int>*>(dropped);
    return GST_PAD_PROBE_DROP;
}

TEST_F(Channels, TeardownCompletesWhileNoFramesFlow) {
    Build();
    manager_->AddChannel(0);
    ASSERT_TRUE(Flows(0, "h264_0"));
    // The capture source delivers nothing from here on: once it dropped a
    // frame, none enters the branch any more; then the frames the branch's
    // queues held go on to the recorder.
    std::atomic<int> dropped{0};
    const ScopedProbe starved(Pipeline(), "vsrc_ch_id_0", "src", GST_PAD_PROBE_TYPE_BUFFER, CountAndDrop, &dropped);
    ASSERT_TRUE(starved.Attached());
    ASSERT_TRUE(WaitUntil([&] { return dropped > 0; })) << "the capture runs";
    // All three queues must be empty before the stop, so the drains find no frames left to push.
    ASSERT_TRUE(WaitUntil([&] {
        return QueuedBuffers("vtq_ch_id_0") == 0 && QueuedBuffers("vrq_in_ch_id_0") == 0 &&
               QueuedBuffers("vrq_out_ch_id_0") == 0;
    })) << "the branch's queues empty";
    LogCapture log;
    const auto start = std::chrono::steady_clock::now();
    manager_->StopChannel(0);
    std::cout << "the teardown took "
              << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count()
              << " ms" << std::endl;
    // A drain that waits for a frame gives up after its limit, and says so.
    std::vector<std::string> errors;
    for (const auto& [priority, line] : log.Lines()) {
        // syslog priorities are lower for more severe levels, so this keeps error lines and
        // anything worse.
        if (priority <= LOG_ERR) errors.push_back(line);
    }
    EXPECT_TRUE(errors.empty()) << "the drains end with their end-of-stream: " << ::testing::PrintToString(errors);
    EXPECT_FALSE(Exists("bin_ch_id_0"));
}

// The end-of-stream of the video branch is held up on its way: the teardown
// gives up after 10 s, says so, and still dismantles everything.
TEST_F(Channels, ADrainThatDoesNotFinishIsLoggedAfterTenSeconds) {
    Build();
    manager_->AddChannel(0);
    ASSERT_TRUE(Flows(0, "h264_0"));
    // Blocks the end-of-stream, lets everything else pass.
    const ScopedProbe held(
        Pipeline(), "vrq_out_ch_id_0", "src",
        static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BLOCK | GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM),
        [](GstPad*, GstPadProbeInfo* info, gpointer) {
            GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
            return event != nullptr && GST_EVENT_TYPE(event) == GST_EVENT_EOS ? GST_PAD_PROBE_OK : GST_PAD_PROBE_PASS;
        });
    ASSERT_TRUE(held.Attached());
    LogCapture log;
    const auto start = std::chrono::steady_clock::now();
    // Run on its own thread so the test can bound the wait at 10 s plus kEventMargin.
    auto stop = std::async(std::launch::async, [&] { manager_->StopChannel(0); });
    ASSERT_EQ(stop.wait_for(10s + kEventMargin), std::future_status::ready) << "the teardown did not give up";
    const auto took = std::chrono::steady_clock::now() - start;
    std::cout << "the teardown gave up after " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
              << " ms" << std::endl;
    EXPECT_GE(took, 10s);
    // The video drain's log line carries the UNKNOWN code and the ~VideoChannelSource tag; no such
    // line may come from the audio drain.
    EXPECT_TRUE(log.Contains("|UNKNOWN|~VideoChannelSource")) << "the video drain";
    EXPECT_FALSE(log.Contains("~AudioChannelSource")) << "the audio drain finished";
    EXPECT_FALSE(Exists("bin_ch_id_0"));
    EXPECT_FALSE(Exists("vrq_out_ch_id_0"));
    EXPECT_EQ(ParentName(Pipeline(), "video_enc_ch_id_0"), "pipeline");
}

TEST_F(Channels, AnUnknownCodecFailsOnlyItsChannelWithThePadsClosedAgain) {
    SetRows(kVideoSourceList, "video_codec='vp8'", "video_source_id=0");
    Build(true);
    // ErrorOf runs the call and returns the code and message it failed with.
    const auto [code, message] = ErrorOf([this] { manager_->AddChannel(0); });
    EXPECT_EQ(code, UNKNOWN);
    EXPECT_EQ(message, "Unknown codec");
    EXPECT_FALSE(Exists("bin_ch_id_0"));
    EXPECT_FALSE(Exists("vtq_ch_id_0")) << "the capture side made before the refusal is gone";
    EXPECT_EQ(ParentName(Pipeline(), "vsrc_ch_id_0"), "pipeline");
    EXPECT_FALSE(manager_->ChannelOf(0).IsBuilt());
    // Back in the pipeline unlinked, an open capture would fail the pipeline
    // with "not linked" at its next frame.
    EXPECT_TRUE(HoldsThroughout([this] { return messages_.errors.load() == 0; }, 1s)) << "the capture is closed again";

    manager_->AddChannel(1);
    EXPECT_TRUE(Flows(1, "h264_1")) << "the other channel runs";

    // Once the row is mended the same shared elements build the channel.
    SetRows(kVideoSourceList, "video_codec='h264'", "video_source_id=0");
    manager_->AddChannel(0);
    EXPECT_TRUE(Flows(0, "h264_0"));
}

TEST_F(Channels, FormatIdsOutsideTheCatalogsFailOnlyTheirChannel) {
    // Format id 12 is missing from the audio catalog: the refusal names the column and builds
    // neither the bin nor the audio queue.
    SetRows(kAudioSourceList, "audio_format_id=12", "audio_source_id=0");
    Build();
    const auto [code, message] = ErrorOf([this] { manager_->AddChannel(0); });
    EXPECT_EQ(code, ARGUMENT);
    EXPECT_EQ(message, "audio_format_id");
    EXPECT_FALSE(Exists("bin_ch_id_0"));
    EXPECT_FALSE(Exists("atq_ch_id_0"));
    manager_->AddChannel(1);
    EXPECT_TRUE(Flows(1, "pcm16_1"));
    Drop();

    // A video format the catalog lacks: its source gets no capture element.
    test::EnableFactoryChannels();
    // Format 7 is missing from the video catalog: no capture element is made when the pipeline is
    // built, and adding channel 1 then throws std::out_of_range.
    SetRows(kVideoSourceList, "video_format_id=7", "video_source_id=1");
    Build();
    EXPECT_FALSE(Exists("vsrc_ch_id_1"));
    EXPECT_THROW(manager_->AddChannel(1), std::out_of_range);
    EXPECT_FALSE(Exists("bin_ch_id_1"));
    manager_->AddChannel(0);
    EXPECT_TRUE(Flows(0, "h264_0"));
}

TEST_F(Channels, ChannelIdsWithGapsBuildOnlyTheConfiguredChannels) {
    // The stream row is moved along with the channel row, so channel 2 keeps its stream encoder.
    Sql(kConfigDatabasePath, "UPDATE record_channel_list SET record_channel_id=2 WHERE record_channel_id=1;");
    Sql(kConfigDatabasePath, "UPDATE stream_list SET record_channel_id=2 WHERE record_channel_id=1;");
    Build();
    // Only ids present in the table are listed, 0 and 2 here, with no channel 1 in between.
    EXPECT_EQ(manager_->ChannelIds(), (std::vector<IdType>{0, 2}));
    manager_->AddChannel(0);
    manager_->AddChannel(2);
    // Channel 2 takes video source 1 from its row, so it holds vsrc_ch_id_1 and encoders 1 and 3.
    EXPECT_EQ(ParentName(Pipeline(), "vsrc_ch_id_1"), "bin_ch_id_2") << "the capture of the channel's video source";
    EXPECT_EQ(ParentName(Pipeline(), "video_enc_ch_id_1"), "bin_ch_id_2");
    EXPECT_EQ(ParentName(Pipeline(), "video_enc_ch_id_3"), "bin_ch_id_2") << "the encoder of the channel's stream row";
    EXPECT_TRUE(Flows(2, "h264_2"));
    EXPECT_TRUE(Flows(0, "h264_0"));
    // Adding id 1 fails because there is no row, and stopping it fails because the manager holds
    // no such channel.
    EXPECT_THROW(manager_->AddChannel(1), FindException) << "no row";
    EXPECT_FALSE(manager_->HasChannel(1));
    EXPECT_THROW(manager_->StopChannel(1), std::out_of_range);
}

// The recorded audio file holds rate x bytes x channels x seconds: the
// capture's channel count is the catalog's, the one the chunk profile, the
// restore and the exports compute durations with.
TEST_F(Channels, RecordedAudioSizeMatchesTheCatalogChannelCount) {
    SetRows(kAudioSourceList, "audio_format_id=9", "audio_source_id=0");  // pcm16, 11025 Hz, 16 bits, 1 channel
    // With no video source the channel records audio only.
    SetRows(kRecordChannelList, "video_source_id=-1", "record_channel_id=0");
    Build(true);
    manager_->AddChannel(0);
    ASSERT_TRUE(Flows(0, "pcm16_0"));
    const std::string slot = RootPath("/media/hdd");
    // The storage change, with its mount path and slot id 2, goes first, so the recorder has
    // somewhere to write when recording is enabled next, with a 300 maximum duration.
    SendCustomEvent(Pipeline(), "audio_buf_ch_id_0",
                    gst_structure_new("storage_change", "slot_mount_path", G_TYPE_STRING, slot.c_str(), "slot_id",
                                      G_TYPE_INT, 2, nullptr));
    SendCustomEvent(Pipeline(), "audio_buf_ch_id_0",
                    gst_structure_new("record_state_enable", "state_enable", G_TYPE_INT, 1, "max_duration", G_TYPE_INT,
                                      300, nullptr));
    // Two seconds of sound in the file, however long the machine takes for them.
    const auto fileOf = [](const Variant& message) {
        return GetStringField("file_path", message, WHERE) + "/" + GetStringField("file_name", message, WHERE);
    };
    ASSERT_TRUE(WaitUntil([this] { return !messages_.Named("create").empty(); }));
    const std::string recording = fileOf(messages_.Named("create").front());
    EXPECT_TRUE(WaitUntil([&] {
        std::error_code error;
        const auto bytes = std::filesystem::file_size(recording, error);
        // 11025 × 2 × 2 = 44100 bytes is two seconds of 16-bit mono at 11025 Hz.
        return !error && bytes >= 11025 * 2 * 2;
    })) << recording;
    SendCustomEvent(Pipeline(), "audio_buf_ch_id_0",
                    gst_structure_new("record_state_enable", "state_enable", G_TYPE_INT, 0, "max_duration", G_TYPE_INT,
                                      300, nullptr));
    ASSERT_TRUE(WaitUntil([this] { return !messages_.Named("close").empty(); }));
    const Variant closed = messages_.Named("close").front();
    // Size and duration come from the close message and must fall within 0 to INT64_MAX.
    const long long size = GetInt64Field("size", closed, 0, INT64_MAX, WHERE);
    const long long duration = GetInt64Field("duration", closed, 0, INT64_MAX, WHERE);
    const std::string file = fileOf(closed);
    EXPECT_EQ(file, recording);
    EXPECT_EQ(std::filesystem::file_size(file), static_cast<std::uintmax_t>(size));
    // The duration is in nanoseconds, so dividing by GST_SECOND gives seconds.
    const double seconds = static_cast<double>(duration) / GST_SECOND;
    ASSERT_GT(seconds, 1.0);
    const double expected = 11025.0 * 2 * 1 * seconds;
    // 11025 × 2 bytes per second for one channel, e.g. 2.5 s gives 55125 bytes; the tolerance is
    // 11025 × 2 × 0.02 = 441 bytes, i.e. 20 ms of sound.
    EXPECT_NEAR(static_cast<double>(size), expected, 11025.0 * 2 * 0.02) << "bytes for " << seconds << " s";
    EXPECT_EQ(messages_.errors.load(), 0);
}

}  // namespace
}  // namespace vorn
