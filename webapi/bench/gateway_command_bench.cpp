// Commands through the whole web road, curl's way: an HTTP client -> nginx
// -> webd -> helmd, beside the same command sent straight to helmd over
// D-Bus, at 1 and 4 clients: latency percentiles and commands per second.
// "help" has the largest answer and needs no session; "get_time" is a small
// command of a logged-in user. Each client keeps its connection (HTTP
// keep-alive, one bus connection).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <map>
#include <memory>

#include "bare_libdbus.h"
#include "bench_board.h"
#include "fastcgi_client.h"

using namespace webd_bench;

namespace {

int httpPort = 0;
int fastcgiPort = 0;
std::string session;  // of "admin", logged in once before the runs

// Latency percentiles of one thread's run (averaged over the threads) and
// the rate of all threads together.
void Report(benchmark::State& state, std::vector<double>& latencies) {
    if (latencies.empty()) return;
    std::sort(latencies.begin(), latencies.end());
    const auto at = [&](size_t percent) { return latencies[latencies.size() * percent / 100] * 1e6; };
    state.counters["p50_us"] = benchmark::Counter(at(50), benchmark::Counter::kAvgThreads);
    state.counters["p99_us"] = benchmark::Counter(at(99), benchmark::Counter::kAvgThreads);
    state.counters["calls_per_s"] =
        benchmark::Counter(static_cast<double>(latencies.size()), benchmark::Counter::kIsRate);
}

template <typename Call>
void Measure(benchmark::State& state, Call call) {
    std::vector<double> latencies;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const bool ok = call();
        latencies.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        if (!ok) {
            state.SkipWithError("bad reply");
            break;
        }
    }
    Report(state, latencies);
}

// The bare road: the command straight to helmd over D-Bus.
void BM_HelpStraightToHelmd(benchmark::State& state) {
    BusConnection client;
    client.Connect();
    const Variant request = MapVariant{{kAct, "help"}, {kIp, "127.0.0.1"}};
    Measure(state, [&] {
        return GetFieldOr(kReturnCode, CallDaemon(client, kHelmdBusName, kCommand, request), Variant()) ==
               Variant(0x10000LL + OK_API_GET_HELP);
    });
}

// Ours: the same command as an HTTP GET through nginx and webd.
void BM_HelpThroughNginxAndWebd(benchmark::State& state) {
    HttpClient client(httpPort);
    Measure(state, [&] { return client.Get("/api?act=help").find("\"return_code\" : 3") != std::string::npos; });
}

// The part of ours without nginx: the request as nginx hands it to webd over
// FastCGI, one connection per request as nginx opens them.
void BM_HelpStraightToWebdFastCgi(benchmark::State& state) {
    const std::map<std::string, std::string> params{
        {"REQUEST_METHOD", "GET"}, {"QUERY_STRING", "act=help"}, {"REMOTE_ADDR", "127.0.0.1"},
        {"CONTENT_TYPE", ""},      {"CONTENT_LENGTH", ""}};
    Measure(state, [&] { return webd_test::FastCgiExchange(fastcgiPort, params).find("\"return_code\" : 3") != std::string::npos; });
}

void BM_GetTimeStraightToHelmd(benchmark::State& state) {
    BusConnection client;
    client.Connect();
    const Variant request = MapVariant{{kAct, "get_time"}, {kSession, session}, {kIp, "127.0.0.1"}};
    Measure(state, [&] {
        return GetFieldOr(kReturnCode, CallDaemon(client, kHelmdBusName, kCommand, request), Variant()) ==
               Variant(0x10000LL + OK_API_GET_TIME);
    });
}

void BM_GetTimeThroughNginxAndWebd(benchmark::State& state) {
    HttpClient client(httpPort);
    const std::string target = "/api?act=get_time&session=" + session;
    Measure(state, [&] { return client.Get(target).find("\"unix_time\"") != std::string::npos; });
}

// Logs "admin" in straight to helmd; the session serves both roads.
bool LogIn() {
    BusConnection client;
    client.Connect();
    const Variant reply = CallDaemon(client, kHelmdBusName, kCommand,
                                     MapVariant{{kAct, "login"}, {"user_login", "admin"}, {"user_password", "bexor"},
                                                {kIp, "127.0.0.1"}});
    const Variant given = GetFieldOr(kSession, reply, Variant());
    if (!given.is<std::string>()) return false;
    session = given.get<std::string>();
    return true;
}

BENCHMARK(BM_HelpStraightToHelmd)->UseRealTime()->Threads(1)->Threads(4);
BENCHMARK(BM_HelpStraightToWebdFastCgi)->UseRealTime()->Threads(1)->Threads(4);
BENCHMARK(BM_HelpThroughNginxAndWebd)->UseRealTime()->Threads(1)->Threads(4);
BENCHMARK(BM_GetTimeStraightToHelmd)->UseRealTime()->Threads(1)->Threads(4);
BENCHMARK(BM_GetTimeThroughNginxAndWebd)->UseRealTime()->Threads(1)->Threads(4);

}  // namespace

int main(int argc, char** argv) {
    if (std::getenv("DBUS_SYSTEM_BUS_ADDRESS") == nullptr) {
        return bare_dbus::RerunOnPrivateBus(VORN_PRIVATE_BUS_WRAPPER, argc, argv);
    }
    benchmark::Initialize(&argc, argv);
    Board board;
    if (!board.Ready()) return 1;
    Process helmd({Binary("helmd")});
    if (!WaitInitialized(kHelmdBusName)) {
        std::fprintf(stderr, "helmd did not start\n");
        return 1;
    }
    Gateway gateway(board);
    if (!gateway.StartWebServer(board)) {
        std::fprintf(stderr, "webd or nginx did not start\n");
        return 1;
    }
    if (!LogIn()) {
        std::fprintf(stderr, "admin could not log in\n");
        return 1;
    }
    httpPort = gateway.HttpPort();
    fastcgiPort = gateway.FastCgiPort();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
