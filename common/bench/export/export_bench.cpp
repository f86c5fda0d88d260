// Export throughput against a plain read of the same recorded files.
//
// A 300 s chunk at 3 Mbit/s (25 fps, a key frame every second) with 8 kHz
// mu-law audio, made of random bytes with a valid index, is exported to AVI
// (video with audio) and to WAV into a writer that only counts bytes. The
// baselines read the same files with a plain 64 KiB read loop. The page cache
// is warm for both (every benchmark runs many times over the same files).
// Throughput is counted in input bytes, so the figures compare directly.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include "common/export/export.h"

namespace {

constexpr int kSeconds = 300;
constexpr int kFps = 25;
constexpr int kBytesPerSecond = 3000000 / 8;
constexpr int kSampleRate = 8000;

class CountingWriter : public Export::Writer {
public:
    void Write(const void*, size_t size) override { count += size; }
    uint64_t count = 0;
};

// The recorded files, written once for the whole run.
struct Chunk {
    std::string dir;
    std::string video;
    std::string index;
    std::string audio;

    Chunk() {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/vorn-export-bench-XXXXXX";
        if (!mkdtemp(pattern.data())) std::abort();
        dir = pattern;
        video = dir + "/chunk.h264_0";
        index = video + ".index";
        audio = dir + "/chunk.u-law_0";

        std::mt19937 random(7);
        std::FILE* data = std::fopen(video.c_str(), "wb");
        std::FILE* records = std::fopen(index.c_str(), "wb");
        std::fputc(5, records);
        const int frameBytes = kBytesPerSecond / kFps;
        std::uniform_int_distribution<int> jitter(-frameBytes / 3, frameBytes / 3);
        std::vector<uint8_t> frame;
        uint32_t offset = 0;
        for (int i = 0; i < kSeconds * kFps; ++i) {
            const bool key = i % kFps == 0;
            frame.resize(static_cast<size_t>(frameBytes + jitter(random) + (key ? frameBytes : 0)));
            for (auto& byte : frame) byte = static_cast<uint8_t>(random());
            const uint8_t record[5] = {static_cast<uint8_t>(offset), static_cast<uint8_t>(offset >> 8),
                                       static_cast<uint8_t>(offset >> 16), static_cast<uint8_t>(offset >> 24),
                                       static_cast<uint8_t>(key)};
            std::fwrite(record, 1, sizeof record, records);
            std::fwrite(frame.data(), 1, frame.size(), data);
            offset += static_cast<uint32_t>(frame.size());
        }
        std::fclose(records);
        std::fclose(data);

        std::vector<uint8_t> samples(static_cast<size_t>(kSeconds) * kSampleRate);
        for (auto& byte : samples) byte = static_cast<uint8_t>(random());
        std::FILE* sound = std::fopen(audio.c_str(), "wb");
        std::fwrite(samples.data(), 1, samples.size(), sound);
        std::fclose(sound);
    }

    ~Chunk() {
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
};

const Chunk& TheChunk() {
    static const Chunk chunk;
    return chunk;
}

int64_t FileSize(const std::string& path) { return static_cast<int64_t>(std::filesystem::file_size(path)); }

// The baseline: read(2) in 64 KiB blocks to the end of each file.
int64_t PlainRead(const std::vector<std::string>& paths) {
    static std::vector<char> block(64 * 1024);
    int64_t total = 0;
    for (const auto& path : paths) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ssize_t got;
        while ((got = ::read(fd, block.data(), block.size())) > 0) total += got;
        ::close(fd);
    }
    return total;
}

void BM_PlainReadVideoAndAudio(benchmark::State& state) {
    const Chunk& chunk = TheChunk();
    for (auto _ : state) benchmark::DoNotOptimize(PlainRead({chunk.index, chunk.video, chunk.audio}));
    state.SetBytesProcessed(state.iterations() *
                            (FileSize(chunk.index) + FileSize(chunk.video) + FileSize(chunk.audio)));
}

void BM_ExportAvi(benchmark::State& state) {
    const Chunk& chunk = TheChunk();
    uint64_t written = 0;
    for (auto _ : state) {
        Export::VideoSource video(0, kFps, 720, 576);
        video.AddFragment(chunk.video, chunk.index);
        Export::AudioSource audio(1, kSampleRate, 1);
        audio.AddFragment(chunk.audio);
        Export::AviStream avi(&audio, &video, 0, kSeconds, 0);
        CountingWriter writer;
        for (int i = 0; i < avi.GetSegmentCount(); ++i) avi.GetSegment(i).Write(writer);
        written = writer.count;
    }
    state.counters["output_bytes"] = static_cast<double>(written);
    state.SetBytesProcessed(state.iterations() *
                            (FileSize(chunk.index) + FileSize(chunk.video) + FileSize(chunk.audio)));
}

void BM_PlainReadAudio(benchmark::State& state) {
    const Chunk& chunk = TheChunk();
    for (auto _ : state) benchmark::DoNotOptimize(PlainRead({chunk.audio}));
    state.SetBytesProcessed(state.iterations() * FileSize(chunk.audio));
}

void BM_ExportWav(benchmark::State& state) {
    const Chunk& chunk = TheChunk();
    uint64_t written = 0;
    for (auto _ : state) {
        Export::AudioSource audio(1, kSampleRate, 1);
        audio.AddFragment(chunk.audio);
        Export::WaveStream wave(&audio, 0, kSeconds, 0);
        CountingWriter writer;
        for (int i = 0; i < wave.GetSegmentCount(); ++i) wave.GetSegment(i).Write(writer);
        written = writer.count;
    }
    state.counters["output_bytes"] = static_cast<double>(written);
    state.SetBytesProcessed(state.iterations() * FileSize(chunk.audio));
}

BENCHMARK(BM_PlainReadVideoAndAudio)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExportAvi)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainReadAudio)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ExportWav)->Unit(benchmark::kMicrosecond);

// Prints each export's throughput as a fraction of its plain read
// (--benchmark_repetitions=N compares the medians).
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        // One figure per benchmark: the single run, or the median of repetitions.
        for (const Run& run : runs) {
            const auto rate = run.counters.find("bytes_per_second");
            if (rate != run.counters.end() && (run.aggregate_name.empty() || run.aggregate_name == "median"))
                rates_[run.run_name.function_name] = rate->second;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        Print("AVI export / plain read", "BM_ExportAvi", "BM_PlainReadVideoAndAudio");
        Print("WAV export / plain read", "BM_ExportWav", "BM_PlainReadAudio");
    }

private:
    void Print(const char* what, const std::string& ours, const std::string& plain) {
        if (rates_.count(ours) && rates_.count(plain) && rates_[plain] > 0)
            std::printf("%s: %.2f (%.0f MB/s against %.0f MB/s)\n", what, rates_[ours] / rates_[plain],
                        rates_[ours] / 1e6, rates_[plain] / 1e6);
    }
    std::map<std::string, double> rates_;
};

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    TheChunk();
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
