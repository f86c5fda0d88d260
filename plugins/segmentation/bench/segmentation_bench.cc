// CPU cost of recording through the "segmentation" element against writing
// the same buffers with filesink, both into tmpfs: one minute of H.264 at
// 3 Mbit/s (25 fps, a key frame per second) with 8 kHz 16-bit PCM, pushed as
// fast as it goes, in chunks of 300 s (the factory setting: one chunk a
// minute) and of 2 s (the shortest). The paired run alternates the two
// minute by minute and gives the ratio of each pair (min and median), so
// that both sides see the same machine. Also the RSS after 1 and after 10
// minutes of 2 s chunks.

#include <benchmark/benchmark.h>
#include <gst/check/gstharness.h>
#include <gst/gst.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "../tests/recording_pipeline.h"
#include "../tests/test_files.h"

namespace {

constexpr int kFramesPerSecond = 25;
constexpr gsize kKeyFrameBytes = 60000;
constexpr gsize kDeltaFrameBytes = 13125;  // 375 000 bytes per second with the key frame
constexpr gsize kAudioBufferBytes = 320;   // 20 ms of 8 kHz 16-bit mono
constexpr GstClockTime kFrame = GST_SECOND / kFramesPerSecond;
constexpr GstClockTime kAudioBuffer = 20 * GST_MSECOND;

// One minute of both streams in timestamp order; every buffer is reused for
// every minute pushed (only its time stamps move on).
struct Media {
  struct Item {
    GstBuffer* buffer;
    bool video;
  };
  std::vector<Item> items;
  std::uint64_t bytes = 0;

  Media() {
    std::size_t audio = 0;
    for (int frame = 0; frame < 60 * kFramesPerSecond; ++frame) {
      const GstClockTime pts = frame * kFrame;
      for (; audio * kAudioBuffer <= pts; ++audio) Add(kAudioBufferBytes, audio * kAudioBuffer, kAudioBuffer, true, false);
      const bool key = frame % kFramesPerSecond == 0;
      Add(key ? kKeyFrameBytes : kDeltaFrameBytes, pts, kFrame, key, true);
    }
    for (; audio < 3000; ++audio) Add(kAudioBufferBytes, audio * kAudioBuffer, kAudioBuffer, true, false);
  }
  ~Media() {
    for (auto& item : items) gst_buffer_unref(item.buffer);
  }

  void Add(gsize size, GstClockTime pts, GstClockTime duration, bool key, bool video) {
    GstBuffer* buffer = gst_buffer_new_allocate(nullptr, size, nullptr);
    gst_buffer_memset(buffer, 0, static_cast<guint8>(items.size()), size);
    GST_BUFFER_PTS(buffer) = pts;
    GST_BUFFER_DURATION(buffer) = duration;
    if (!key) GST_BUFFER_FLAG_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT);
    items.push_back({buffer, video});
    bytes += size;
  }

  // Pushes one minute shifted by minute; false when a push failed.
  bool Push(GstHarness* video, GstHarness* audio, int minute) const {
    for (const auto& item : items) {
      GstBuffer* buffer = gst_buffer_copy(item.buffer);  // shares the memory
      GST_BUFFER_PTS(buffer) += minute * 60 * GST_SECOND;
      if (gst_harness_push(item.video ? video : audio, buffer) != GST_FLOW_OK) return false;
    }
    return true;
  }
};

const Media& TheMedia() {
  static const Media media;
  return media;
}

double ProcessCpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// A field of /proc/self/status in KiB: "VmRSS:" (now) or "VmHWM:" (peak).
long StatusKiB(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string key;
  long value = 0;
  while (status >> key) {
    if (key == field) {
      status >> value;
      return value;
    }
    status.ignore(256, '\n');
  }
  return 0;
}

// Median CPU seconds per MB (10^6 bytes) over the iterations of a run: each
// iteration is one minute of media, and the median stays put when the
// machine is shared.
double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double MedianPerMb(const std::vector<double>& seconds) { return Median(seconds) / (TheMedia().bytes / 1e6); }

// Paired minutes of one chunk length: element CPU over filesink CPU.
struct PairedFigures {
  double ratio_min = 0;
  double ratio_median = 0;
  double element_cpu_per_mb = 0;
  double filesink_cpu_per_mb = 0;
  std::size_t pairs = 0;
};

struct Figures {
  double element_cpu_per_mb = 0;
  double filesink_cpu_per_mb = 0;
  std::map<int, PairedFigures, std::greater<>> paired;  // by chunk seconds, longest first
  long rss_after_1_minute = 0;
  long rss_after_10_minutes = 0;
  long peak_rss_after_1_minute = 0;
  long peak_rss_after_10_minutes = 0;
} figures;

GstBusSyncReply DropMessage(GstBus*, GstMessage* message, gpointer) {
  gst_message_unref(message);
  return GST_BUS_DROP;
}

void SendEvent(GstHarness* harness, const std::string& structure) {
  gst_harness_push_event(harness, gst_event_new_custom(GST_EVENT_CUSTOM_DOWNSTREAM,
                                                       gst_structure_new_from_string(structure.c_str())));
}

// The element recording both streams into dir, its messages taken and
// dropped by a bus handler as the media daemon's bus watch takes them.
class Recorder {
 public:
  explicit Recorder(const std::string& dir) : dir_(dir) {
    element_ = gst_element_factory_make("segmentation", "segmentation_ch_id_1");
    if (!element_) {
      std::fprintf(stderr, "segmentation element not found (GST_PLUGIN_PATH)\n");
      std::exit(1);
    }
    gst_object_ref_sink(element_);
    bus_ = gst_bus_new();
    gst_bus_set_sync_handler(bus_, DropMessage, nullptr, nullptr);
    gst_element_set_bus(element_, bus_);
    video_ = gst_harness_new_with_element(element_, "h264_1", nullptr);
    audio_ = gst_harness_new_with_element(element_, "pcm16_1", nullptr);
    gst_harness_play(video_);
    gst_harness_set_src_caps_str(video_, "video/x-h264,framerate=25/1,alignment=nal,stream-format=byte-stream");
    gst_harness_set_src_caps_str(audio_, "audio/x-raw,format=S16LE,channels=1,rate=8000");
    for (GstHarness* harness : {video_, audio_}) SendEvent(harness, segmentation::test::StorageChangeEvent(dir));
  }
  ~Recorder() {
    gst_harness_teardown(audio_);
    gst_harness_teardown(video_);
    gst_element_set_state(element_, GST_STATE_NULL);
    gst_object_unref(bus_);
    gst_object_unref(element_);
  }

  void Enable(bool on, int chunk_seconds = 2) {
    for (GstHarness* harness : {video_, audio_})
      SendEvent(harness, on ? segmentation::test::RecordEnableEvent(chunk_seconds)
                            : segmentation::test::kRecordDisableEvent);
  }
  bool Push(int minute) { return TheMedia().Push(video_, audio_, minute); }
  void RemoveFiles() {
    for (const auto& name : segmentation::test::ListFiles(dir_)) std::remove((dir_ + "/" + name).c_str());
  }

 private:
  std::string dir_;
  GstElement* element_ = nullptr;
  GstBus* bus_ = nullptr;
  GstHarness* video_ = nullptr;
  GstHarness* audio_ = nullptr;
};

void BM_SegmentationElement(benchmark::State& state) {
  segmentation::test::TempDir dir("/dev/shm");
  Recorder recorder(dir.path());
  std::vector<double> cpu;
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    const double start = ProcessCpuSeconds();
    recorder.Enable(true);
    if (!recorder.Push(0)) state.SkipWithError("push failed");
    recorder.Enable(false);  // the last chunks are closed
    cpu.push_back(ProcessCpuSeconds() - start);
    bytes += TheMedia().bytes;
    state.PauseTiming();
    recorder.RemoveFiles();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  figures.element_cpu_per_mb = MedianPerMb(cpu);
  state.counters["cpu_ms_per_MB"] = figures.element_cpu_per_mb * 1e3;
}

// Plain filesinks writing each stream into one file.
class Filesinks {
 public:
  explicit Filesinks(const segmentation::test::TempDir& dir) : dir_(dir) {
    for (int i = 0; i < 2; ++i) {
      sinks_[i] = gst_element_factory_make("filesink", kNames[i]);
      g_object_set(sinks_[i], "sync", FALSE, "async", FALSE, "location", (dir / kNames[i]).c_str(), nullptr);
      harnesses_[i] = gst_harness_new_with_element(sinks_[i], "sink", nullptr);
      gst_harness_set_src_caps_str(harnesses_[i], i == 0 ? "video/x-h264" : "audio/x-raw");
    }
  }
  ~Filesinks() {
    for (GstHarness* harness : harnesses_) gst_harness_teardown(harness);
    for (GstElement* sink : sinks_) gst_object_unref(sink);
  }

  // One minute into fresh files; false when a push failed.
  bool Record() {
    for (GstElement* sink : sinks_) gst_element_set_state(sink, GST_STATE_PLAYING);  // opens the file
    const bool pushed = TheMedia().Push(harnesses_[0], harnesses_[1], 0);
    for (GstElement* sink : sinks_) gst_element_set_state(sink, GST_STATE_READY);  // closes it
    return pushed;
  }
  void RemoveFiles() {
    for (const char* name : kNames) std::remove((dir_ / name).c_str());
  }

 private:
  static constexpr const char* kNames[2] = {"video", "audio"};
  const segmentation::test::TempDir& dir_;
  GstElement* sinks_[2] = {};
  GstHarness* harnesses_[2] = {};
};

void BM_Filesink(benchmark::State& state) {
  segmentation::test::TempDir dir("/dev/shm");
  Filesinks filesinks(dir);
  std::vector<double> cpu;
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    const double start = ProcessCpuSeconds();
    if (!filesinks.Record()) state.SkipWithError("push failed");
    cpu.push_back(ProcessCpuSeconds() - start);
    bytes += TheMedia().bytes;
    state.PauseTiming();  // freeing the pages is no part of either measurement
    filesinks.RemoveFiles();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  figures.filesink_cpu_per_mb = MedianPerMb(cpu);
  state.counters["cpu_ms_per_MB"] = figures.filesink_cpu_per_mb * 1e3;
}

// Each iteration records one minute with filesink and the same minute with
// the element in chunks of state.range(0) seconds, one right after the other.
void BM_ElementOverFilesink(benchmark::State& state) {
  const int chunk_seconds = static_cast<int>(state.range(0));
  segmentation::test::TempDir sink_dir("/dev/shm");
  segmentation::test::TempDir element_dir("/dev/shm");
  Filesinks filesinks(sink_dir);
  Recorder recorder(element_dir.path());
  std::vector<double> ratios, element_cpu, filesink_cpu;
  for (auto _ : state) {
    double start = ProcessCpuSeconds();
    if (!filesinks.Record()) state.SkipWithError("push failed");
    filesink_cpu.push_back(ProcessCpuSeconds() - start);
    start = ProcessCpuSeconds();
    recorder.Enable(true, chunk_seconds);
    if (!recorder.Push(0)) state.SkipWithError("push failed");
    recorder.Enable(false);
    element_cpu.push_back(ProcessCpuSeconds() - start);
    ratios.push_back(element_cpu.back() / filesink_cpu.back());
    state.PauseTiming();
    filesinks.RemoveFiles();
    recorder.RemoveFiles();
    state.ResumeTiming();
  }
  PairedFigures& paired = figures.paired[chunk_seconds];
  paired.pairs = ratios.size();
  paired.ratio_min = ratios.empty() ? 0 : *std::min_element(ratios.begin(), ratios.end());
  paired.ratio_median = Median(ratios);
  paired.element_cpu_per_mb = MedianPerMb(element_cpu);
  paired.filesink_cpu_per_mb = MedianPerMb(filesink_cpu);
  state.counters["ratio_min"] = paired.ratio_min;
  state.counters["ratio_median"] = paired.ratio_median;
}

// Ten minutes of 2 s chunks; files are removed every minute so that only the
// process's own memory is measured.
void BM_SegmentationMemory(benchmark::State& state) {
  segmentation::test::TempDir dir("/dev/shm");
  for (auto _ : state) {
    Recorder recorder(dir.path());
    recorder.Enable(true);
    for (int minute = 0; minute < 10; ++minute) {
      if (!recorder.Push(minute)) state.SkipWithError("push failed");
      recorder.RemoveFiles();
      if (minute == 0) {
        figures.rss_after_1_minute = StatusKiB("VmRSS:");
        figures.peak_rss_after_1_minute = StatusKiB("VmHWM:");
      }
    }
    figures.rss_after_10_minutes = StatusKiB("VmRSS:");
    figures.peak_rss_after_10_minutes = StatusKiB("VmHWM:");
    recorder.Enable(false);
    recorder.RemoveFiles();
  }
  state.counters["rss_1min_KiB"] = static_cast<double>(figures.rss_after_1_minute);
  state.counters["rss_10min_KiB"] = static_cast<double>(figures.rss_after_10_minutes);
}

BENCHMARK(BM_Filesink)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->MinTime(2.0);
BENCHMARK(BM_SegmentationElement)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->MinTime(2.0);
BENCHMARK(BM_ElementOverFilesink)
    ->ArgName("chunk_s")
    ->Arg(300)
    ->Arg(2)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->MinTime(4.0);
BENCHMARK(BM_SegmentationMemory)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  setenv("GST_PLUGIN_PATH", VORN_PLUGIN_DIR, 0);
  gst_init(&argc, &argv);
  TheMedia();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (figures.element_cpu_per_mb > 0 && figures.filesink_cpu_per_mb > 0)
    std::printf("\nCPU per recorded MB (median minute): segmentation %.3f ms, filesink %.3f ms (%.2fx)\n",
                figures.element_cpu_per_mb * 1e3, figures.filesink_cpu_per_mb * 1e3,
                figures.element_cpu_per_mb / figures.filesink_cpu_per_mb);
  for (const auto& [chunk_seconds, paired] : figures.paired)
    std::printf("Paired minutes of %d s chunks (%zu): segmentation %.3f ms, filesink %.3f ms per MB (medians); "
                "ratio min %.2fx, median %.2fx\n",
                chunk_seconds, paired.pairs, paired.element_cpu_per_mb * 1e3, paired.filesink_cpu_per_mb * 1e3,
                paired.ratio_min, paired.ratio_median);
  if (figures.rss_after_10_minutes > 0)
    std::printf("RSS of 2 s chunks: %ld KiB after 1 minute, %ld KiB after 10 minutes "
                "(peak %ld KiB, %ld KiB)\n",
                figures.rss_after_1_minute, figures.rss_after_10_minutes, figures.peak_rss_after_1_minute,
                figures.peak_rss_after_10_minutes);
  return 0;
}
