// "command" with {"act": "help"} through a private bus to a running helmd on
// a simulated board: commands per second and the 99th percentile of the
// latency, beside the bare libdbus round trip of a 10-key map.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bare_libdbus.h"
#include "common/constants.h"
#include "common/dbus/bus_connection.h"
#include "common/dbus/dbus_wire.h"
#include "common/errors.h"

extern char** environ;

namespace {

const char* const kBareName = "com.quorsel.bench_bare";
const char* const kBareMember = "echo";
constexpr int kTimeoutMs = 65000;

Variant CallHelmd(BusConnection& client, const std::string& member, const Variant& body) {
    BusMessage call;
    call.NewMethodCall(kHelmdBusName, kObjectPath, kCommandInterface, member);
    AppendVariant(body, call);
    ReplyMessage reply = client.CallBlocking(call, kTimeoutMs);
    if (reply.IsValid()) return ReadVariant(reply);
    client.GetLastError();  // a pending error would refuse the next calls
    return Variant();
}

// Sets the 99th percentile and the rate from the latencies of one run.
void Report(benchmark::State& state, std::vector<double>& latencies) {
    if (latencies.empty()) return;
    std::sort(latencies.begin(), latencies.end());
    state.counters["p99_us"] = latencies[latencies.size() * 99 / 100] * 1e6;
    state.counters["calls_per_s"] = benchmark::Counter(static_cast<double>(latencies.size()), benchmark::Counter::kIsRate);
}

// One command per iteration; `expected` is the reply's "return_code".
void RunCommands(benchmark::State& state, const Variant& request, long long expected) {
    BusConnection client;
    client.Connect();
    std::vector<double> latencies;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const Variant reply = CallHelmd(client, kCommand, request);
        latencies.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        if (GetFieldOr(kReturnCode, reply, Variant()) != Variant(expected)) state.SkipWithError("bad reply");
    }
    Report(state, latencies);
}

// "help" answers 88 maps, about nine times the bare call's payload.
void BM_HelmdHelpCommand(benchmark::State& state) { RunCommands(state, MapVariant{{kAct, "help"}}, 0x10000 + 3); }

// A command the dispatcher refuses: the same road through helmd with a reply
// as small as the bare call's, which shows what the payload of "help" costs.
void BM_HelmdRefusedCommand(benchmark::State& state) {
    RunCommands(state, MapVariant{{kAct, "no_such_command"}}, NO_FUNCTION);
}

void BM_BareLibdbusRoundTrip(benchmark::State& state) {
    DBusConnection* client = bare_dbus::BareConnect();
    std::vector<bare_dbus::BareValue> values;
    std::vector<double> latencies;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const bool ok = bare_dbus::RoundTrip(client, kBareName, kCommandInterface.c_str(), kBareMember,
                                             bare_dbus::kRequest, values, kTimeoutMs);
        latencies.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        if (!ok) state.SkipWithError("bad reply");
    }
    bare_dbus::BareClose(client);
    Report(state, latencies);
}

BENCHMARK(BM_BareLibdbusRoundTrip)->UseRealTime();
BENCHMARK(BM_HelmdHelpCommand)->UseRealTime();
BENCHMARK(BM_HelmdRefusedCommand)->UseRealTime();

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
        setenv("VORN_ROOT", root_.c_str(), 1);
        setenv("PATH", (std::string(VORN_SOURCE_DIR) + "/platform/bin:" + std::getenv("PATH")).c_str(), 1);
        const std::string program = std::string(VORN_BINARY_DIR) + "/bin/helmd";
        char* const args[] = {const_cast<char*>(program.c_str()), nullptr};
        if (posix_spawn(&pid_, program.c_str(), nullptr, nullptr, args, environ) != 0) return false;
        BusConnection client;
        client.Connect();
        for (int i = 0; i < 300; ++i) {
            if (GetFieldOr(kReturnCode, CallHelmd(client, kInitializationMember, MapVariant{}), Variant()) == Variant(OK)) {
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

private:
    pid_t pid_ = -1;
    std::string root_;
};

}  // namespace

int main(int argc, char** argv) {
    if (std::getenv("DBUS_SYSTEM_BUS_ADDRESS") == nullptr) return bare_dbus::RerunOnPrivateBus(VORN_PRIVATE_BUS_WRAPPER, argc, argv);
    benchmark::Initialize(&argc, argv);
    HelmdUnderTest helmd;
    bare_dbus::BareServer bare(kBareName, kCommandInterface.c_str(), kBareMember);
    if (!helmd.Start() || !bare.Start()) {
        std::fprintf(stderr, "cannot start helmd or the bare server\n");
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    bare.Stop();
    benchmark::Shutdown();
    return 0;
}
