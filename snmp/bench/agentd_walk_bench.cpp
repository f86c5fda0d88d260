// A full walk of the enterprise tree through agentd, with helmd's stand-in
// serving every group on a simulated board, beside a walk of the snmp group
// that net-snmp's own module serves in the same agent; and agentd's idle CPU
// and memory beside those of a bare net-snmp agent (this program in its
// --bare-agent mode). Counters: variables and helmd commands per walk.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
#include <net-snmp/agent/net-snmp-agent-includes.h>
#include <net-snmp/agent/agent_callbacks.h>

#include "bare_libdbus.h"
#include "snmp/tests/free_udp_port.h"

// Handed to posix_spawn, so each child inherits the variables StartRig sets, such as VORN_ROOT and
// VORN_SNMP_LISTEN.
extern char** environ;
// Declared by hand; the bare agent calls it to register net-snmp's snmp group.
extern "C" void init_snmp_mib(void);

namespace {

using agentd_test::FreeUdpPort;

// Roots of the walks. Walk compares each returned name with these prefixes to tell when it has
// left the subtree.
const oid kEnterprise[] = {1, 3, 6, 1, 4, 1, 32473, 7};
const oid kSnmpGroup[] = {1, 3, 6, 1, 2, 1, 11};
const char* const kCommunity = "quaxle";

// argv[0] must be a path, because posix_spawn does not search PATH. A failed spawn gives -1, which
// Finish skips.
pid_t Spawn(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
    return pid;
}

void Finish(pid_t pid) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    // Reaps the child, so StopRig removes the temporary tree only after the process has ended.
    waitpid(pid, nullptr, 0);
}

// A file that cannot be opened counts as 0 lines. Walk takes the difference across one walk as the
// number of helmd commands.
size_t LinesOf(const std::string& path) {
    std::ifstream file(path);
    size_t lines = 0;
    for (std::string line; std::getline(file, line);) ++lines;
    return lines;
}

// A v2c session of net-snmp's client library.
class Station {
public:
    explicit Station(int port, int timeoutSeconds = 10) {
        netsnmp_session settings;
        snmp_sess_init(&settings);
        const std::string peer = "127.0.0.1:" + std::to_string(port);
        // The settings point into peer, which stays alive until snmp_open has returned.
        settings.peername = const_cast<char*>(peer.c_str());
        settings.version = SNMP_VERSION_2c;
        settings.community = reinterpret_cast<u_char*>(const_cast<char*>(kCommunity));
        settings.community_len = std::strlen(kCommunity);
        // The timeout is in microseconds: 10 s gives 10,000,000.
        settings.timeout = timeoutSeconds * 1000L * 1000L;
        settings.retries = 0;
        // Null when opening fails. Open reports this, and Walk expects an open session.
        session_ = snmp_open(&settings);
    }
    ~Station() {
        if (session_ != nullptr) snmp_close(session_);
    }
    bool Open() const { return session_ != nullptr; }

    // GETBULK (20 repetitions) down the subtree; the number of variables, -1 on a failure.
    long Walk(const oid* root, size_t rootLength) {
        oid name[MAX_OID_LEN];
        size_t nameLength = rootLength;
        // The walk starts at the root itself. Each GETBULK asks for up to 20 successors of the
        // last name seen.
        std::memcpy(name, root, rootLength * sizeof(oid));
        long count = 0;
        for (;;) {
            netsnmp_pdu* request = snmp_pdu_create(SNMP_MSG_GETBULK);
            request->non_repeaters = 0;
            request->max_repetitions = 20;
            snmp_add_null_var(request, name, nameLength);
            netsnmp_pdu* response = nullptr;
            // Any transport failure or error status makes the whole walk -1, even after variables
            // have been counted.
            if (snmp_synch_response(session_, request, &response) != STAT_SUCCESS || response == nullptr ||
                response->errstat != SNMP_ERR_NOERROR) {
                if (response != nullptr) snmp_free_pdu(response);
                return -1;
            }
            // An empty list of variables also ends the walk.
            bool done = response->variables == nullptr;
            for (netsnmp_variable_list* var = response->variables; var != nullptr; var = var->next_variable) {
                // Leaving the root's prefix or meeting endOfMibView ends the walk, and the rest of
                // this response is ignored.
                if (var->type == SNMP_ENDOFMIBVIEW || var->name_length < rootLength ||
                    std::memcmp(var->name, root, rootLength * sizeof(oid)) != 0) {
                    done = true;
                    break;
                }
                ++count;
                // The last name seen becomes the start of the next GETBULK.
                std::memcpy(name, var->name, var->name_length * sizeof(oid));
                nameLength = var->name_length;
            }
            snmp_free_pdu(response);
            if (done) return count;
        }
    }

    // The authorization group's three writes.
    bool LogIn() {
        netsnmp_pdu* request = snmp_pdu_create(SNMP_MSG_SET);
        // All three writes travel in one SET request; the action value 1 is what asks for the
        // login.
        const oid login[] = {1, 3, 6, 1, 4, 1, 32473, 7, 4, 1, 0};
        const oid password[] = {1, 3, 6, 1, 4, 1, 32473, 7, 4, 2, 0};
        const oid action[] = {1, 3, 6, 1, 4, 1, 32473, 7, 4, 3, 0};
        snmp_add_var(request, login, OID_LENGTH(login), 's', "admin");
        snmp_add_var(request, password, OID_LENGTH(password), 's', "bexor");
        snmp_add_var(request, action, OID_LENGTH(action), 'i', "1");
        netsnmp_pdu* response = nullptr;
        const bool ok = snmp_synch_response(session_, request, &response) == STAT_SUCCESS && response != nullptr &&
                        response->errstat == SNMP_ERR_NOERROR;
        if (response != nullptr) snmp_free_pdu(response);
        return ok;
    }

private:
    netsnmp_session* session_ = nullptr;
};

// Shared by StartRig, the benchmarks and StopRig. A pid of -1 marks a process that was never
// started.
struct Rig {
    std::string root;
    std::string requests;
    int agentdPort = 0;
    int barePort = 0;
    pid_t standin = -1;
    pid_t agentd = -1;
    pid_t bare = -1;
};
Rig rig;

void Walk(benchmark::State& state, int port, const oid* root, size_t length, bool cold) {
    Station station(port);
    long variables = 0;
    size_t commands = 0;
    for (auto _ : state) {
        if (cold) {
            state.PauseTiming();
            // Timing is paused around the wait, so only the walk after it is measured.
            std::this_thread::sleep_for(std::chrono::milliseconds(5100));  // every cache of agentd expires
            state.ResumeTiming();
        }
        const size_t before = LinesOf(rig.requests);
        variables = station.Walk(root, length);
        // Commands add up over all iterations and are divided by the iteration count below.
        // variables keeps only the last walk's count.
        commands += LinesOf(rig.requests) - before;
        // A failed walk gives -1 and an empty subtree gives 0; each marks the benchmark as failed.
        if (variables <= 0) state.SkipWithError("walk failed");
    }
    state.counters["variables"] = static_cast<double>(variables);
    state.counters["helmd_commands"] = static_cast<double>(commands) / static_cast<double>(state.iterations());
}

// Ours: every table refilled from helmd on the way (caches expired).
void BM_AgentdEnterpriseWalkCold(benchmark::State& state) {
    Walk(state, rig.agentdPort, kEnterprise, OID_LENGTH(kEnterprise), true);
}
// Ours: within the 5 s caches (the scalars still ask helmd on every read).
void BM_AgentdEnterpriseWalkWarm(benchmark::State& state) {
    Walk(state, rig.agentdPort, kEnterprise, OID_LENGTH(kEnterprise), false);
}
// The bare library: net-snmp's snmp group in the same agent, no helmd behind it.
void BM_BareSnmpGroupWalk(benchmark::State& state) {
    // Walks agentd's port, not barePort: net-snmp serves the snmp group inside agentd too.
    Walk(state, rig.agentdPort, kSnmpGroup, OID_LENGTH(kSnmpGroup), false);
}

// CPU share and resident memory of an idle process over 10 s.
void MeasureIdle(benchmark::State& state, pid_t pid) {
    const auto cpuTicks = [pid] {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        // The command name in parentheses may hold spaces, so fields are read after the last ')'.
        // Field 3 is the state; fields 14 and 15 are utime and stime in clock ticks.
        std::istringstream fields(text.substr(text.rfind(')') + 2));
        std::string field;
        long long utime = 0, stime = 0;
        for (int i = 3; i <= 15 && fields >> field; ++i) {
            if (i == 14) utime = std::stoll(field);
            if (i == 15) stime = std::stoll(field);
        }
        return utime + stime;
    };
    const auto rssKb = [pid] {
        std::ifstream status("/proc/" + std::to_string(pid) + "/status");
        for (std::string line; std::getline(status, line);) {
            // VmRSS is given in kB: "VmRSS:   5120 kB" gives 5120, because stod stops at the unit.
            if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6));
        }
        return 0.0;
    };
    double cpu = 0;
    for (auto _ : state) {
        const long long before = cpuTicks();
        std::this_thread::sleep_for(std::chrono::seconds(10));
        // Converts ticks to percent of one CPU. For example, 20 ticks at 100 ticks per second over
        // 10 s give 20/100/10*100 = 2%.
        cpu = static_cast<double>(cpuTicks() - before) / static_cast<double>(sysconf(_SC_CLK_TCK)) / 10.0 * 100.0;
    }
    state.counters["cpu_percent"] = cpu;
    state.counters["rss_kib"] = rssKb();
}

void BM_AgentdIdle(benchmark::State& state) { MeasureIdle(state, rig.agentd); }
void BM_BareAgentIdle(benchmark::State& state) { MeasureIdle(state, rig.bare); }

BENCHMARK(BM_BareSnmpGroupWalk)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AgentdEnterpriseWalkWarm)->UseRealTime()->Unit(benchmark::kMillisecond);
// Each cold walk waits more than 5 s, so its count is fixed at 5. Each idle measurement takes 10 s
// and runs once.
BENCHMARK(BM_AgentdEnterpriseWalkCold)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_BareAgentIdle)->UseRealTime()->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK(BM_AgentdIdle)->UseRealTime()->Unit(benchmark::kSecond)->Iterations(1);

// The bare agent answers every request: its access check is the cheapest there is.
int AdmitAll(int, int, void* serverArgument, void*) {
    static_cast<view_parameters*>(serverArgument)->errorcode = 0;
    return SNMPERR_SUCCESS;
}

// A bare net-snmp agent with the snmp group, as a process of its own.
int RunBareAgent(int port) {
    // A static sig_atomic_t, so the captureless lambda can set it as a signal handler and the loop
    // can read it.
    static volatile sig_atomic_t stopped = 0;
    signal(SIGTERM, [](int) { stopped = 1; });
    snmp_disable_log();
    // No configuration files and no persistent state, so the bare agent is shaped only by the
    // settings made here.
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_READ_CONFIGS, 1);
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DISABLE_PERSISTENT_LOAD, 1);
    netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DISABLE_PERSISTENT_SAVE, 1);
    netsnmp_ds_set_string(NETSNMP_DS_APPLICATION_ID, NETSNMP_DS_AGENT_PORTS,
                          ("udp:127.0.0.1:" + std::to_string(port)).c_str());
    netsnmp_ds_set_boolean(NETSNMP_DS_APPLICATION_ID, NETSNMP_DS_AGENT_DONT_LOG_TCPWRAPPERS_CONNECTS, 1);
    init_agent("bare");
    init_snmp_mib();
    // Registered for all three access checks, so requests are admitted without any community or
    // view configuration.
    for (int check : {SNMPD_CALLBACK_ACM_CHECK_INITIAL, SNMPD_CALLBACK_ACM_CHECK, SNMPD_CALLBACK_ACM_CHECK_SUBTREE}) {
        netsnmp_register_callback(SNMP_CALLBACK_APPLICATION, check, AdmitAll, nullptr, NETSNMP_CALLBACK_LOWEST_PRIORITY);
    }
    init_snmp("bare");
    if (init_master_agent() != 0) return 1;
    while (!stopped) agent_check_and_process(1);
    snmp_shutdown("bare");
    return 0;
}

bool WaitForAgent(int port) {
    // Up to 200 tries, 100 ms apart, each with a 1 s timeout. The agent counts as ready once a
    // walk of the snmp group returns a variable.
    for (int i = 0; i < 200; ++i) {
        Station station(port, 1);
        if (station.Open() && station.Walk(kSnmpGroup, OID_LENGTH(kSnmpGroup)) > 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

bool StartRig() {
    // mkdtemp rewrites the XXXXXX in place, so dir must be a writable array.
    char dir[] = "/tmp/vorn-agentd-bench.XXXXXX";
    if (mkdtemp(dir) == nullptr) return false;
    rig.root = dir;
    const std::string layout = std::string(VORN_SOURCE_DIR) + "/scripts/lay-out-board '" + rig.root + "' '" +
                               VORN_BINARY_DIR + "' >/dev/null";
    if (std::system(layout.c_str()) != 0) return false;
    setenv("VORN_ROOT", rig.root.c_str(), 1);
    const std::string fixture = rig.root + "/tmp/helmd_fixture.json";
    std::ifstream source(std::string(VORN_SOURCE_DIR) + "/snmp/tests/groups_fixture.json");
    std::ofstream(fixture) << source.rdbuf();
    rig.requests = rig.root + "/tmp/helmd_requests.jsonl";
    rig.standin = Spawn({std::string(VORN_BINARY_DIR) + "/bin/agentd_helmd_standin", fixture, rig.requests});

    rig.agentdPort = FreeUdpPort();
    // agentd reads its listen address from this variable at start, so the variable must be set
    // before agentd is spawned.
    setenv("VORN_SNMP_LISTEN", ("udp:127.0.0.1:" + std::to_string(rig.agentdPort)).c_str(), 1);
    rig.agentd = Spawn({std::string(VORN_BINARY_DIR) + "/bin/agentd"});
    char self[4096] = {};
    // readlink does not end the path with a NUL, hence the zeroed buffer and the size minus one.
    if (readlink("/proc/self/exe", self, sizeof(self) - 1) <= 0) return false;
    rig.barePort = FreeUdpPort();
    rig.bare = Spawn({self, "--bare-agent", std::to_string(rig.barePort)});
    if (!WaitForAgent(rig.agentdPort) || !WaitForAgent(rig.barePort)) return false;
    Station station(rig.agentdPort);
    // A failed login counts as a failed start, so no benchmark runs.
    return station.LogIn();
}

void StopRig() {
    Finish(rig.bare);
    Finish(rig.agentd);
    Finish(rig.standin);
    if (!rig.root.empty()) std::system(("rm -rf '" + rig.root + "'").c_str());
}

}  // namespace

int main(int argc, char** argv) {
    // Set first, so it also holds for the --bare-agent rerun, which goes through main as well.
    setenv("MIBS", "", 1);
    // The child mode is checked before the bus check, so the bare agent never needs a bus.
    if (argc == 3 && std::string(argv[1]) == "--bare-agent") return RunBareAgent(std::atoi(argv[2]));
    if (std::getenv("DBUS_SYSTEM_BUS_ADDRESS") == nullptr) {
        return bare_dbus::RerunOnPrivateBus(VORN_PRIVATE_BUS_WRAPPER, argc, argv);
    }
    benchmark::Initialize(&argc, argv);
    init_snmp("agentd_walk_bench");
    const bool started = StartRig();
    if (!started) {
        std::fprintf(stderr, "cannot start agentd, helmd's stand-in or the bare agent\n");
    } else {
        benchmark::RunSpecifiedBenchmarks();
    }
    // Runs after a failed start too, to end whatever was spawned.
    StopRig();
    benchmark::Shutdown();
    return started ? 0 : 1;
}
