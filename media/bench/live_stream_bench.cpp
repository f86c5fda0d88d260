// Time to the first video frame of a live RTSP stream, from the client's PLAY:
// a record channel's live stream (capture, synchroniser, stream encoder with
// one key frame a second, rtspsink) beside a bare gst-rtsp-server serving the
// same picture through the same encoder settings. Each iteration starts a
// new client (rtspsrc over TCP into a fakesink) and stops at its first frame.
// Both servers are shared: a client joins a stream that is already running,
// so it waits for the next key frame.
//
// Run it on a build without sanitizers, with the board's plug-ins:
//   GST_PLUGIN_PATH=build/lib/gstreamer-1.0 VORN_ROOT=/tmp/bench-board
//   VORN_RTSPSINK_ADDRESS=127.0.0.1 build/bench/live_stream_bench

#include <benchmark/benchmark.h>
#include <gst/gst.h>
#include <gst/rtsp-server/rtsp-server.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "common/constants.h"
#include "common/gstreamer/gstreamer_element.h"
#include "common/paths.h"
#include "common/testing/loopback_port.h"
#include "media/bench/bench_board.h"
#include "media/channels/channels_manager.h"

namespace {

using namespace vorn;
using bench::LayOutBoard;
using bench::Sql;

// One client from PLAY to its first frame; the seconds it took.
double FirstFrameSeconds(const std::string& url) {
    GstElement* client = gst_parse_launch(
        ("rtspsrc location=" + url + " protocols=tcp latency=0 ! fakesink name=sink sync=false").c_str(), nullptr);
    GstElement* sink = gst_bin_get_by_name(GST_BIN(client), "sink");
    GstPad* pad = gst_element_get_static_pad(sink, "sink");
    std::promise<void> first;
    gst_pad_add_probe(
        pad, GST_PAD_PROBE_TYPE_BUFFER,
        [](GstPad*, GstPadProbeInfo*, gpointer data) {
            static_cast<std::promise<void>*>(data)->set_value();
            return GST_PAD_PROBE_REMOVE;
        },
        &first, nullptr);
    const auto start = std::chrono::steady_clock::now();
    gst_element_set_state(client, GST_STATE_PLAYING);
    const bool arrived = first.get_future().wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    gst_element_set_state(client, GST_STATE_NULL);
    gst_object_unref(pad);
    gst_object_unref(sink);
    gst_object_unref(client);
    return arrived ? seconds : -1;
}

void Measure(benchmark::State& state, const std::string& url) {
    double total = 0;
    for (auto _ : state) {
        const double seconds = FirstFrameSeconds(url);
        if (seconds < 0) {
            state.SkipWithError("no frame within 20 s");
            break;
        }
        state.SetIterationTime(seconds);
        total += seconds;
    }
    state.counters["first_frame_ms"] =
        benchmark::Counter(total * 1000, benchmark::Counter::kAvgIterations);
}

// The channel's live stream on a simulated board.
class ChannelStream {
public:
    ChannelStream() {
        LayOutBoard();
        const std::string port = std::to_string(FreePort());
        Sql("UPDATE record_channel_list SET record_channel_enable=1;");
        Sql("UPDATE video_source_list SET video_enable=1, video_codec='h264', video_framerate=25;");
        Sql("UPDATE stream_list SET stream_enable=1, stream_framerate=25, stream_port=" + port +
                                     " WHERE record_channel_id=0;");
        pipeline_ = std::make_unique<PipelineElement>("pipeline");
        manager_ = std::make_unique<ChannelsManager>(pipeline_.get());
        pipeline_->SetState(GST_STATE_PLAYING);
        manager_->AddChannel(0);
        manager_->StartChannel(0);
        url_ = "rtsp://127.0.0.1:" + port + "/channel_0";
    }
    ~ChannelStream() {
        manager_.reset();
        pipeline_.reset();
    }
    const std::string& Url() const { return url_; }

private:
    std::unique_ptr<PipelineElement> pipeline_;
    std::unique_ptr<ChannelsManager> manager_;
    std::string url_;
};

// gst-rtsp-server alone, on a main context of its own.
class BareServer {
public:
    BareServer() {
        const std::string port = std::to_string(FreePort());
        context_ = g_main_context_new();
        loop_ = g_main_loop_new(context_, FALSE);
        server_ = gst_rtsp_server_new();
        gst_rtsp_server_set_address(server_, "127.0.0.1");
        gst_rtsp_server_set_service(server_, port.c_str());
        GstRTSPMediaFactory* factory = gst_rtsp_media_factory_new();
        gst_rtsp_media_factory_set_launch(
            factory,
            "( videotestsrc is-live=true pattern=ball ! video/x-raw,format=NV12,width=720,height=576,framerate=25/1 "
            "! x264enc tune=zerolatency speed-preset=ultrafast key-int-max=25 bitrate=1000 "
            "! h264parse config-interval=-1 ! rtph264pay name=pay0 pt=96 )");
        gst_rtsp_media_factory_set_shared(factory, TRUE);
        GstRTSPMountPoints* mounts = gst_rtsp_server_get_mount_points(server_);
        gst_rtsp_mount_points_add_factory(mounts, "/bare", factory);
        g_object_unref(mounts);
        source_ = gst_rtsp_server_attach(server_, context_);
        thread_ = std::thread([this] {
            g_main_context_push_thread_default(context_);
            g_main_loop_run(loop_);
            g_main_context_pop_thread_default(context_);
        });
        url_ = "rtsp://127.0.0.1:" + port + "/bare";
        // The shared media is made by the first client: one warm-up.
        FirstFrameSeconds(url_);
    }
    ~BareServer() {
        g_main_loop_quit(loop_);
        thread_.join();
        if (GSource* source = g_main_context_find_source_by_id(context_, source_)) g_source_destroy(source);
        g_object_unref(server_);
        g_main_loop_unref(loop_);
        g_main_context_unref(context_);
    }
    const std::string& Url() const { return url_; }

private:
    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    GstRTSPServer* server_ = nullptr;
    guint source_ = 0;
    std::thread thread_;
    std::string url_;
};

ChannelStream* channel = nullptr;
BareServer* bare = nullptr;

void BM_ChannelLiveStream(benchmark::State& state) { Measure(state, channel->Url()); }
void BM_BareRtspServer(benchmark::State& state) { Measure(state, bare->Url()); }

BENCHMARK(BM_ChannelLiveStream)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareRtspServer)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    gst_init(&argc, &argv);
    benchmark::Initialize(&argc, argv);
    ChannelStream ours;
    BareServer theirs;
    channel = &ours;
    bare = &theirs;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
