// clockd's cost and its period, beside a bare libdbus ticker (a process of
// its own that holds a bus name and wakes once a second on a steady clock,
// sending one signal): the least any once-a-second daemon on the bus costs.
//
// BM_ClockdIdle: CPU share and RSS of both over VORN_CLOCKD_IDLE_SECONDS
// (default 60) with no timer due.
// BM_ClockdPassGaps: clockd with a timer that begins or ends in every second
// of VORN_CLOCKD_GAP_MINUTES (default 10), so each pass announces itself by a
// signal; the largest gap between consecutive signals of each process, as
// one listener receives them. Build without sanitizers for figures; the
// program runs itself on a private bus. VORN_CLOCKD_LOG names a file that
// receives the figures as well.
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bare_libdbus.h"
#include "bench_board.h"
#include "common/testing/signal_listener.h"

using namespace webd_bench;

namespace {

const char* const kBareTickerOption = "--bare-ticker";
const char* const kBareName = "org.example.BareTicker";
const char* const kBareInterface = "org.example.BareTicker";
const char* const kBareMember = "tick";

std::string boardRoot;
std::string selfPath;

double Setting(const char* name, double fallback) {
    const char* text = std::getenv(name);
    return text != nullptr ? std::atof(text) : fallback;
}

double LoadAverage() {
    double load[1] = {0};
    return getloadavg(load, 1) == 1 ? load[0] : -1;
}

void Log(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
    if (const char* path = std::getenv("VORN_CLOCKD_LOG")) std::ofstream(path, std::ios::app) << line << std::endl;
}

// CPU seconds (user + system) and VmRSS of a process.
struct Usage {
    double cpuSeconds = 0;
    long residentKb = -1;
};

Usage UsageOf(pid_t pid) {
    Usage usage;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    if (close != std::string::npos) {
        // Fields after the name: state is the 3rd field, utime the 14th, stime the 15th.
        std::istringstream fields(text.substr(close + 2));
        std::string field;
        unsigned long long utime = 0, stime = 0;
        for (int index = 3; fields >> field; ++index) {
            if (index == 14) utime = std::stoull(field);
            if (index == 15) {
                stime = std::stoull(field);
                break;
            }
        }
        usage.cpuSeconds = static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
    }
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) usage.residentKb = std::strtol(line.c_str() + 6, nullptr, 10);
    }
    return usage;
}

// The yardstick: holds a bus name and sends one signal a second on a steady schedule.
int RunBareTicker() {
    DBusConnection* connection = bare_dbus::BareConnect();
    if (connection == nullptr) return 1;
    DBusError error;
    dbus_error_init(&error);
    dbus_bus_request_name(connection, kBareName, DBUS_NAME_FLAG_REPLACE_EXISTING, &error);
    dbus_error_free(&error);
    auto deadline = std::chrono::steady_clock::now();
    for (;;) {
        deadline += std::chrono::seconds(1);
        std::this_thread::sleep_until(deadline);
        DBusMessage* tick = dbus_message_new_signal("/", kBareInterface, kBareMember);
        dbus_connection_send(connection, tick, nullptr);
        dbus_connection_flush(connection);
        dbus_message_unref(tick);
        dbus_connection_read_write(connection, 0);
        while (DBusMessage* message = dbus_connection_pop_message(connection)) dbus_message_unref(message);
    }
}

std::string ConfigPath() { return boardRoot + "/var/lib/vorn/config.db"; }

bool ConfigSql(const std::string& statement) {
    const std::string command = "sqlite3 -cmd '.timeout 5000' '" + ConfigPath() + "' \"" + statement + "\"";
    return std::system(command.c_str()) == 0;
}

bool StartedClockd() { return WaitInitialized(kClockdBusName); }

void BM_ClockdIdle(benchmark::State& state) {
    const double seconds = Setting("VORN_CLOCKD_IDLE_SECONDS", 60);
    // Timers on, one timer due tomorrow: the passes run, nothing changes.
    const long long tomorrow = static_cast<long long>(::time(nullptr)) + 86400;
    ConfigSql("DELETE FROM timer_list; UPDATE record_channel_list SET record_channel_timers_enable=1; "
              "INSERT INTO timer_list (record_channel_id, start_timestamp, timer_duration, timer_repeat) VALUES (0, " +
              std::to_string(tomorrow) + ", 60, 0);");
    for (auto _ : state) {
        Process clockd({Binary("clockd")});
        Process bare({selfPath, kBareTickerOption});
        if (!StartedClockd()) {
            state.SkipWithError("clockd did not start");
            return;
        }
        std::this_thread::sleep_for(std::chrono::seconds(2));  // past the start-up work
        const Usage ourStart = UsageOf(clockd.Pid()), bareStart = UsageOf(bare.Pid());
        const auto begin = std::chrono::steady_clock::now();
        long ourPeak = 0, barePeak = 0;
        while (std::chrono::steady_clock::now() - begin < std::chrono::duration<double>(seconds)) {
            ourPeak = std::max(ourPeak, UsageOf(clockd.Pid()).residentKb);
            barePeak = std::max(barePeak, UsageOf(bare.Pid()).residentKb);
            std::this_thread::sleep_for(std::chrono::seconds(1));
        }
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        const Usage ourEnd = UsageOf(clockd.Pid()), bareEnd = UsageOf(bare.Pid());
        const double ourCpu = 100 * (ourEnd.cpuSeconds - ourStart.cpuSeconds) / wall;
        const double bareCpu = 100 * (bareEnd.cpuSeconds - bareStart.cpuSeconds) / wall;
        state.counters["clockd_cpu_pct"] = ourCpu;
        state.counters["bare_cpu_pct"] = bareCpu;
        state.counters["clockd_rss_kb"] = static_cast<double>(ourPeak);
        state.counters["bare_rss_kb"] = static_cast<double>(barePeak);
        char line[256];
        std::snprintf(line, sizeof(line),
                      "idle %.0f s: clockd cpu %.3f%% peak rss %ld kB | bare ticker cpu %.3f%% peak rss %ld kB | load1 %.2f",
                      wall, ourCpu, ourPeak, bareCpu, barePeak, LoadAverage());
        Log(line);
    }
}
BENCHMARK(BM_ClockdIdle)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// Arrival times of the signals of clockd and of the ticker on one connection.
class SignalClock {
public:
    std::vector<double> Ours() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return ours_;
    }
    std::vector<double> Bare() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return bare_;
    }

private:
    void Seen(ReplyMessage& message) {
        const double at = std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
        std::lock_guard<std::mutex> lock(mutex_);
        if (message.GetInterface() == kTimerInterface) ours_.push_back(at);
        if (message.GetInterface() == kBareInterface) bare_.push_back(at);
    }

    mutable std::mutex mutex_;
    std::vector<double> ours_;
    std::vector<double> bare_;
    SignalListener listener_{{kTimerInterface, kBareInterface}, [this](ReplyMessage& message) { Seen(message); }};
};

double LargestGap(const std::vector<double>& times) {
    double largest = 0;
    for (size_t i = 1; i < times.size(); ++i) largest = std::max(largest, times[i] - times[i - 1]);
    return largest;
}

void BM_ClockdPassGaps(benchmark::State& state) {
    const double minutes = Setting("VORN_CLOCKD_GAP_MINUTES", 10);
    const long long seconds = static_cast<long long>(minutes * 60);
    // One-second timers every other second: each second a start or a stop.
    const long long first = static_cast<long long>(::time(nullptr)) + 10;
    std::string rows = "DELETE FROM timer_list; UPDATE record_channel_list SET record_channel_timers_enable=1; "
                       "BEGIN; ";
    for (long long at = first; at < first + seconds + 20; at += 2) {
        rows += "INSERT INTO timer_list (record_channel_id, start_timestamp, timer_duration, timer_repeat) VALUES (0, " +
                std::to_string(at) + ", 1, 0); ";
    }
    ConfigSql(rows + "COMMIT;");
    for (auto _ : state) {
        SignalClock signals;
        Process clockd({Binary("clockd")});
        Process bare({selfPath, kBareTickerOption});
        if (!StartedClockd()) {
            state.SkipWithError("clockd did not start");
            return;
        }
        // From the first timer's start on, for the whole span.
        const auto startAt = std::chrono::system_clock::from_time_t(first) + std::chrono::seconds(1);
        std::this_thread::sleep_until(startAt);
        const size_t ourSkip = signals.Ours().size(), bareSkip = signals.Bare().size();
        const auto begin = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() - begin < std::chrono::seconds(seconds)) {
            std::this_thread::sleep_for(std::chrono::seconds(10));
            char line[160];
            std::snprintf(line, sizeof(line), "gaps running: %zu clockd signals, %zu ticks, load1 %.2f",
                          signals.Ours().size() - ourSkip, signals.Bare().size() - bareSkip, LoadAverage());
            if (std::getenv("VORN_CLOCKD_VERBOSE") != nullptr) Log(line);
        }
        const std::vector<double> allOurs = signals.Ours(), allBare = signals.Bare();
        const std::vector<double> ours(allOurs.begin() + static_cast<long>(ourSkip), allOurs.end());
        const std::vector<double> ticks(allBare.begin() + static_cast<long>(bareSkip), allBare.end());
        const double ourGap = LargestGap(ours), bareGap = LargestGap(ticks);
        state.counters["clockd_signals"] = static_cast<double>(ours.size());
        state.counters["bare_ticks"] = static_cast<double>(ticks.size());
        state.counters["clockd_max_gap_s"] = ourGap;
        state.counters["bare_max_gap_s"] = bareGap;
        char line[256];
        std::snprintf(line, sizeof(line),
                      "gaps %lld s: clockd %zu signals, largest gap %.3f s | bare ticker %zu ticks, largest gap "
                      "%.3f s | load1 %.2f",
                      seconds, ours.size(), ourGap, ticks.size(), bareGap, LoadAverage());
        Log(line);
    }
}
BENCHMARK(BM_ClockdPassGaps)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::string(argv[1]) == kBareTickerOption) return RunBareTicker();
    if (std::getenv("DBUS_SYSTEM_BUS_ADDRESS") == nullptr) {
        return bare_dbus::RerunOnPrivateBus(VORN_PRIVATE_BUS_WRAPPER, argc, argv);
    }
    benchmark::Initialize(&argc, argv);
    selfPath = std::filesystem::read_symlink("/proc/self/exe").string();
    Board board;
    if (!board.Ready()) return 1;
    boardRoot = board.Root();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
