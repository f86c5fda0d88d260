// CPU the recorder costs a channel beyond its encoder. Three pipelines run in
// turn, each for a phase of wall time, and the process's CPU time (user +
// system, every thread, from getrusage) is taken over each phase:
//   capture  the channel's capture source into a fakesink;
//   bare     the same capture source, a queue and the recording encoder
//            (same settings) into a fakesink;
//   ours     the record channel as mediad builds it (synchroniser,
//            detectors, audio capture, recorder "segmentation", chunk rows
//            through the storage manager) recording onto an ext4 image.
// The encoder's own CPU is bare - capture; the recorder's overhead is
// ours - bare, given as a percentage of the encoder's CPU. The phases take
// turns round by round, so a change of the machine's load falls on all of
// them alike.
//
// Run it on a build without sanitizers, as root (the image is mounted in a
// private mount namespace), with the board's plug-ins:
//   GST_PLUGIN_PATH=build-rel/lib/gstreamer-1.0 VORN_ROOT=/tmp/bench-board/test-roots/overhead
//   build-rel/bench/recorder_overhead_bench
// VORN_BENCH_PHASE_SECONDS sets the phase (60 s: five rounds record five
// minutes), VORN_BENCH_CHUNK_SECONDS the chunk length (2 s, the most
// storage work; the factory setting is 300 s).

#include <benchmark/benchmark.h>
#include <gst/gst.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/constants.h"
#include "common/gstreamer/gstreamer_element.h"
#include "common/logging.h"
#include "common/paths.h"
#include "media/bench/bench_board.h"
#include "media/channels/channel_messages.h"
#include "media/mediad.h"
#include "media/storage/storage_manager.h"
#include "media/storage/storage_params.h"
#include "slot_images.h"

namespace {

using namespace vorn;

constexpr int kRounds = 5;

int SecondsFromEnvironment(const char* name, int fallback) {
    const char* seconds = std::getenv(name);
    return seconds != nullptr ? std::max(1, std::atoi(seconds)) : fallback;
}

std::chrono::seconds PhaseLength() {
    return std::chrono::seconds(SecondsFromEnvironment("VORN_BENCH_PHASE_SECONDS", 60));
}

double ProcessCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The process's CPU seconds over `length` of wall time from now.
double CpuOver(std::chrono::seconds length) {
    const double before = ProcessCpuSeconds();
    std::this_thread::sleep_for(length);
    return ProcessCpuSeconds() - before;
}

// CPU seconds of every thread of the process, by thread id, with its name.
struct ThreadCpu {
    std::string name;
    double seconds = 0;
};

std::map<std::string, ThreadCpu> ThreadCpuNow() {
    std::map<std::string, ThreadCpu> threads;
    const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream file(task.path() / "stat");
        std::ostringstream copy;
        copy << file.rdbuf();  // a thread that has ended gives nothing, not a throw
        const std::string stat = copy.str();
        const auto open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        std::istringstream fields(stat.substr(close + 2));
        std::string field;
        double user = 0, system = 0;
        for (int i = 3; i <= 15 && fields >> field; ++i) {
            if (i == 14) user = std::atof(field.c_str());
            if (i == 15) system = std::atof(field.c_str());
        }
        threads[task.path().filename()] = {stat.substr(open + 1, close - open - 1), (user + system) / tick};
    }
    return threads;
}

// The CPU seconds each thread name took between two snapshots (threads
// that ended in between are missing), added up over calls.
void AddThreadCpu(const std::map<std::string, ThreadCpu>& before, const std::map<std::string, ThreadCpu>& after,
                  std::map<std::string, double>& byName) {
    for (const auto& [tid, thread] : after) {
        const auto earlier = before.find(tid);
        byName[thread.name] += thread.seconds - (earlier != before.end() ? earlier->second.seconds : 0);
    }
}

// The capture source as the channels manager makes it for video source 0,
// followed by `tail`, in a pipeline of its own.
class LaunchedPipeline {
public:
    explicit LaunchedPipeline(const std::string& tail) {
        const std::string description =
            "mcfwcapture name=vsrc_ch_id_0 do-timestamp=false channel_id=0 overlay=true "
            "timezone=\"" +
            bench::SqlValue("SELECT timezone FROM time_config;") +
            "\" framerate=25/1 ! video/x-raw,format=NV12,width=720,height=576 ! " + tail;
        GError* error = nullptr;
        pipeline_ = gst_parse_launch(description.c_str(), &error);
        if (pipeline_ == nullptr || error != nullptr) {
            throw std::runtime_error(description + ": " + (error != nullptr ? error->message : "no pipeline"));
        }
        if (gst_element_set_state(pipeline_, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE ||
            gst_element_get_state(pipeline_, nullptr, nullptr, 10 * GST_SECOND) != GST_STATE_CHANGE_SUCCESS) {
            gst_element_set_state(pipeline_, GST_STATE_NULL);
            gst_object_unref(pipeline_);
            throw std::runtime_error(description + ": does not play");
        }
    }
    ~LaunchedPipeline() {
        gst_element_set_state(pipeline_, GST_STATE_NULL);
        gst_object_unref(pipeline_);
    }
    LaunchedPipeline(const LaunchedPipeline&) = delete;
    LaunchedPipeline& operator=(const LaunchedPipeline&) = delete;

private:
    GstElement* pipeline_ = nullptr;
};

// Channel 0 recording as in mediad: the media pipeline with its bus watch,
// element messages on the channel's ordered queue into the channels
// manager, chunks entered through the storage manager.
class RecordingChannel : private PipelineListener {
public:
    explicit RecordingChannel(std::shared_ptr<StorageManager> storage)
        : messages_([this](long long id, const std::string& text) {
              if (ChannelsManager* channels = channels_.load()) channels->PushMessage(id, text);
          }) {
        ChannelsManager::Hooks hooks;
        hooks.storage = storage;
        hooks.chooseSlot = [storage](const std::function<void(STORAGE_SLOT_ID_LIST)>& send) {
            const STORAGE_SLOT_ID_LIST slot = storage->SelectSlot();
            send(slot);
            return slot;
        };
        media_ = std::make_unique<MediaPipeline>(static_cast<PipelineListener*>(this), hooks);
        channels_ = &media_->Channels();
        if (!media_->Play()) throw std::runtime_error("the media pipeline does not play");
        media_->Channels().AddChannel(0);
        media_->Channels().StartChannel(0);
        if (!media_->Channels().ChannelOf(0).IsRecording()) throw std::runtime_error("channel 0 does not record");
    }
    ~RecordingChannel() {
        media_->Channels().StopChannel(0);
        channels_ = nullptr;
        messages_.WaitIdle();
        media_.reset();
    }
    RecordingChannel(const RecordingChannel&) = delete;
    RecordingChannel& operator=(const RecordingChannel&) = delete;

    std::uint64_t Drops() { return media_->Channels().ChannelOf(0).RecordQueueDrops(); }

private:
    void OnPipelineError() override { std::fprintf(stderr, "pipeline error (logged)\n"); }
    void OnElementMessage(long long channelId, const std::string& text) override { messages_.Push(channelId, text); }

    ChannelMessageQueues messages_;
    std::unique_ptr<MediaPipeline> media_;
    // Null while the pipeline is being built or taken down.
    std::atomic<ChannelsManager*> channels_{nullptr};
};

// The board with one medium, the disk, and channel 0 recording video and
// audio (channel 1 off, no live stream).
class Board {
public:
    Board() {
        bench::LayOutBoard();
        SetStorageMinimumReserve(1 << 20);
        std::filesystem::remove(RootPath("/proc/mounts"));  // the images' layout links it again
        images_ = std::make_unique<storage_test::SlotImages>(std::array<int, 3>{0, 0, 1024});
        bench::Sql(
            "UPDATE record_channel_list SET record_channel_enable=(record_channel_id=0), record_enable=1, "
            "max_duration=" +
            std::to_string(SecondsFromEnvironment("VORN_BENCH_CHUNK_SECONDS", 2)) + ";");
        bench::Sql(
            "UPDATE video_source_list SET video_enable=1, video_codec='h264', video_framerate=25, "
            "video_format_id=0, video_activity_detector_enable=0;");
        bench::Sql(
            "UPDATE audio_source_list SET audio_enable=1, audio_format_id=11, audio_activity_detector_enable=0;");
        bench::Sql("UPDATE stream_list SET stream_enable=0;");
        storage_ = std::make_shared<StorageManager>(images_->MakeSlots(), std::chrono::hours(1));
        // A slot is chosen once every slot has been looked at.
        for (const auto slot : {STORAGE_SLOT_SD1, STORAGE_SLOT_SD2, STORAGE_SLOT_HDD}) storage_->InitSlot(slot);
    }
    ~Board() {
        storage_->FlushRefresh();
        storage_.reset();
        images_.reset();
    }
    const std::shared_ptr<StorageManager>& Storage() const { return storage_; }
    std::string Bitrate() const {
        return bench::SqlValue("SELECT video_bitrate FROM video_source_list WHERE video_source_id=0;");
    }
    long long ClosedChunks() const {
        const std::string count = RunSqliteTool(StorageManager::GetMountPath(STORAGE_SLOT_HDD) + kStorageDatabaseFile,
                                                "SELECT count(*) FROM chunk WHERE chunk_finish=1;");
        return std::atoll(count.c_str());
    }

private:
    std::unique_ptr<storage_test::SlotImages> images_;
    std::shared_ptr<StorageManager> storage_;
};

Board* board = nullptr;

void BM_RecorderOverhead(benchmark::State& state) {
    const std::chrono::seconds phase = PhaseLength();
    const std::string encoder =
        "queue ! mcfwvenc format=h264 copy-on-output=true framerate=25/1 bitrate=" + board->Bitrate() +
        " channel_id=0 ! fakesink sync=false";
    double capture = 0, bare = 0, ours = 0, wall = 0;
    std::uint64_t drops = 0;
    std::map<std::string, double> oursByThread;
    const long long chunksBefore = board->ClosedChunks();
    for (auto _ : state) {
        {
            LaunchedPipeline pipeline("fakesink sync=false");
            capture += CpuOver(phase);
        }
        {
            LaunchedPipeline pipeline(encoder);
            bare += CpuOver(phase);
        }
        {
            RecordingChannel channel(board->Storage());
            const auto threadsBefore = ThreadCpuNow();
            ours += CpuOver(phase);
            AddThreadCpu(threadsBefore, ThreadCpuNow(), oursByThread);
            drops += channel.Drops();
        }
        wall += std::chrono::duration<double>(phase).count();
        state.SetIterationTime(std::chrono::duration<double>(phase).count());
    }
    const double encoderCpu = bare - capture;
    const double overhead = ours - bare;
    state.counters["capture_cpu_pct"] = 100 * capture / wall;
    state.counters["bare_cpu_pct"] = 100 * bare / wall;
    state.counters["ours_cpu_pct"] = 100 * ours / wall;
    state.counters["encoder_cpu_pct"] = 100 * encoderCpu / wall;
    state.counters["overhead_of_encoder_pct"] = encoderCpu > 0 ? 100 * overhead / encoderCpu : -1;
    state.counters["closed_chunks"] = static_cast<double>(board->ClosedChunks() - chunksBefore);
    state.counters["queue_drops"] = static_cast<double>(drops);
    std::vector<std::pair<double, std::string>> threads;
    for (const auto& [name, seconds] : oursByThread) threads.emplace_back(seconds, name);
    std::sort(threads.rbegin(), threads.rend());
    std::printf("recording channel by thread, %% of one core:");
    for (const auto& [seconds, name] : threads) {
        if (seconds > 0) std::printf(" %s %.2f;", name.c_str(), 100 * seconds / wall);
    }
    std::printf("\n");
    std::printf(
        "recorded %.0f s; CPU of one core: capture %.2f%%, bare (capture+encoder) %.2f%%, ours (recording "
        "channel) %.2f%%; encoder %.2f%%; recorder overhead %.2f%% of one core = %.1f%% of the encoder\n",
        wall, 100 * capture / wall, 100 * bare / wall, 100 * ours / wall, 100 * encoderCpu / wall,
        100 * overhead / wall, encoderCpu > 0 ? 100 * overhead / encoderCpu : -1.0);
}

BENCHMARK(BM_RecorderOverhead)->UseManualTime()->Iterations(kRounds)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
    gst_init(&argc, &argv);
    setenv("VORN_RTSPSINK_ADDRESS", "127.0.0.1", 1);
    benchmark::Initialize(&argc, argv);
    // VORN_BENCH_LOG=1 shows the system's log lines.
    if (std::getenv("VORN_BENCH_LOG") != nullptr) {
        SetLogSink([](int, const std::string& line) { std::fprintf(stderr, "log: %s\n", line.c_str()); });
    }
    Board theBoard;
    board = &theBoard;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    board = nullptr;
    return 0;
}
