// helmd on a simulated board, through a private bus, each figure beside a
// bare one taken in the same run:
//   "help" rate and p99              bare libdbus round trip of a 10-key map,
//                                    call for call in turn with the command
//   get_time p99 and helmd CPU/call  the bare round trip; a refused command
//   RSS after 10,000 mixed commands  helmd's RSS right after its start
//   idle wake-ups per second         the bare libdbus server thread
//   get_log, last 100 of 1M lines    bare SQLite running the statements as
//                                    text (integers quoted), and the page alone
// A summary with min and median over the repetitions ends the output.
//
// With --one-cpu the bench, its private bus and helmd all run on the CPU the
// bench starts on, as on a single-core board: no wake-up then crosses CPUs,
// which on a virtual machine can cost more than the work it wakes.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sched.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bare_libdbus.h"
#include "common/constants.h"
#include "common/dbus/bus_connection.h"
#include "common/dbus/dbus_wire.h"
#include "common/errors.h"
#include "platform/logger/log_database.h"

extern char** environ;

namespace {

const char* const kBareName = "com.quorsel.bench_bare";
const char* const kBareMember = "echo";
constexpr int kTimeoutMs = 65000;
// A session of the administrator, written straight into users.db.
const char* const kBenchSession = "0123456789abcdef0123456789abcdef";
constexpr long long kLogLines = 1000000;
constexpr long long kPageLines = 100;
constexpr int kMixedCommands = 10000;
constexpr auto kIdleWindow = std::chrono::seconds(10);

Variant CallHelmd(BusConnection& client, const std::string& member, const Variant& body) {
    BusMessage call;
    call.NewMethodCall(kHelmdBusName, kObjectPath, kCommandInterface, member);
    AppendVariant(body, call);
    ReplyMessage reply = client.CallBlocking(call, kTimeoutMs);
    if (reply.IsValid()) return ReadVariant(reply);
    client.GetLastError();  // a pending error would refuse the next calls
    return Variant();
}

MapVariant Authenticated(const std::string& act, MapVariant request = {}) {
    request[kAct] = act;
    request[kSession] = kBenchSession;
    return request;
}

long long ReturnCodeOf(const Variant& reply) {
    const Variant code = GetFieldOr(kReturnCode, reply, Variant(-1LL));
    return code.is<long long>() ? code.get<long long>() : -1;
}

// Every thread of a process, as /proc lists them.
std::vector<std::string> TaskDirectories(pid_t pid) {
    std::vector<std::string> tasks;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        tasks.push_back(entry.path().string());
    }
    return tasks;
}

// Nanoseconds on a CPU, all threads of the process together.
double CpuNanoseconds(pid_t pid) {
    double total = 0;
    for (const auto& task : TaskDirectories(pid)) {
        std::ifstream schedstat(task + "/schedstat");
        double onCpu = 0;
        if (schedstat >> onCpu) total += onCpu;
    }
    return total;
}

// Context switches of every thread of a process but one: voluntary ones are
// the thread going to sleep, each ended by a wake-up; involuntary ones are
// preemptions of a running thread, which a busy machine adds.
struct Switches {
    long long voluntary = 0;
    long long involuntary = 0;
};
Switches ContextSwitches(pid_t pid, pid_t skippedTask = 0) {
    Switches total;
    for (const auto& task : TaskDirectories(pid)) {
        if (skippedTask != 0 && task.ends_with("/" + std::to_string(skippedTask))) continue;
        std::ifstream status(task + "/status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0) total.voluntary += std::stoll(line.substr(24));
            if (line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) total.involuntary += std::stoll(line.substr(27));
        }
    }
    return total;
}

// A "VmRSS", "RssAnon" or "RssFile" line of /proc/<pid>/status, in kB.
long long ResidentKilobytes(pid_t pid, const std::string& field = "VmRSS") {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field + ":", 0) == 0) return std::stoll(line.substr(field.size() + 1));
    }
    return -1;
}

std::string LoadAverage() {
    std::ifstream file("/proc/loadavg");
    std::string one, five, fifteen;
    file >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

bool RunSql(const std::string& path, const std::string& sql) {
    sqlite3* database = nullptr;
    bool ok = sqlite3_open_v2(path.c_str(), &database, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK;
    if (ok) {
        sqlite3_busy_timeout(database, 5000);
        char* message = nullptr;
        ok = sqlite3_exec(database, sql.c_str(), nullptr, nullptr, &message) == SQLITE_OK;
        if (!ok) std::fprintf(stderr, "%s: %s\n", path.c_str(), message != nullptr ? message : "?");
        sqlite3_free(message);
    }
    sqlite3_close(database);
    return ok;
}

// helmd on a board laid out under a temporary root.
class HelmdUnderTest {
public:
    bool Start() {
        char dir[] = "/tmp/vorn-bench.XXXXXX";
        if (mkdtemp(dir) == nullptr) return false;
        root_ = dir;
        const std::string layout = std::string(VORN_SOURCE_DIR) + "/scripts/lay-out-board '" + root_ + "' '" +
                                   VORN_BINARY_DIR + "' >/dev/null";
        if (std::system(layout.c_str()) != 0) return false;
        if (!RunSql(root_ + "/var/lib/vorn/users.db",
                    std::string("UPDATE users SET session='") + kBenchSession + "' WHERE user_login='admin';")) {
            return false;
        }
        // The logger's own schema, a few lines to begin with.
        std::filesystem::create_directories(root_ + "/var/log/sqlite3");
        syslogd::LogDatabase logs(LogsPath());
        if (!logs.Store({{1700000000, 5, {"@Business", OK_MODULE_STARTED, "bench"}}}).empty()) return false;

        setenv("VORN_ROOT", root_.c_str(), 1);
        setenv("PATH", (std::string(VORN_SOURCE_DIR) + "/platform/bin:" + std::getenv("PATH")).c_str(), 1);
        const std::string program = std::string(VORN_BINARY_DIR) + "/bin/helmd";
        char* const args[] = {const_cast<char*>(program.c_str()), nullptr};
        if (posix_spawn(&pid_, program.c_str(), nullptr, nullptr, args, environ) != 0) return false;
        BusClient client;
        for (int i = 0; i < 300; ++i) {
            if (ReturnCodeOf(CallHelmd(client.connection, kInitializationMember, MapVariant{})) == OK) {
                // Let the start-up settle before the first look at its memory.
                std::this_thread::sleep_for(std::chrono::seconds(1));
                idleResidentKb_ = ResidentKilobytes(pid_);
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    ~HelmdUnderTest() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        if (!root_.empty()) std::system(("rm -rf '" + root_ + "'").c_str());
    }

    pid_t Pid() const { return pid_; }
    long long IdleResidentKb() const { return idleResidentKb_; }
    std::string LogsPath() const { return root_ + "/var/log/sqlite3/logs.db"; }

    // The log grown to kLogLines lines once, spread over the three tables
    // "get_log" reads; the codes run through cycles of 80 values, some of
    // them hidden.
    bool FillLog() {
        if (logFilled_) return true;
        const auto fill = [&](const char* table, int severity, const char* source, long long lines, long long base) {
            return "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                   std::to_string(lines - 1) + ") INSERT INTO " + table + " SELECT 1700000000 + i * 3, " +
                   std::to_string(severity) + ", '" + source + "', " + std::to_string(base) +
                   " + i % 80, 'a line of the board number ' || i FROM n;";
        };
        logFilled_ = RunSql(LogsPath(), "BEGIN;" + fill("error_log", 3, "@Storage", kLogLines / 5, 32768) +
                                            fill("system_log", 5, "@Temperature", kLogLines / 2 - 1, 32768) +
                                            fill("user_log", 6, "admin", kLogLines * 3 / 10, 0) + "COMMIT;");
        return logFilled_;
    }

    struct BusClient {
        BusClient() { connection.Connect(); }
        BusConnection connection;
    };

private:
    pid_t pid_ = -1;
    std::string root_;
    long long idleResidentKb_ = 0;
    bool logFilled_ = false;
};

HelmdUnderTest* helmd = nullptr;

// The 99th percentile and the rate of one run's latencies, as counters
// named with `prefix`.
void Report(benchmark::State& state, std::vector<double>& latencies, const std::string& prefix = "") {
    if (latencies.empty()) return;
    double total = 0;
    for (const double latency : latencies) total += latency;
    std::sort(latencies.begin(), latencies.end());
    state.counters[prefix + "p99_us"] = latencies[latencies.size() * 99 / 100] * 1e6;
    state.counters[prefix + "p50_us"] = latencies[latencies.size() / 2] * 1e6;
    state.counters[prefix + "calls_per_s"] = static_cast<double>(latencies.size()) / total;
}

template <typename Call>
double Timed(Call call) {
    const auto start = std::chrono::steady_clock::now();
    call();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// One bare libdbus round trip and one command per iteration, in turn, so a
// busy machine weighs on both alike; `expected` is the reply's
// "return_code". helmd's CPU time is counted per command.
void RunCommands(benchmark::State& state, const Variant& request, long long expected) {
    HelmdUnderTest::BusClient client;
    DBusConnection* bareClient = bare_dbus::BareConnect();
    std::vector<bare_dbus::BareValue> values;
    std::vector<double> latencies;
    std::vector<double> bareLatencies;
    double helmdCpu = 0;
    for (auto _ : state) {
        bool bareOk = false;
        bareLatencies.push_back(Timed([&] {
            bareOk = bare_dbus::RoundTrip(bareClient, kBareName, kCommandInterface.c_str(), kBareMember,
                                          bare_dbus::kRequest, values, kTimeoutMs);
        }));
        Variant reply;
        const double cpuBefore = CpuNanoseconds(helmd->Pid());
        latencies.push_back(Timed([&] { reply = CallHelmd(client.connection, kCommand, request); }));
        helmdCpu += CpuNanoseconds(helmd->Pid()) - cpuBefore;
        if (!bareOk || ReturnCodeOf(reply) != expected) state.SkipWithError("bad reply");
    }
    bare_dbus::BareClose(bareClient);
    state.counters["helmd_cpu_us"] = helmdCpu / 1e3 / static_cast<double>(std::max<size_t>(latencies.size(), 1));
    Report(state, latencies);
    Report(state, bareLatencies, "bare_");
}

// "help" answers 88 maps, about nine times the bare call's payload.
void BM_HelmdHelpCommand(benchmark::State& state) { RunCommands(state, MapVariant{{kAct, "help"}}, 0x10000 + 3); }

// A command the dispatcher refuses: the same road through helmd with a reply
// as small as the bare call's, which shows what the payload of "help" costs.
void BM_HelmdRefusedCommand(benchmark::State& state) {
    RunCommands(state, MapVariant{{kAct, "no_such_command"}}, NO_FUNCTION);
}

// The cheapest command that checks a session: users.db is read on each call.
void BM_HelmdGetTime(benchmark::State& state) { RunCommands(state, Authenticated("get_time"), 0x10000 + 24); }

// helmd's resident memory after a mix of cheap commands, beside its RSS
// right after the start.
void BM_HelmdRssAfterMixedCommands(benchmark::State& state) {
    const std::vector<MapVariant> mix = {
        {{kAct, "help"}},
        Authenticated("get_time"),
        Authenticated("get_time_info"),
        Authenticated("get_user_list"),
        Authenticated("get_log", {{kLogCount, 10}}),
        Authenticated("get_log_codes"),
        Authenticated("get_user_type_list"),
        {{kAct, "no_such_command"}},
        Authenticated("get_time", {{kSession, "ffffffffffffffffffffffffffffffff"}}),
    };
    HelmdUnderTest::BusClient client;
    long long failed = 0;
    for (auto _ : state) {
        for (int i = 0; i < kMixedCommands; ++i) {
            if (ReturnCodeOf(CallHelmd(client.connection, kCommand, mix[i % mix.size()])) < 0) ++failed;
        }
    }
    if (failed > 0) state.SkipWithError("commands without a reply");
    state.counters["rss_after_kb"] = static_cast<double>(ResidentKilobytes(helmd->Pid()));
    state.counters["anon_after_kb"] = static_cast<double>(ResidentKilobytes(helmd->Pid(), "RssAnon"));
    state.counters["file_after_kb"] = static_cast<double>(ResidentKilobytes(helmd->Pid(), "RssFile"));
    state.counters["rss_idle_kb"] = static_cast<double>(helmd->IdleResidentKb());
}

// Wake-ups of every helmd thread over an idle window, beside those of this
// program's bare libdbus server thread (all its threads but the measuring one).
void BM_HelmdIdleWakeups(benchmark::State& state) {
    const pid_t self = getpid();
    const pid_t measuring = static_cast<pid_t>(syscall(SYS_gettid));
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const double seconds = std::chrono::duration<double>(kIdleWindow).count();
    for (auto _ : state) {
        const Switches helmdBefore = ContextSwitches(helmd->Pid());
        const Switches bareBefore = ContextSwitches(self, measuring);
        std::this_thread::sleep_for(kIdleWindow);
        const Switches helmdAfter = ContextSwitches(helmd->Pid());
        const Switches bareAfter = ContextSwitches(self, measuring);
        state.counters["helmd_wakeups_per_s"] = static_cast<double>(helmdAfter.voluntary - helmdBefore.voluntary) / seconds;
        state.counters["helmd_preempted_per_s"] =
            static_cast<double>(helmdAfter.involuntary - helmdBefore.involuntary) / seconds;
        state.counters["bare_wakeups_per_s"] = static_cast<double>(bareAfter.voluntary - bareBefore.voluntary) / seconds;
    }
}

// The request of the log's last page, and the number of lines it shows.
std::pair<MapVariant, long long> LastPageRequest(BusConnection& client) {
    const Variant sized = CallHelmd(client, kCommand, Authenticated("get_log", {{kLogCount, 2}}));
    const Variant size = GetFieldOr(kLogSize, sized, Variant(0LL));
    const long long lines = size.is<long long>() ? size.get<long long>() : 0;
    return {Authenticated("get_log", {{kLogCount, kPageLines}, {kLogOffset, std::max(lines - kPageLines, 0LL)}}),
            lines};
}

void BM_HelmdGetLogLastPage(benchmark::State& state) {
    if (!helmd->FillLog()) {
        state.SkipWithError("cannot fill logs.db");
        return;
    }
    HelmdUnderTest::BusClient client;
    const auto [request, lines] = LastPageRequest(client.connection);
    const double cpuBefore = CpuNanoseconds(helmd->Pid());
    for (auto _ : state) {
        const Variant reply = CallHelmd(client.connection, kCommand, request);
        const Variant rows = GetFieldOr(kLogList, reply, Variant());
        if (!rows.is<VectorVariant>() || rows.get<VectorVariant>().size() != static_cast<size_t>(kPageLines)) {
            state.SkipWithError("not a full last page");
        }
    }
    state.counters["helmd_cpu_ms"] =
        (CpuNanoseconds(helmd->Pid()) - cpuBefore) / 1e6 / static_cast<double>(state.iterations());
    state.counters["log_size"] = static_cast<double>(lines);
}

// The codes "get_log" hides.
const long long kHiddenCodes[] = {32768, 29,    80,    32769, 32805, 32814, 32815, 32818, 32819,
                                  32820, 32824, 32825, 32826, 32827, 32833, 32834, 32840};

// The hidden-code terms as the statements used to carry them: quoted, or as
// bound parameters ?1..?17.
std::string HiddenTerms(bool quoted) {
    std::string terms;
    for (size_t i = 0; i < std::size(kHiddenCodes); ++i) {
        if (!terms.empty()) terms += " AND ";
        terms += quoted ? "code!='" + std::to_string(kHiddenCodes[i]) + "'" : "code!=?" + std::to_string(i + 1);
    }
    return terms;
}

// Steps a statement to its end; the number of rows.
long long StepAll(sqlite3* database, const std::string& sql, bool bindHidden) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(database, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) return -1;
    if (bindHidden) {
        for (size_t i = 0; i < std::size(kHiddenCodes); ++i) sqlite3_bind_int64(statement, static_cast<int>(i) + 1, kHiddenCodes[i]);
    }
    long long rows = 0;
    while (sqlite3_step(statement) == SQLITE_ROW) ++rows;
    sqlite3_finalize(statement);
    return rows;
}

std::string PageStatement(bool quoted, long long offset) {
    const std::string terms = HiddenTerms(quoted);
    return "SELECT * FROM error_log WHERE " + terms + " UNION ALL SELECT * FROM system_log WHERE " + terms +
           " UNION ALL SELECT * FROM user_log WHERE " + terms + " LIMIT " + std::to_string(offset) + "," +
           std::to_string(kPageLines) + ";";
}

// Bare SQLite on the filled logs.db, no daemon: `statements` runs once per
// iteration with the offset of the last page and answers the page's rows.
template <typename Statements>
void RunBareSqlite(benchmark::State& state, Statements statements) {
    sqlite3* database = nullptr;
    if (!helmd->FillLog() ||
        sqlite3_open_v2(helmd->LogsPath().c_str(), &database, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        state.SkipWithError("no logs.db");
        sqlite3_close(database);
        return;
    }
    HelmdUnderTest::BusClient client;
    const long long offset = LastPageRequest(client.connection).second - kPageLines;
    for (auto _ : state) {
        if (statements(database, offset) != kPageLines) state.SkipWithError("not a full last page");
    }
    sqlite3_close(database);
}

// The three counts and the page as plain statement text with the integers
// quoted, as the command used to run them.
void BM_BareSqliteLogStatementsAsText(benchmark::State& state) {
    RunBareSqlite(state, [](sqlite3* database, long long offset) {
        for (const char* table : {"error_log", "system_log", "user_log"}) {
            StepAll(database, std::string("SELECT COUNT(*) FROM ") + table + " WHERE " + HiddenTerms(true) + ";", false);
        }
        return StepAll(database, PageStatement(true, offset), false);
    });
}

// The page statement alone, integers bound.
void BM_BareSqliteLogPageBound(benchmark::State& state) {
    RunBareSqlite(state, [](sqlite3* database, long long offset) {
        return StepAll(database, PageStatement(false, offset), true);
    });
}

double Min(const std::vector<double>& values) { return *std::min_element(values.begin(), values.end()); }

BENCHMARK(BM_HelmdHelpCommand)->UseRealTime()->Repetitions(5)->ComputeStatistics("min", Min);
BENCHMARK(BM_HelmdRefusedCommand)->UseRealTime()->Repetitions(5)->ComputeStatistics("min", Min);
BENCHMARK(BM_HelmdGetTime)->UseRealTime()->Repetitions(5)->ComputeStatistics("min", Min);
BENCHMARK(BM_HelmdRssAfterMixedCommands)->UseRealTime()->Iterations(1)->Repetitions(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_HelmdIdleWakeups)->UseRealTime()->Iterations(1)->Repetitions(3)->Unit(benchmark::kSecond);
BENCHMARK(BM_HelmdGetLogLastPage)->UseRealTime()->Repetitions(5)->ComputeStatistics("min", Min)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareSqliteLogStatementsAsText)->UseRealTime()->Repetitions(5)->ComputeStatistics("min", Min)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareSqliteLogPageBound)->UseRealTime()->Repetitions(5)->ComputeStatistics("min", Min)->Unit(benchmark::kMillisecond);

// The console report, plus the figures of every repetition kept for the
// summary: per benchmark, per figure ("time_ms" or a counter), one value a run.
class SummaryReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
            auto& figures = figures_[run.run_name.function_name];
            figures["time_ms"].push_back(run.real_accumulated_time * 1e3 / static_cast<double>(run.iterations));
            figures["cpu_ms"].push_back(run.cpu_accumulated_time * 1e3 / static_cast<double>(run.iterations));
            for (const auto& [name, counter] : run.counters) figures[name].push_back(counter.value);
        }
    }

    // "min / median" of a figure, or "-".
    std::string MinMedian(const std::string& benchmark, const std::string& figure) const {
        const std::vector<double>* values = Values(benchmark, figure);
        if (values == nullptr) return "-";
        char text[64];
        std::snprintf(text, sizeof(text), "%.4g / %.4g", Min(*values), Median(*values));
        return text;
    }
    // median(ours) / median(bare), or 0.
    double MedianRatio(const std::string& ours, const std::string& oursFigure, const std::string& bare,
                       const std::string& bareFigure) const {
        const auto* a = Values(ours, oursFigure);
        const auto* b = Values(bare, bareFigure);
        return a != nullptr && b != nullptr && Median(*b) != 0 ? Median(*a) / Median(*b) : 0;
    }

private:
    static double Median(std::vector<double> values) {
        std::sort(values.begin(), values.end());
        const size_t middle = values.size() / 2;
        return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
    }
    const std::vector<double>* Values(const std::string& benchmark, const std::string& figure) const {
        const auto found = figures_.find(benchmark);
        if (found == figures_.end()) return nullptr;
        const auto value = found->second.find(figure);
        return value == found->second.end() || value->second.empty() ? nullptr : &value->second;
    }

    std::map<std::string, std::map<std::string, std::vector<double>>> figures_;
};

void PrintSummary(const SummaryReporter& report, const std::string& loadBefore) {
    struct Row {
        const char* measure;
        const char* ours;
        const char* oursFigure;
        const char* bare;
        const char* bareFigure;
        const char* target;
    };
    const Row rows[] = {
        {"help calls/s (bare: round trip)", "BM_HelmdHelpCommand", "calls_per_s", "BM_HelmdHelpCommand",
         "bare_calls_per_s", ">= 0.5x"},
        {"help p99 us (bare: round trip)", "BM_HelmdHelpCommand", "p99_us", "BM_HelmdHelpCommand", "bare_p99_us",
         "report"},
        {"get_time p99 us (bare: round trip)", "BM_HelmdGetTime", "p99_us", "BM_HelmdGetTime", "bare_p99_us",
         "< 1000 us idle"},
        {"get_time p50 us (bare: round trip)", "BM_HelmdGetTime", "p50_us", "BM_HelmdGetTime", "bare_p50_us",
         "report"},
        {"get_time helmd CPU us/call (bare: refused)", "BM_HelmdGetTime", "helmd_cpu_us", "BM_HelmdRefusedCommand",
         "helmd_cpu_us", "report"},
        {"RSS kB after 10,000 commands (bare: idle)", "BM_HelmdRssAfterMixedCommands", "rss_after_kb",
         "BM_HelmdRssAfterMixedCommands", "rss_idle_kb", "< 10240 kB"},
        {"idle wake-ups/s (bare: libdbus thread)", "BM_HelmdIdleWakeups", "helmd_wakeups_per_s",
         "BM_HelmdIdleWakeups", "bare_wakeups_per_s", "<= 2"},
        {"idle preemptions/s (load, not wake-ups)", "BM_HelmdIdleWakeups", "helmd_preempted_per_s",
         "BM_HelmdIdleWakeups", "bare_wakeups_per_s", "report"},
        {"get_log last page ms (bare: text stmts)", "BM_HelmdGetLogLastPage", "time_ms",
         "BM_BareSqliteLogStatementsAsText", "time_ms", "<= 250 ms"},
        {"get_log last page ms (bare: bound page)", "BM_HelmdGetLogLastPage", "time_ms", "BM_BareSqliteLogPageBound",
         "time_ms", "<= 250 ms"},
        {"get_log helmd CPU ms (bare: text stmts CPU)", "BM_HelmdGetLogLastPage", "helmd_cpu_ms",
         "BM_BareSqliteLogStatementsAsText", "cpu_ms", "report"},
    };
    std::printf("\n%-44s %-22s %-22s %-8s %s\n", "measure (min / median)", "ours", "bare", "ratio", "target");
    for (const Row& row : rows) {
        std::printf("%-44s %-22s %-22s %-8.2f %s\n", row.measure, report.MinMedian(row.ours, row.oursFigure).c_str(),
                    report.MinMedian(row.bare, row.bareFigure).c_str(),
                    report.MedianRatio(row.ours, row.oursFigure, row.bare, row.bareFigure), row.target);
    }
    std::printf("load average before: %s, after: %s\n", loadBefore.c_str(), LoadAverage().c_str());
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    if (sched_getaffinity(0, sizeof(cpus), &cpus) == 0) std::printf("CPUs used: %d\n", CPU_COUNT(&cpus));
}

// Takes --one-cpu out of the arguments; true when it was there.
bool TakeOneCpuFlag(int& argc, char** argv) {
    const auto end =
        std::remove_if(argv + 1, argv + argc, [](const char* arg) { return std::string(arg) == "--one-cpu"; });
    const bool found = end != argv + argc;
    argc = static_cast<int>(end - argv);
    argv[argc] = nullptr;
    return found;
}

// Every process started later (the bus, helmd) inherits the mask.
bool PinToCurrentCpu() {
    const int cpu = sched_getcpu();
    if (cpu < 0) return false;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    return sched_setaffinity(0, sizeof(one), &one) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (TakeOneCpuFlag(argc, argv) && !PinToCurrentCpu()) {
        std::perror("sched_setaffinity");
        return 1;
    }
    if (std::getenv("DBUS_SYSTEM_BUS_ADDRESS") == nullptr) return bare_dbus::RerunOnPrivateBus(VORN_PRIVATE_BUS_WRAPPER, argc, argv);
    benchmark::Initialize(&argc, argv);
    HelmdUnderTest underTest;
    helmd = &underTest;
    bare_dbus::BareServer bare(kBareName, kCommandInterface.c_str(), kBareMember);
    if (!underTest.Start() || !bare.Start()) {
        std::fprintf(stderr, "cannot start helmd or the bare server\n");
        return 1;
    }
    const std::string loadBefore = LoadAverage();
    SummaryReporter report;
    benchmark::RunSpecifiedBenchmarks(&report);
    PrintSummary(report, loadBefore);
    bare.Stop();
    benchmark::Shutdown();
    return 0;
}
