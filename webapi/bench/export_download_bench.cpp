// A 30-minute recording (H.264 at 25 fps, mu-law audio, about 690 MB) as an
// AVI export through nginx and webd, downloaded with curl, beside nginx
// serving a plain file of the same size; and webd's processor time per
// exported MB. The AVI is made on the fly from the recorded files each time.
#include <benchmark/benchmark.h>

#include <fstream>
#include <memory>

#include "bare_libdbus.h"
#include "bench_board.h"
#include "chunk_fixture.h"

using namespace webd_bench;

namespace {

constexpr int kSeconds = 30 * 60;
constexpr int kFps = 25;
constexpr uint32_t kFrameSize = 15000;  // about 3 Mbit/s
constexpr int kRate = 8000;

int httpPort = 0;
int plainPort = 0;
pid_t webdPid = -1;

// The recording, as the recorder leaves it in a slot.
void Record(const std::string& slot) {
    const int frames = kSeconds * kFps;
    std::vector<uint32_t> sizes(frames, kFrameSize);
    std::vector<bool> keys(frames);
    for (int i = 0; i < frames; i += kFps) keys[i] = true;
    ExportFixture::MakeSyntheticVideoChunk(slot, "2024-05-01_10-00-00.h264_0", sizes, keys, kFps);
    std::vector<uint8_t> audio(static_cast<size_t>(kSeconds) * kRate);
    for (size_t i = 0; i < audio.size(); ++i) audio[i] = static_cast<uint8_t>(i * 7);
    ExportFixture::WriteFile(slot + "/2024-05-01_10-00-00.u-law_0", audio);
}

std::string DescriptorJson(const std::string& slot) {
    return "{\"return_code\":" + std::to_string(0x10000 + 0x20000 + 68) +
           ",\"export_type\":\"avi\",\"export_name\":\"thirty\",\"session\":\"$request.session\",\"chunk_id\":1,"
           "\"chunk_start_time\":1714557600,\"record_path\":\"" + slot +
           "\",\"chunk_video_file_name\":\"2024-05-01_10-00-00.h264_0\","
           "\"chunk_video_index_file_name\":\"2024-05-01_10-00-00.h264_0.index\",\"video_codec\":\"h264\","
           "\"video_framerate\":25,\"video_width\":720,\"video_height\":576,"
           "\"chunk_audio_file_name\":\"2024-05-01_10-00-00.u-law_0\",\"audio_codec\":\"u-law\","
           "\"audio_samplerate\":8000,\"audio_channel_count\":1}";
}

// curl's bytes received, or 0 when the download failed.
double CurlDownload(const std::string& url, const std::string& output = "/dev/null") {
    const std::string command = "curl -s -f -o '" + output + "' -w '%{size_download}' '" + url + "'";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return 0;
    char text[64] = {};
    const size_t got = std::fread(text, 1, sizeof(text) - 1, pipe);
    text[got] = '\0';
    return pclose(pipe) == 0 ? std::atof(text) : 0;
}

// Processor seconds a process has used (user and system).
double CpuSeconds(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    unsigned long long user = 0, system = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) user = std::stoull(field);
        if (i == 15) system = std::stoull(field);
    }
    return static_cast<double>(user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

template <typename Download>
void MeasureDownloads(benchmark::State& state, Download download) {
    double bytes = 0;
    for (auto _ : state) {
        const double got = download();
        if (got <= 0) {
            state.SkipWithError("download failed");
            break;
        }
        bytes += got;
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    state.counters["MB"] = bytes / state.iterations() / 1e6;
}

// Ours: the export made and streamed by webd, through nginx.
void BM_AviExportThroughWebd(benchmark::State& state) {
    const double cpuBefore = CpuSeconds(webdPid);
    double bytes = 0;
    MeasureDownloads(state, [&] {
        const double got =
            CurlDownload("http://127.0.0.1:" + std::to_string(httpPort) + "/api?act=get_chunk&session=bench&reply=thirty");
        bytes += got;
        return got;
    });
    if (bytes > 0) state.counters["webd_cpu_s_per_MB"] = (CpuSeconds(webdPid) - cpuBefore) / (bytes / 1e6);
}

// The bare road: nginx sending a file of the same size from disk.
void BM_PlainFileThroughNginx(benchmark::State& state) {
    MeasureDownloads(state, [] { return CurlDownload("http://127.0.0.1:" + std::to_string(plainPort) + "/thirty.avi"); });
}

BENCHMARK(BM_PlainFileThroughNginx)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_AviExportThroughWebd)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
    if (std::getenv("DBUS_SYSTEM_BUS_ADDRESS") == nullptr) {
        return bare_dbus::RerunOnPrivateBus(VORN_PRIVATE_BUS_WRAPPER, argc, argv);
    }
    benchmark::Initialize(&argc, argv);
    Board board;
    if (!board.Ready()) return 1;
    const std::string slot = board.Root() + "/media/sd1";
    Record(slot);

    const std::string replies = board.Root() + "/standin";
    std::system(("mkdir -p '" + replies + "'").c_str());
    std::ofstream(replies + "/thirty.json") << DescriptorJson(slot);
    setenv("HELMD_STANDIN_DIR", replies.c_str(), 1);
    Process helmd({Binary("webd_helmd_standin")});
    if (!WaitInitialized(kHelmdBusName)) return 1;

    Gateway gateway(board);
    // nginx's own file server beside the site, for the plain file.
    const std::string files = board.Root() + "/var/www";
    plainPort = FreePort();
    std::ofstream(gateway.ExtraConfDirectory() + "/plain.conf")
        << "server { listen 127.0.0.1:" << plainPort << "; access_log off; root " << files << "; }\n";
    if (!gateway.StartWebServer(board)) {
        std::fprintf(stderr, "webd or nginx did not start\n");
        return 1;
    }
    httpPort = gateway.HttpPort();
    webdPid = gateway.WebdPid();
    // The plain file is the export itself, so both roads send the same bytes.
    std::system(("mkdir -p '" + files + "'").c_str());
    if (CurlDownload("http://127.0.0.1:" + std::to_string(httpPort) + "/api?act=get_chunk&session=bench&reply=thirty",
                     files + "/thirty.avi") <= 0) {
        std::fprintf(stderr, "the export failed\n");
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
