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

namespace {

const char* const kVornName = "com.quorsel.bench_vorn";
const char* const kBareName = "com.quorsel.bench_bare";
const char* const kInterface = "com.quorsel.command_interface";
const char* const kMember = "echo";
constexpr int kTimeoutMs = 5000;

// The request: five texts and five integers, as a command map looks.
struct Entry {
    const char* key;
    const char* text;  // null for an integer
    long long number;
};
const Entry kRequest[] = {
    {"act", "get_record_channel_state", 0},
    {"count", nullptr, 10},
    {"export_type", "avi", 0},
    {"ip", "192.168.2.10", 0},
    {"offset", nullptr, 0},
    {"record_channel_id", nullptr, 3},
    {"session", "0123456789abcdef0123456789abcdef", 0},
    {"storage_slot_id", nullptr, 1},
    {"timestamp", nullptr, 1700000000},
    {"user_login", "admin", 0},
};

// ---- on the common classes ----

class EchoDaemon {
public:
    BusMessage& Echo(ReplyMessage& call, BusMessage& reply) {
        AppendVariant(ReadVariant(call), reply);
        return reply;
    }

    bool Start() {
        if (connection_.RequestName(kVornName) != 0) return false;
        thread_ = std::thread([this] { Run(); });
        return true;
    }
    void Stop() {
        stop_ = true;
        connection_.Wake();
        if (thread_.joinable()) thread_.join();
    }

private:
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
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

Variant RequestVariant() {
    MapVariant map;
    for (const Entry& entry : kRequest) {
        map.emplace(entry.key, entry.text ? Variant(entry.text) : Variant(entry.number));
    }
    return map;
}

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

// ---- on bare libdbus ----

struct BareValue {
    const char* key;
    int type;
    const char* text;
    dbus_int64_t number;
};

// Reads the a(sv) body into `values`; false when it is not one.
bool BareRead(DBusMessage* message, std::vector<BareValue>& values) {
    values.clear();
    DBusMessageIter body, variant, array;
    if (!dbus_message_iter_init(message, &body) || dbus_message_iter_get_arg_type(&body) != DBUS_TYPE_VARIANT) {
        return false;
    }
    dbus_message_iter_recurse(&body, &variant);
    if (dbus_message_iter_get_arg_type(&variant) != DBUS_TYPE_ARRAY) return false;
    dbus_message_iter_recurse(&variant, &array);
    while (dbus_message_iter_get_arg_type(&array) == DBUS_TYPE_STRUCT) {
        DBusMessageIter entry, value;
        BareValue item{};
        dbus_message_iter_recurse(&array, &entry);
        dbus_message_iter_get_basic(&entry, &item.key);
        dbus_message_iter_next(&entry);
        dbus_message_iter_recurse(&entry, &value);
        item.type = dbus_message_iter_get_arg_type(&value);
        if (item.type == DBUS_TYPE_STRING) dbus_message_iter_get_basic(&value, &item.text);
        if (item.type == DBUS_TYPE_INT64) dbus_message_iter_get_basic(&value, &item.number);
        values.push_back(item);
        dbus_message_iter_next(&array);
    }
    return true;
}

template <class Values>
void BareWrite(DBusMessage* message, const Values& values) {
    DBusMessageIter body, variant, array;
    dbus_message_iter_init_append(message, &body);
    dbus_message_iter_open_container(&body, DBUS_TYPE_VARIANT, "a(sv)", &variant);
    dbus_message_iter_open_container(&variant, DBUS_TYPE_ARRAY, "(sv)", &array);
    for (const auto& item : values) {
        DBusMessageIter entry, value;
        dbus_message_iter_open_container(&array, DBUS_TYPE_STRUCT, nullptr, &entry);
        dbus_message_iter_append_basic(&entry, DBUS_TYPE_STRING, &item.key);
        if (item.text != nullptr) {
            dbus_message_iter_open_container(&entry, DBUS_TYPE_VARIANT, "s", &value);
            dbus_message_iter_append_basic(&value, DBUS_TYPE_STRING, &item.text);
        } else {
            const dbus_int64_t number = item.number;
            dbus_message_iter_open_container(&entry, DBUS_TYPE_VARIANT, "x", &value);
            dbus_message_iter_append_basic(&value, DBUS_TYPE_INT64, &number);
        }
        dbus_message_iter_close_container(&entry, &value);
        dbus_message_iter_close_container(&array, &entry);
    }
    dbus_message_iter_close_container(&variant, &array);
    dbus_message_iter_close_container(&body, &variant);
}

DBusConnection* BareConnect() {
    DBusError error;
    dbus_error_init(&error);
    DBusConnection* connection = dbus_bus_get_private(DBUS_BUS_SYSTEM, &error);
    dbus_error_free(&error);
    if (connection) dbus_connection_set_exit_on_disconnect(connection, FALSE);
    return connection;
}

void BareClose(DBusConnection* connection) {
    dbus_connection_close(connection);
    dbus_connection_unref(connection);
}

class BareServer {
public:
    bool Start() {
        connection_ = BareConnect();
        if (connection_ == nullptr) return false;
        DBusError error;
        dbus_error_init(&error);
        const int answer = dbus_bus_request_name(connection_, kBareName, DBUS_NAME_FLAG_REPLACE_EXISTING, &error);
        dbus_error_free(&error);
        if (answer != DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER) return false;
        thread_ = std::thread([this] { Run(); });
        return true;
    }
    void Stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (connection_) BareClose(connection_);
    }

private:
    struct Outgoing {
        const char* key;
        const char* text;
        dbus_int64_t number;
    };

    void Run() {
        std::vector<BareValue> values;
        std::vector<Outgoing> reply;
        while (!stop_) {
            dbus_connection_read_write(connection_, 100);
            while (DBusMessage* message = dbus_connection_pop_message(connection_)) {
                if (dbus_message_is_method_call(message, kInterface, kMember) && BareRead(message, values)) {
                    reply.clear();
                    for (const BareValue& value : values) {
                        if (value.type == DBUS_TYPE_STRING || value.type == DBUS_TYPE_INT64) {
                            reply.push_back({value.key, value.type == DBUS_TYPE_STRING ? value.text : nullptr,
                                             value.number});
                        }
                    }
                    DBusMessage* answer = dbus_message_new_method_return(message);
                    BareWrite(answer, reply);
                    dbus_connection_send(connection_, answer, nullptr);
                    dbus_connection_flush(connection_);
                    dbus_message_unref(answer);
                }
                dbus_message_unref(message);
            }
        }
    }

    DBusConnection* connection_ = nullptr;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

void BM_BareLibdbusRoundTrip(benchmark::State& state) {
    DBusConnection* client = BareConnect();
    std::vector<BareValue> values;
    for (auto _ : state) {
        DBusMessage* call = dbus_message_new_method_call(kBareName, "/", kInterface, kMember);
        BareWrite(call, kRequest);
        DBusError error;
        dbus_error_init(&error);
        DBusMessage* reply = dbus_connection_send_with_reply_and_block(client, call, kTimeoutMs, &error);
        dbus_message_unref(call);
        if (reply == nullptr || !BareRead(reply, values) || values.size() != 10) state.SkipWithError("bad reply");
        dbus_error_free(&error);
        if (reply) dbus_message_unref(reply);
        benchmark::DoNotOptimize(values);
    }
    BareClose(client);
}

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
    if (std::getenv("DBUS_SYSTEM_BUS_ADDRESS") == nullptr) {
        std::vector<char*> args{const_cast<char*>(VORN_PRIVATE_BUS_WRAPPER)};
        char self[4096] = {};
        if (readlink("/proc/self/exe", self, sizeof(self) - 1) <= 0) return 1;
        args.push_back(self);
        for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
        args.push_back(nullptr);
        execv(args[0], args.data());
        std::perror("with-private-bus");
        return 1;
    }
    // The machine is shared: interleaved repetitions and their medians make
    // the two figures comparable. Flags given on the command line win.
    std::vector<char*> args{argv[0], const_cast<char*>("--benchmark_repetitions=10"),
                            const_cast<char*>("--benchmark_enable_random_interleaving=true"),
                            const_cast<char*>("--benchmark_report_aggregates_only=true")};
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    EchoDaemon daemon;
    BareServer bare;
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
