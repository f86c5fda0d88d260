// keeperd on a simulated board brought up as scripts/run brings it up.
//
// BM_KeeperdRestartOfHungDaemon: a randomly chosen daemon is stopped
// (SIGSTOP) at a random moment; the figure is the time from its last
// heartbeat to the new pid keeperd starts. Beside it BM_BareRestartOfHungDaemon:
// the same start-stop-daemon sequence keeperd runs (dump, stop, start) on a
// hung daemon, run at once by this program: what the restart itself costs
// without the heartbeat watch. BM_KeeperdIdle: keeperd's CPU and RSS over a
// minute of a running board, beside the daemons it supervises.
//
// Environment: KEEPERD_BENCH_STOPS (20), KEEPERD_BENCH_SAMPLES (file the
// samples are appended to as they come, ./keeperd_restart_samples.txt),
// KEEPERD_BENCH_SEED, KEEPERD_BENCH_IDLE_SECONDS (60).
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>

#include "keeperd_board.h"

namespace {

using namespace keeperd_bench;
using namespace std::chrono_literals;

// main sets this only once the board is ready and clears it before returning; the benchmarks
// dereference it without checking.
KeeperdBoard* gBoard = nullptr;

long EnvNumber(const char* name, long fallback) {
    const char* text = std::getenv(name);
    // An unset or empty variable gives the fallback; text with no leading digits gives 0, because
    // strtol reads nothing from it.
    return text != nullptr && *text != '\0' ? std::strtol(text, nullptr, 10) : fallback;
}

std::string SamplesPath() {
    const char* path = std::getenv("KEEPERD_BENCH_SAMPLES");
    // A relative default, so it is created in the current working directory.
    return path != nullptr && *path != '\0' ? path : "keeperd_restart_samples.txt";
}

std::string LoadAverage() {
    std::istringstream in(ReadText("/proc/loadavg"));
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    // These are the first three fields of /proc/loadavg, the 1, 5 and 15 minute load averages,
    // written next to each sample as context for the timing.
    return one + " " + five + " " + fifteen;
}

// One line to the samples file, flushed at once so that it survives the run.
void Record(const std::string& line) {
    // The file is opened in append mode and closed again for each line, and std::endl flushes it,
    // so the lines written so far survive even if the run is killed.
    std::ofstream out(SamplesPath(), std::ios::app);
    out << line << std::endl;
    std::printf("%s\n", line.c_str());
    // The copy on stdout is flushed as well, so it keeps its place among the benchmark library's
    // output.
    std::fflush(stdout);
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Nearest rank on an ascending, non-empty vector with q above 0: for 10 samples and q 0.9, ceil(9)
// - 1 = 8 gives the 9th smallest; for 1 sample and q 0.5, ceil(0.5) - 1 = 0.
double Quantile(const std::vector<double>& sorted, double q) {
    const size_t index = static_cast<size_t>(std::ceil(q * static_cast<double>(sorted.size()))) - 1;
    return sorted[std::min(index, sorted.size() - 1)];
}

// min, median, p90, max and 10 s buckets, as counters and into the samples file.
void Summarize(benchmark::State& state, const std::string& label, std::vector<double> seconds) {
    // With no samples there are no counters and no line in the file.
    if (seconds.empty()) return;
    std::sort(seconds.begin(), seconds.end());
    state.counters["min_s"] = seconds.front();
    state.counters["median_s"] = Quantile(seconds, 0.5);
    state.counters["p90_s"] = Quantile(seconds, 0.9);
    state.counters["max_s"] = seconds.back();
    char line[256];
    std::snprintf(line, sizeof(line), "%s: n=%zu min=%.2f median=%.2f p90=%.2f max=%.2f (s), load %s", label.c_str(),
                  seconds.size(), seconds.front(), Quantile(seconds, 0.5), Quantile(seconds, 0.9), seconds.back(),
                  LoadAverage().c_str());
    Record(line);
    // Buckets are 1 s wide when the largest sample is under 20 s, otherwise 10 s wide.
    const double width = seconds.back() < 20 ? 1.0 : 10.0;
    // The first bucket starts at the minimum rounded down to the width: a minimum of 3.4 s with 1
    // s buckets starts at 3.0. The loop runs while low is at most the maximum, so the largest
    // sample always falls into the last half-open bucket.
    for (double low = std::floor(seconds.front() / width) * width; low <= seconds.back(); low += width) {
        const auto count = std::count_if(seconds.begin(), seconds.end(), [&](double s) { return s >= low && s < low + width; });
        std::snprintf(line, sizeof(line), "  [%6.1f, %6.1f) s %3ld %s", low, low + width, static_cast<long>(count),
                      std::string(static_cast<size_t>(count), '#').c_str());
        Record(line);
    }
}

// ---- the restart keeperd does, run at once ---------------------------------

std::string PidFile(const std::string& name) { return Quote(gBoard->Root() + "/var/run/" + name + ".pid"); }

bool StartDaemon(const std::string& name) {
    // --make-pidfile writes the pid of the backgrounded process into the board's pid file, which
    // is where Pid() reads it, and --oknodo turns "already running" into success.
    return Shell("start-stop-daemon --make-pidfile --pidfile " + PidFile(name) +
                 " --quiet --background --start --oknodo --exec " + Quote(gBoard->Root() + "/opt/vorn/bin/" + name)) == 0;
}

// Dump (the signal is taken once the process is continued), then stop.
bool DumpAndStopDaemon(const std::string& name) {
    const std::string stop = "start-stop-daemon --oknodo --pidfile " + PidFile(name) + " --quiet --stop";
    // The steps short-circuit: a failed signal skips the rest. --retry TERM/30/KILL/20 sends TERM,
    // waits up to 30 s, then sends KILL and waits up to 20 s more.
    return Shell(stop + " --signal USR2") == 0 && Shell(stop + " --signal CONT") == 0 &&
           Shell(stop + " --remove-pidfile --retry TERM/30/KILL/20") == 0;
}

// The daemon's old process is this program's (the subreaper's) child once
// start-stop-daemon let go of it: reaped as soon as it ends, so that
// start-stop-daemon does not wait for a zombie.
class Reaper {
public:
    // The wait starts at construction, and the destructor joins the thread, so leaving the owning
    // block waits until the old process has been reaped.
    explicit Reaper(pid_t pid) : thread_([pid] { waitpid(pid, nullptr, 0); }) {}
    ~Reaper() { thread_.join(); }

private:
    std::thread thread_;
};

// This runs before keeperd is started (see main), so clockd is started directly and nothing else
// restarts it while it hangs.
void BM_BareRestartOfHungDaemon(benchmark::State& state) {
    const std::string name = "clockd";
    if (!StartDaemon(name) || !webd_bench::WaitInitialized("com.quorsel." + name)) {
        state.SkipWithError("clockd did not start");
        return;
    }
    std::vector<double> samples;
    for (auto _ : state) {
        const pid_t old = gBoard->Pid(name);
        // SIGSTOP freezes the daemon, so it stops sending heartbeats without exiting.
        kill(old, SIGSTOP);
        const auto stopped = Clock::now();
        std::this_thread::sleep_for(200ms);  // heartbeats on their way arrive
        const auto lastBeat = gBoard->Heartbeats().Last(name);
        // The pause above is not part of the restart.
        const auto sequence = Clock::now();
        pid_t fresh = -1;
        {
            // The reaper is joined at the end of this block, after the new clockd has been
            // started, and it is joined on the break as well.
            Reaper reaper(old);
            if (!DumpAndStopDaemon(name) || !StartDaemon(name)) {
                state.SkipWithError("start-stop-daemon failed");
                break;
            }
        }
        // The pid file must name a process other than the stopped one before the new start counts.
        if (!Await([&] { return (fresh = gBoard->Pid(name)) > 0 && fresh != old; }, 60s)) {
            state.SkipWithError("no new pid");
            break;
        }
        // Example: the last heartbeat came 0.8 s before the stop and the sequence took 1.2 s, so
        // the figure is 2.0 s; the 200 ms pause is left out.
        const double seconds = Seconds(stopped - lastBeat) + Seconds(Clock::now() - sequence);
        state.SetIterationTime(seconds);
        samples.push_back(seconds);
        char line[160];
        std::snprintf(line, sizeof(line), "bare %zu %s last_beat_to_new_pid=%.3f s load %s", samples.size(),
                      name.c_str(), seconds, LoadAverage().c_str());
        Record(line);
        // Each new clockd has to initialise before the next iteration stops it.
        if (!webd_bench::WaitInitialized("com.quorsel." + name)) {
            state.SkipWithError("the new clockd did not initialize");
            break;
        }
    }
    {
        // The directly started clockd is stopped and reaped here, so keeperd later starts its own.
        Reaper reaper(gBoard->Pid(name));
        Shell("start-stop-daemon --oknodo --remove-pidfile --pidfile " + PidFile(name) +
              " --quiet --stop --retry TERM/30/KILL/20");
    }
    Summarize(state, "bare restart, last heartbeat to new pid", samples);
}

// ---- keeperd --------------------------------------------------------------

bool KeeperdUp(benchmark::State& state) {
    gBoard->StartKeeperd();
    // StartKeeperd does nothing when keeperd is already up, so the second keeperd benchmark reuses
    // the board as the first one left it.
    if (!gBoard->AllUp(300s)) {
        state.SkipWithError("not every daemon came up under keeperd");
        return false;
    }
    return true;
}

struct Usage {
    // Clock ticks from /proc/<pid>/stat; divide by sysconf(_SC_CLK_TCK) for seconds.
    long long ticks = 0;  // user + system
    long rssKib = 0;
    long hwmKib = 0;
};

Usage UsageOf(pid_t pid) {
    Usage usage;
    const std::string stat = ReadText("/proc/" + std::to_string(pid) + "/stat");
    // The command name in parentheses can contain spaces or ')', so the fields are read from after
    // the last ')'; the +2 skips ") ".
    const size_t end = stat.rfind(')');
    // A process that has gone leaves the text empty and gives all zeros.
    if (end == std::string::npos) return usage;
    std::istringstream fields(stat.substr(end + 2));
    std::string field;
    // utime and stime are fields 14 and 15; the text after ")" starts at field 3.
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i >= 14) usage.ticks += std::stoll(field);
    }
    std::istringstream status(ReadText("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(status, line);) {
        // The value follows the "VmRSS:" label; stol skips the padding and stops before " kB".
        if (line.rfind("VmRSS:", 0) == 0) usage.rssKib = std::stol(line.substr(6));
        if (line.rfind("VmHWM:", 0) == 0) usage.hwmKib = std::stol(line.substr(6));
    }
    return usage;
}

void BM_KeeperdIdle(benchmark::State& state) {
    if (!KeeperdUp(state)) return;
    const auto window = std::chrono::seconds(EnvNumber("KEEPERD_BENCH_IDLE_SECONDS", 60));
    const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
    for (auto _ : state) {
        // The pids are read once, before the window, and each one is measured over the whole
        // window.
        std::map<std::string, pid_t> pids{{"keeperd", gBoard->KeeperdPid()}};
        for (const auto& name : gBoard->Installed()) pids[name] = gBoard->Pid(name);
        std::map<std::string, Usage> before;
        for (const auto& [name, pid] : pids) before[name] = UsageOf(pid);
        const auto start = Clock::now();
        // An always-false condition makes Await a sleep for the window, in 500 ms steps, that an
        // interruption ends early; the elapsed time is measured rather than assumed, so a
        // shortened window is still divided correctly.
        Await([] { return false; }, window, 500ms);
        const double elapsed = Seconds(Clock::now() - start);
        state.SetIterationTime(elapsed);
        for (const auto& [name, pid] : pids) {
            const Usage after = UsageOf(pid);
            // Example: 30 ticks over 60 s at 100 ticks per second gives 100 * 30 / 100 / 60 = 0.5
            // %.
            const double cpuPercent = 100.0 * static_cast<double>(after.ticks - before[name].ticks) / tick / elapsed;
            state.counters[name + "_cpu_pct"] = cpuPercent;
            state.counters[name + "_rss_kib"] = static_cast<double>(after.rssKib);
            char line[200];
            std::snprintf(line, sizeof(line), "idle %-8s pid %d cpu %.3f %% over %.0f s, rss %ld KiB, peak rss %ld KiB, load %s",
                          name.c_str(), pid, cpuPercent, elapsed, after.rssKib, after.hwmKib, LoadAverage().c_str());
            Record(line);
        }
    }
}

void BM_KeeperdRestartOfHungDaemon(benchmark::State& state) {
    if (!KeeperdUp(state)) return;
    // Without KEEPERD_BENCH_SEED a fresh random seed is drawn; it is written out first so that a
    // run can be repeated with the same picks and delays.
    const auto seed = static_cast<unsigned>(EnvNumber("KEEPERD_BENCH_SEED", std::random_device{}()));
    Record("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    std::uniform_int_distribution<size_t> pick(0, gBoard->Installed().size() - 1);
    // A delay of 0 to 60 s puts the stop at a random point within keeperd's check period.
    std::uniform_int_distribution<int> delayMs(0, 60000);  // one supervision period
    const long long keeperdTicks = UsageOf(gBoard->KeeperdPid()).ticks;
    std::vector<double> fromBeat, fromStop;
    for (auto _ : state) {
        const int delay = delayMs(random);
        const std::string name = gBoard->Installed()[pick(random)];
        // Example: 42,750 ms waits 42 s through Await, which an interruption can end, then sleeps
        // the remaining 750 ms.
        Await([] { return false; }, std::chrono::seconds(delay / 1000), std::chrono::milliseconds(200));
        std::this_thread::sleep_for(std::chrono::milliseconds(delay % 1000));
        if (gInterrupted) {
            state.SkipWithError("interrupted");
            break;
        }
        // A snapshot of every module's pid, taken before the stop, so that afterwards any other
        // daemon that was restarted too can be found.
        const auto before = [&] {
            std::map<std::string, pid_t> pids;
            for (const auto& module : gBoard->Installed()) pids[module] = gBoard->Pid(module);
            return pids;
        }();
        const pid_t old = before.at(name);
        const auto stopped = Clock::now();
        kill(old, SIGSTOP);
        // Heartbeats already on their way arrive before the last one is read.
        std::this_thread::sleep_for(1s);  // heartbeats on their way arrive
        const auto lastBeat = gBoard->Heartbeats().Last(name);
        pid_t fresh = -1;
        // The new pid must also be alive, so a pid file that names a process which has already
        // ended does not count as the replacement.
        const bool replaced = Await([&] { return (fresh = gBoard->Pid(name)) > 0 && fresh != old && gBoard->Alive(fresh); },
                                    400s);
        const auto now = Clock::now();
        if (!replaced) {
            // The line records whether keeperd itself is still running, to tell a missed restart
            // apart from a keeperd that has gone.
            Record("FAULT: " + name + " (pid " + std::to_string(old) + ") was not replaced within 400 s; keeperd " +
                   (gBoard->KeeperdPid() > 0 ? "running" : "gone"));
            state.SkipWithError("a hung daemon was not replaced");
            break;
        }
        std::string others;
        for (const auto& [module, pid] : before) {
            if (module != name && gBoard->Pid(module) != pid) others += " " + module;
        }
        fromBeat.push_back(Seconds(now - lastBeat));
        fromStop.push_back(Seconds(now - stopped));
        // The manual iteration time is the figure measured from the last heartbeat; the figure
        // from the stop goes only into the samples and the summary.
        state.SetIterationTime(fromBeat.back());
        char line[256];
        std::snprintf(line, sizeof(line),
                      "keeperd %zu %-7s waited %5.1f s, last_beat_to_new_pid=%.3f s stop_to_new_pid=%.3f s "
                      "old_gone=%d others_restarted=[%s] load %s",
                      fromBeat.size(), name.c_str(), delay / 1000.0, fromBeat.back(), fromStop.back(),
                      gBoard->Alive(old) ? 0 : 1, others.c_str(), LoadAverage().c_str());
        Record(line);
        // Every daemon must be up again, plus AllUp's own margin, before the next stop, so that
        // each iteration starts from a board that is fully up.
        if (!gBoard->AllUp(300s)) {
            Record("FAULT: not every daemon is initialised after " + name + "'s restart");
            state.SkipWithError("the board did not come back");
            break;
        }
    }
    if (gBoard->KeeperdPid() > 0) {
        char line[160];
        std::snprintf(line, sizeof(line), "keeperd cpu during the stops: %.2f s",
                      static_cast<double>(UsageOf(gBoard->KeeperdPid()).ticks - keeperdTicks) /
                          static_cast<double>(sysconf(_SC_CLK_TCK)));
        Record(line);
    }
    Summarize(state, "keeperd restart, last heartbeat to new pid", fromBeat);
    Summarize(state, "keeperd restart, stop to new pid", fromStop);
}

// Only the flag is set here; every Await then returns, the benchmarks break out of their loops,
// and main goes on to tear down the board normally.
void Interrupt(int) { gInterrupted = true; }

}  // namespace

int main(int argc, char** argv) {
    if (std::getenv("DBUS_SYSTEM_BUS_ADDRESS") == nullptr) {
        // Without a system bus address, this program re-executes itself under the private-bus
        // wrapper with all of its arguments.
        std::vector<char*> args{const_cast<char*>(VORN_PRIVATE_BUS_WRAPPER), const_cast<char*>("/proc/self/exe")};
        char self[4096] = {};
        // The buffer starts zeroed, and at most size - 1 bytes are read into it, so the path that
        // readlink writes stays NUL-terminated.
        if (readlink("/proc/self/exe", self, sizeof(self) - 1) <= 0) return 1;
        args[1] = self;
        for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
        args.push_back(nullptr);
        // execv returns only when it fails.
        execv(args[0], args.data());
        std::perror("with-private-bus");
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    signal(SIGINT, Interrupt);
    signal(SIGTERM, Interrupt);
    // The board lives on main's stack, so its destructor takes it down on every return from main
    // that follows, including the early return below.
    KeeperdBoard board;
    // When mkdtemp failed, the root is empty and the message shows no path.
    if (!board.Ready()) {
        std::fprintf(stderr, "cannot lay out the board under %s\n", board.Root().c_str());
        return 1;
    }
    gBoard = &board;
    // In this order: the bare restart runs before keeperd supervises clockd.
    benchmark::RegisterBenchmark("BM_BareRestartOfHungDaemon", BM_BareRestartOfHungDaemon)
        ->Iterations(5)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_KeeperdIdle", BM_KeeperdIdle)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
    benchmark::RegisterBenchmark("BM_KeeperdRestartOfHungDaemon", BM_KeeperdRestartOfHungDaemon)
        ->Iterations(EnvNumber("KEEPERD_BENCH_STOPS", 20))
        ->UseManualTime()
        ->Unit(benchmark::kSecond);
    // Benchmarks run in the order they were registered, which is what keeps the bare restart ahead
    // of keeperd.
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Cleared before the board's destructor runs at return.
    gBoard = nullptr;
    return 0;
}
