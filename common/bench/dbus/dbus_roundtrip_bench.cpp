// A method round trip carrying a 10-key map through a private bus: a client
// and a daemon written on the common D-Bus classes, against a client and a
// server written on bare libdbus doing the same call (the same a(sv) body
// parsed and answered with the same map).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/constants.h"
#include "common/dbus/dbus_dispatch.h"
#include "common/errors.h"
#include "bare_libdbus.h"

namespace {

// The daemon on the common classes claims kVornName and the bare libdbus server claims kBareName,
// so each client reaches its own server on the one private bus.
const char* const kVornName = "com.quorsel.bench_vorn";
const char* const kBareName = "com.quorsel.bench_bare";
const char* const kInterface = "com.quorsel.command_interface";
const char* const kMember = "echo";
// Each blocking call waits at most five seconds, so a lost reply fails that iteration instead of
// hanging the run.
constexpr int kTimeoutMs = 5000;


// ---- on the common classes ----

class EchoDaemon {
public:
    // Decodes the call body into a Variant and appends that same Variant to the reply, so the
    // 10-key request map comes back unchanged, as the bare server answers.
    BusMessage& Echo(ReplyMessage& call, BusMessage& reply) {
        AppendVariant(ReadVariant(call), reply);
        return reply;
    }

    // The name is claimed before the serving thread exists; a nonzero result from RequestName
    // returns false with no thread started, which is why Stop joins only when the thread is
    // joinable.
    bool Start() {
        if (connection_.RequestName(kVornName) != 0) return false;
        thread_ = std::thread([this] { Run(); });
        return true;
    }
    // The flag is set before Wake, so when Wait returns the loop already sees stop_ as true and
    // leaves instead of waiting again.
    void Stop() {
        stop_ = true;
        connection_.Wake();
        if (thread_.joinable()) thread_.join();
    }

private:
    // The handler maps are built on the serving thread and live as long as the loop; the signal
    // map is empty. Each pass waits, then drains every queued message before waiting again, so a
    // burst of calls is served in one pass.
    void Run() {
        const SignalHandlerMap<EchoDaemon> signals;
        const MethodHandlerMap<EchoDaemon> methods{{{kInterface, kMember}, &EchoDaemon::Echo}};
        while (!stop_) {
            connection_.Wait(1000);
            for (ReplyMessage message = connection_.PopMessage(); message.IsValid();
                 message = connection_.PopMessage()) {
                DBusServeMessage(this, connection_, message, signals, methods);
            }
        }
    }

    BusConnection connection_;
    // Atomic because Stop writes it on the main thread while Run reads it on the serving thread.
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Builds from kRequest the same map the bare client sends: an entry with text becomes a string
// Variant, otherwise its number is used.
Variant RequestVariant() {
    MapVariant map;
    for (const bare_dbus::Entry& entry : bare_dbus::kRequest) {
        map.emplace(entry.key, entry.text ? Variant(entry.text) : Variant(entry.number));
    }
    return map;
}

// The request Variant is built once; each iteration builds a fresh call, marshals it, blocks for
// the reply and parses it, so marshalling both ways is timed. A reply that is not a map of exactly
// 10 entries marks the run as failed.
void BM_CommonClassesRoundTrip(benchmark::State& state) {
    BusConnection client;
    const Variant request = RequestVariant();
    for (auto _ : state) {
        BusMessage call;
        call.NewMethodCall(kVornName, "/", kInterface, kMember);
        AppendVariant(request, call);
        const Variant reply = ReadVariant(client.CallBlocking(call, kTimeoutMs));
        if (!reply.IsMap() || reply.get<MapVariant>().size() != 10) state.SkipWithError("bad reply");
        benchmark::DoNotOptimize(reply);
    }
}

void BM_BareLibdbusRoundTrip(benchmark::State& state) {
    DBusConnection* client = bare_dbus::BareConnect();
    std::vector<bare_dbus::BareValue> values;
    for (auto _ : state) {
        if (!bare_dbus::RoundTrip(client, kBareName, kInterface, kMember, bare_dbus::kRequest, values, kTimeoutMs) ||
            values.size() != 10) {
            state.SkipWithError("bad reply");
        }
        benchmark::DoNotOptimize(values);
    }
    bare_dbus::BareClose(client);
}

// Wall time is used because most of a round trip is spent waiting on the bus and the server
// thread, not on this thread's CPU.
BENCHMARK(BM_BareLibdbusRoundTrip)->UseRealTime();
BENCHMARK(BM_CommonClassesRoundTrip)->UseRealTime();

// Prints the ratio of the two round trips after the usual table.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    // Keeps the last plain run of each benchmark, or its median when
    // repetitions are aggregated.
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            // A plain iteration time is stored only until a median for that function has been
            // seen; after that the median is never overwritten. With the default flags in main,
            // only the median of the 10 repetitions is kept.
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if (run.run_type == Run::RT_Iteration && !medians_.count(run.run_name.function_name)) {
                times_[run.run_name.function_name] = run.GetAdjustedRealTime();
            } else if (median) {
                medians_.insert(run.run_name.function_name);
                times_[run.run_name.function_name] = run.GetAdjustedRealTime();
            }
        }
    }
    void PrintRatio() const {
        const auto bare = times_.find("BM_BareLibdbusRoundTrip");
        const auto ours = times_.find("BM_CommonClassesRoundTrip");
        // Nothing is printed when either figure is missing or the bare time is not positive, which
        // also keeps the division defined. Example: 60000 ns against 40000 ns prints 1.50x.
        if (bare == times_.end() || ours == times_.end() || bare->second <= 0) return;
        std::printf("round trip, common classes %.0f ns, bare libdbus %.0f ns: %.2fx\n", ours->second, bare->second,
                    ours->second / bare->second);
    }

private:
    std::map<std::string, double> times_;
    std::set<std::string> medians_;
};

}  // namespace

int main(int argc, char** argv) {
    // When the variable is unset, the result of RerunOnPrivateBus is returned and no benchmark
    // runs in this process.
    if (std::getenv("DBUS_SYSTEM_BUS_ADDRESS") == nullptr) return bare_dbus::RerunOnPrivateBus(VORN_PRIVATE_BUS_WRAPPER, argc, argv);
    // The machine is shared: interleaved repetitions and their medians make
    // the two figures comparable. Flags given on the command line win.
    std::vector<char*> args{argv[0], const_cast<char*>("--benchmark_repetitions=10"),
                            const_cast<char*>("--benchmark_enable_random_interleaving=true"),
                            const_cast<char*>("--benchmark_report_aggregates_only=true")};
    // User flags follow the defaults, so a flag given twice is parsed from its later, user-given
    // copy.
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
    // A separate count is passed because Initialize rewrites the count and the array as it removes
    // the flags it recognises.
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    EchoDaemon daemon;
    bare_dbus::BareServer bare(kBareName, kInterface, kMember);
    // Both servers must be serving before any benchmark runs; if either fails, the program exits
    // with 1.
    if (!daemon.Start() || !bare.Start()) {
        std::fprintf(stderr, "cannot serve on the bus\n");
        return 1;
    }
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatio();
    daemon.Stop();
    bare.Stop();
    benchmark::Shutdown();
    return 0;
}
