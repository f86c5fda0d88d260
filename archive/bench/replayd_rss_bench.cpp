// Resident memory of replayd over a long playback, beside a bare
// gst-rtsp-server (the library's own filesrc ! h264parse ! rtph264pay, in a
// process of its own) played the same way in the same run. A viewer plays
// the recorded chunk to its end over RTSP/TCP and starts it again for the
// whole run: "archive_start", play, TEARDOWN, the URL cleared, again.
//
// VORN_RSS_MINUTES (default 30) sets the length, VORN_RSS_LOG a file that
// receives one line per sample as the run goes. Build without sanitizers
// for figures; the program runs itself on a private bus.
#include <benchmark/benchmark.h>
#include <gst/gst.h>
#include <glib-unix.h>
#include <gst/rtsp-server/rtsp-server.h>
#include <sys/resource.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include "bare_libdbus.h"
#include "bench_board.h"
#include "replayd_bench_board.h"
#include "common/database/config_database.h"
#include "common/database/database_lock.h"

using namespace webd_bench;

namespace {

// Each play lasts about this long, and a viewer gets 30 s beyond it before its wait gives up.
constexpr int kRecordSeconds = 30;
// main accepts this only as argv[1] with exactly four arguments. That lets the same executable run
// as the bare server in a child process.
const char* const kBareServerOption = "--bare-rtsp-server";

// Set in main before the benchmark is registered. The play loops and ArchiveUrlOfRow read them
// from their own threads.
int archivePort = 0;
int barePort = 0;
std::string configPath;

// The VmRSS value is in kB, and strtol skips the spaces after the label. Returns -1 when the file
// is unreadable or has no such line, for example once the process has exited.
long ResidentKb(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    }
    return -1;
}

// Any error stops the count at what was already seen, so a process that is gone yields 0.
size_t OpenFds(pid_t pid) {
    size_t count = 0;
    std::error_code error;
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error);
         !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
        ++count;
    }
    return count;
}

// The one-minute load average, or -1 when getloadavg fails. It is logged beside each sample.
double LoadAverage() {
    double load[1] = {0};
    return getloadavg(load, 1) == 1 ? load[0] : -1;
}

// One viewer: plays every stream of the URL into fakesinks until the end of
// the stream, an error, or `limit`.
class Viewer {
public:
    // rtspsrc is added alone; OnPadAdded gives every stream a fakesink as it appears, so both
    // video and audio are drained. PLAYING is requested at once.
    explicit Viewer(const std::string& url) {
        pipeline_ = gst_pipeline_new(nullptr);
        GstElement* source = gst_element_factory_make("rtspsrc", nullptr);
        g_object_set(source, "location", url.c_str(), "protocols", 4 /* tcp */, "latency", 0, nullptr);
        g_signal_connect(source, "pad-added", G_CALLBACK(OnPadAdded), this);
        gst_bin_add(GST_BIN(pipeline_), source);
        gst_element_set_state(pipeline_, GST_STATE_PLAYING);
    }
    ~Viewer() {
        gst_element_set_state(pipeline_, GST_STATE_NULL);  // TEARDOWN
        gst_object_unref(pipeline_);
    }
    Viewer(const Viewer&) = delete;
    Viewer& operator=(const Viewer&) = delete;

    // True when the stream played buffers and came to its end (or the limit).
    bool PlayToEnd(std::chrono::seconds limit) {
        GstBus* bus = gst_element_get_bus(pipeline_);
        const auto deadline = std::chrono::steady_clock::now() + limit;
        bool ended = false;
        while (!ended && std::chrono::steady_clock::now() < deadline) {
            GstMessage* message = gst_bus_timed_pop_filtered(bus, 200 * GST_MSECOND,
                                                             GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
            if (message == nullptr) continue;
            ended = true;
            gst_message_unref(message);
        }
        gst_object_unref(bus);
        return buffers_ > 0;
    }

private:
    // Runs on rtspsrc's thread once per stream. With sync off, buffers drain as fast as they
    // arrive. The sink is brought to the pipeline's state before linking so that it accepts data
    // at once.
    static void OnPadAdded(GstElement*, GstPad* pad, gpointer self) {
        auto* viewer = static_cast<Viewer*>(self);
        GstElement* sink = gst_element_factory_make("fakesink", nullptr);
        g_object_set(sink, "sync", FALSE, "signal-handoffs", TRUE, nullptr);
        g_signal_connect(sink, "handoff", G_CALLBACK(OnHandoff), viewer);
        gst_bin_add(GST_BIN(viewer->pipeline_), sink);
        gst_element_sync_state_with_parent(sink);
        GstPad* sinkPad = gst_element_get_static_pad(sink, "sink");
        gst_pad_link(pad, sinkPad);
        gst_object_unref(sinkPad);
    }
    // Atomic, because every sink's streaming thread increments it while PlayToEnd reads it on the
    // calling thread.
    static void OnHandoff(GstElement*, GstBuffer*, GstPad*, gpointer self) { ++static_cast<Viewer*>(self)->buffers_; }

    GstElement* pipeline_ = nullptr;
    std::atomic<long> buffers_{0};
};

// The empty string stands for no URL in the row, that is, replayd is not serving.
std::string ArchiveUrlOfRow() {
    auto database = MakeLockDatabase(configPath);
    const Variant row = database->GetCommand(kArchiveStream, {kArchiveStreamUrl}, {}, 1, kDatabaseTimeout);
    return GetFieldOr(kArchiveStreamUrl, row, Variant(std::string())).get<std::string>();
}

// Plays the chunk again and again until `stop`; counts the plays that worked.
void PlayReplaydLoop(const std::atomic<bool>& stop, std::atomic<long>& plays, std::atomic<long>& failures) {
    // A turn counts as a play only if three things hold: the start returned OK, buffers arrived,
    // and the URL was cleared within 30 s. The viewer's scope closes, sending TEARDOWN, before
    // that wait begins.
    BusConnection bus;
    bus.Connect();
    const std::string url = "rtsp://127.0.0.1:" + std::to_string(archivePort) + "/archive";
    while (!stop) {
        const Variant reply = CallDaemon(bus, kReplaydBusName, kArchiveStartMember, Variant(), 20000);
        bool played = GetFieldOr(kReturnCode, reply, Variant()) == Variant(static_cast<long long>(OK));
        if (played) {
            Viewer viewer(url);
            played = viewer.PlayToEnd(std::chrono::seconds(kRecordSeconds + 30));
        }
        // WaitUntil runs first, so even a failed start waits for the row to be cleared before the
        // next archive_start.
        played = WaitUntil([] { return ArchiveUrlOfRow().empty(); }, std::chrono::seconds(30)) && played;
        ++(played ? plays : failures);
    }
}

// The bare server needs no start call. Each turn is a new viewer, judged only on whether it got
// buffers.
void PlayBareLoop(const std::atomic<bool>& stop, std::atomic<long>& plays, std::atomic<long>& failures) {
    const std::string url = "rtsp://127.0.0.1:" + std::to_string(barePort) + "/bare";
    while (!stop) {
        Viewer viewer(url);
        ++(viewer.PlayToEnd(std::chrono::seconds(kRecordSeconds + 30)) ? plays : failures);
    }
}

// Every line goes to stdout, flushed so that progress shows during a long run. When VORN_RSS_LOG
// names a file, the line is appended there too.
class Log {
public:
    Log() {
        if (const char* path = std::getenv("VORN_RSS_LOG")) file_.open(path, std::ios::app);
    }
    void Line(const std::string& text) {
        std::printf("%s\n", text.c_str());
        std::fflush(stdout);
        if (file_.is_open()) file_ << text << std::endl;
    }

private:
    std::ofstream file_;
};

// The length comes from VORN_RSS_MINUTES through atof, so fractions work and text that is not a
// number gives 0: one sample, then stop. Only marks within the length become counters. Both play
// loops run on their own threads while this thread samples.
void BM_ReplaydPlaybackRss(benchmark::State& state, pid_t replayd, pid_t bare) {
    const char* minutesText = std::getenv("VORN_RSS_MINUTES");
    const double minutes = minutesText != nullptr ? std::atof(minutesText) : 30.0;
    const std::vector<double> marks = {0, 1, 10, 20, 30};
    Log log;
    for (auto _ : state) {
        std::atomic<bool> stop{false};
        std::atomic<long> ourPlays{0}, ourFailures{0}, barePlays{0}, bareFailures{0};
        std::thread ours([&] { PlayReplaydLoop(stop, ourPlays, ourFailures); });
        std::thread theirs([&] { PlayBareLoop(stop, barePlays, bareFailures); });
        log.Line("# seconds replayd_rss_kb bare_rss_kb replayd_fds bare_fds replayd_plays bare_plays failures load1");
        std::map<double, std::pair<long, long>> atMarks;
        // The first sample a few seconds into the first play, then every 10 s.
        std::this_thread::sleep_for(std::chrono::seconds(5));
        // Elapsed time counts from after the 5 s settle, so the first sample logs 0.
        const auto begin = std::chrono::steady_clock::now();
        for (;;) {
            const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
            const long ourRss = ResidentKb(replayd);
            const long bareRss = ResidentKb(bare);
            char line[256];
            std::snprintf(line, sizeof(line), "%.0f %ld %ld %zu %zu %ld %ld %ld %.2f", elapsed, ourRss, bareRss,
                          OpenFds(replayd), OpenFds(bare), ourPlays.load(), barePlays.load(),
                          ourFailures + bareFailures, LoadAverage());
            log.Line(line);
            for (double mark : marks) {
                // A mark takes the first sample whose elapsed time is at least half a second short
                // of its minute. For example, the 1-minute mark takes the first sample at 59.5 s
                // or later. Each mark is filled once.
                if (atMarks.count(mark) == 0 && elapsed + 0.5 >= mark * 60 && mark <= minutes) {
                    atMarks[mark] = {ourRss, bareRss};
                }
            }
            // The check follows the logging, so the final sample, at or just past the length, is
            // logged and can still fill the last mark.
            if (elapsed >= minutes * 60) break;
            std::this_thread::sleep_for(std::chrono::seconds(10));
        }
        // This only sets the flag. Each loop first finishes its current turn, so the joins can
        // wait through a whole play and its timeouts.
        stop = true;
        ours.join();
        theirs.join();
        for (const auto& [mark, rss] : atMarks) {
            const std::string minute = std::to_string(static_cast<int>(mark));
            state.counters["replayd_kb_" + minute + "m"] = static_cast<double>(rss.first);
            state.counters["bare_kb_" + minute + "m"] = static_cast<double>(rss.second);
        }
        state.counters["replayd_plays"] = static_cast<double>(ourPlays);
        state.counters["bare_plays"] = static_cast<double>(barePlays);
        state.counters["failures"] = static_cast<double>(ourFailures + bareFailures);
        // Only replayd's results decide the outcome. A run with any replayd failure, or with no
        // replayd play at all, is reported as an error. The bare server's failures appear only in
        // the counter.
        if (ourFailures > 0 || ourPlays == 0) state.SkipWithError("replayd playback failed");
    }
}

// The bare server: the library's own elements on the same file.
int RunBareServer(int port, const std::string& file) {
    // Runs in the child that main starts. It serves the file at /bare on the default main context
    // until SIGTERM quits the loop, after which the server and loop are released. Returns 1 when
    // it cannot listen, and the parent's wait for the port then gives up.
    gst_init(nullptr, nullptr);
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    GstRTSPServer* server = gst_rtsp_server_new();
    gst_rtsp_server_set_address(server, "127.0.0.1");
    gst_rtsp_server_set_service(server, std::to_string(port).c_str());
    GstRTSPMediaFactory* factory = gst_rtsp_media_factory_new();
    const std::string launch = "( filesrc location=" + file + " ! h264parse ! rtph264pay name=pay0 pt=96 )";
    gst_rtsp_media_factory_set_launch(factory, launch.c_str());
    GstRTSPMountPoints* mounts = gst_rtsp_server_get_mount_points(server);
    gst_rtsp_mount_points_add_factory(mounts, "/bare", factory);
    g_object_unref(mounts);
    if (gst_rtsp_server_attach(server, nullptr) == 0) return 1;
    g_unix_signal_add(SIGTERM, [](gpointer data) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(data));
        return G_SOURCE_REMOVE;
    }, loop);
    g_main_loop_run(loop);
    g_object_unref(server);
    g_main_loop_unref(loop);
    return 0;
}

}  // namespace

// Checked before the bus test, so the child bare server starts directly without rerunning on a
// private bus.
int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == kBareServerOption) return RunBareServer(std::atoi(argv[2]), argv[3]);
    if (std::getenv("DBUS_SYSTEM_BUS_ADDRESS") == nullptr) {
        return bare_dbus::RerunOnPrivateBus(VORN_PRIVATE_BUS_WRAPPER, argc, argv);
    }
    benchmark::Initialize(&argc, argv);
    gst_init(nullptr, nullptr);
    ReplaydBoard board;
    if (!board.Start(kRecordSeconds, true)) return 1;
    configPath = board.ConfigPath();
    archivePort = board.ArchivePort();
    barePort = FreePort();
    // Reruns this executable through /proc/self/exe with the option, the port and the recorded
    // video path: exactly the four arguments main checks for.
    Process bare({std::filesystem::read_symlink("/proc/self/exe").string(), kBareServerOption, std::to_string(barePort),
                  board.VideoPath()});
    if (!WaitUntil([] { return Accepts(barePort); })) {
        std::fprintf(stderr, "the bare server did not start\n");
        return 1;
    }
    benchmark::RegisterBenchmark("BM_ReplaydPlaybackRss", BM_ReplaydPlaybackRss, board.ReplaydPid(), bare.Pid())
        ->Iterations(1)
        ->Unit(benchmark::kSecond)
        ->UseRealTime();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
