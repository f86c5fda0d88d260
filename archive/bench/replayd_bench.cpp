// Time from "archive_start" to the client's first video frame, beside the
// time to the first frame of the same chunk served by a bare gst-rtsp-server
// that is already running (filesrc ! h264parse ! rtph264pay). Both are read
// by the same in-process client (rtspsrc over TCP). Build without sanitizers
// for figures; the program runs itself on a private bus.
#include <benchmark/benchmark.h>
#include <gst/gst.h>
#include <gst/rtsp-server/rtsp-server.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "bare_libdbus.h"
#include "bench_board.h"
#include "replayd_bench_board.h"
#include "common/database/config_database.h"
#include "common/database/database_lock.h"

using namespace webd_bench;

namespace {

// Set once in main, from the board and a free port, before RunSpecifiedBenchmarks. The benchmark
// functions take no arguments, so they and ArchiveUrlOfRow read these globals.
int archivePort = 0;
int barePort = 0;
std::string videoPath;
std::string configPath;  // the constants' paths were made before the board existed

// One RTSP client: plays the URL until the first video buffer arrives.
class FirstFrameClient {
public:
    // rtspsrc runs over TCP with jitter-buffer latency 0. The named fakesink signals each
    // depayloaded buffer. PLAYING is requested here, so the measured span covers the RTSP
    // handshake from construction onward.
    explicit FirstFrameClient(const std::string& url) {
        const std::string launch = "rtspsrc location=" + url +
                                   " protocols=tcp latency=0 ! rtph264depay ! fakesink name=sink signal-handoffs=true";
        pipeline_ = gst_parse_launch(launch.c_str(), nullptr);
        GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline_), "sink");
        // The handler gets `this`, so the pipeline must be stopped before the members go. The
        // destructor does this by setting NULL before the unref.
        g_signal_connect(sink, "handoff", G_CALLBACK(OnHandoff), this);
        gst_object_unref(sink);
        gst_element_set_state(pipeline_, GST_STATE_PLAYING);
    }
    ~FirstFrameClient() {
        gst_element_set_state(pipeline_, GST_STATE_NULL);  // TEARDOWN
        gst_object_unref(pipeline_);
    }
    // Waits at most 20 s and returns false on timeout. The predicate form also catches a handoff
    // that fired before the wait began, and it ignores spurious wakeups.
    bool WaitFirstFrame() {
        std::unique_lock<std::mutex> lock(mutex_);
        return arrived_.wait_for(lock, std::chrono::seconds(20), [&] { return got_; });
    }

private:
    // Runs on the streaming thread for every buffer. Only the first one matters; later ones set
    // the same flag and notify again.
    static void OnHandoff(GstElement*, GstBuffer*, GstPad*, gpointer self) {
        auto* client = static_cast<FirstFrameClient*>(self);
        std::lock_guard<std::mutex> lock(client->mutex_);
        client->got_ = true;
        client->arrived_.notify_all();
    }

    GstElement* pipeline_ = nullptr;
    std::mutex mutex_;
    std::condition_variable arrived_;
    bool got_ = false;
};

// Reads the URL field of the archive stream row under the database lock. A missing field gives the
// empty string, which the loop treats as "no server serving".
std::string ArchiveUrlOfRow() {
    auto database = MakeLockDatabase(configPath);
    const Variant row = database->GetCommand(kArchiveStream, {kArchiveStreamUrl}, {}, 1, kDatabaseTimeout);
    return GetFieldOr(kArchiveStreamUrl, row, Variant(std::string())).get<std::string>();
}

// The timed span covers the archive_start call, the server's start, the handshake and the first
// frame. The client's destruction (its TEARDOWN) and the wait for the cleared URL are paused out,
// so each iteration starts with nothing serving.
void BM_ReplaydStartToFirstFrame(benchmark::State& state) {
    BusConnection bus;
    bus.Connect();
    const std::string url = "rtsp://127.0.0.1:" + std::to_string(archivePort) + "/archive";
    for (auto _ : state) {
        // A missing return code compares unequal to OK as well. Either way the benchmark ends with
        // an error rather than timing a failed start.
        const Variant reply = CallDaemon(bus, kReplaydBusName, kArchiveStartMember, Variant(), 20000);
        if (GetFieldOr(kReturnCode, reply, Variant()) != Variant(static_cast<long long>(OK))) {
            state.SkipWithError("archive_start failed");
            return;
        }
        {
            FirstFrameClient client(url);
            if (!client.WaitFirstFrame()) {
                state.SkipWithError("no frame");
                return;
            }
            state.PauseTiming();
        }
        // Waiting for the URL to be cleared keeps the next archive_start from meeting the previous
        // stream. The result of WaitUntil is not checked, so after 10 s the loop goes on
        // regardless.
        WaitUntil([] { return ArchiveUrlOfRow().empty(); }, std::chrono::seconds(10));
        state.ResumeTiming();
    }
}
// Uses real time, since the work happens in replayd and on streaming threads rather than on this
// thread's CPU.
BENCHMARK(BM_ReplaydStartToFirstFrame)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

// The baseline server is already running, so an iteration times only the handshake, the media's
// preroll from the file and the first frame. There is no row to wait on between runs.
void BM_BareRtspServerFirstFrame(benchmark::State& state) {
    const std::string url = "rtsp://127.0.0.1:" + std::to_string(barePort) + "/bare";
    for (auto _ : state) {
        {
            FirstFrameClient client(url);
            if (!client.WaitFirstFrame()) {
                state.SkipWithError("no frame");
                return;
            }
            state.PauseTiming();
        }
        state.ResumeTiming();
    }
}
BENCHMARK(BM_BareRtspServerFirstFrame)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

// The bare server: the library's own elements on the same file, on a thread of its own.
class BareServer {
public:
    // The launch string reads videoPath, so main must set it before constructing the server.
    // Attaching before the thread starts means the port is listening when the constructor returns.
    // The thread makes the context its default and runs the loop until the destructor quits it.
    explicit BareServer(int port) {
        context_ = g_main_context_new();
        loop_ = g_main_loop_new(context_, FALSE);
        server_ = gst_rtsp_server_new();
        gst_rtsp_server_set_address(server_, "127.0.0.1");
        gst_rtsp_server_set_service(server_, std::to_string(port).c_str());
        GstRTSPMediaFactory* factory = gst_rtsp_media_factory_new();
        const std::string launch = "( filesrc location=" + videoPath + " ! h264parse ! rtph264pay name=pay0 pt=96 )";
        gst_rtsp_media_factory_set_launch(factory, launch.c_str());
        GstRTSPMountPoints* mounts = gst_rtsp_server_get_mount_points(server_);
        gst_rtsp_mount_points_add_factory(mounts, "/bare", factory);
        g_object_unref(mounts);
        // Returns 0 when the server cannot listen, and Ready reports exactly that.
        source_ = gst_rtsp_server_attach(server_, context_);
        thread_ = std::thread([this] {
            g_main_context_push_thread_default(context_);
            g_main_loop_run(loop_);
        });
    }
    // The quit is queued onto the server's context so that it runs on the loop thread. Only after
    // the join are the source, server, loop and context released.
    ~BareServer() {
        g_main_context_invoke(context_, [](gpointer loop) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(loop));
            return G_SOURCE_REMOVE;
        }, loop_);
        thread_.join();
        g_source_destroy(g_main_context_find_source_by_id(context_, source_));
        g_object_unref(server_);
        g_main_loop_unref(loop_);
        g_main_context_unref(context_);
    }
    bool Ready() const { return source_ != 0; }

private:
    GMainContext* context_;
    GMainLoop* loop_;
    GstRTSPServer* server_;
    guint source_ = 0;
    std::thread thread_;
};

}  // namespace

// Without a system bus address, the program reruns itself through the private-bus wrapper and
// returns that run's result. The board then records a 4 s video-only chunk and starts replayd.
int main(int argc, char** argv) {
    if (std::getenv("DBUS_SYSTEM_BUS_ADDRESS") == nullptr) {
        return bare_dbus::RerunOnPrivateBus(VORN_PRIVATE_BUS_WRAPPER, argc, argv);
    }
    benchmark::Initialize(&argc, argv);
    gst_init(nullptr, nullptr);
    ReplaydBoard board;
    if (!board.Start(4, false)) return 1;
    configPath = board.ConfigPath();
    videoPath = board.VideoPath();
    archivePort = board.ArchivePort();
    barePort = FreePort();
    BareServer bare(barePort);
    if (!bare.Ready()) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
