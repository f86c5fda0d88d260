// Prints each operation through the layer beside the same statement through
// a bare sqlite3 connection opened and closed per operation, then the ratio.
// Run it on a build without sanitizers.

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/database/database_lock.h"

namespace {

// A copy of the factory database in a temporary directory.
class BenchDatabase {
public:
    // mkdtemp replaces the six X characters in place, which is why it gets the writable
    // pattern.data(). The factory database is then copied in as config.db, and copy_file throws if
    // the source is missing.
    BenchDatabase() {
        std::string pattern = (std::filesystem::temp_directory_path() / "vorn-bench-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
        directory_ = pattern;
        path_ = directory_ + "/config.db";
        std::filesystem::copy_file(std::string(VORN_BINARY_DIR) + "/share/default_config.db", path_);
    }
    // Removes the directory with the database in it.
    ~BenchDatabase() { std::filesystem::remove_all(directory_); }
    const std::string& Path() const { return path_; }

private:
    std::string directory_;
    std::string path_;
};

// The copy is made on first use and shared by all four benchmarks. Updates from one benchmark
// therefore persist into the ones run after it in the same process.
const BenchDatabase& Database() {
    static const BenchDatabase database;
    return database;
}

// Statement of the bare read. The layer read asks for the same row through WhereEqual with a limit
// of 1.
const char* kReadStatement = "SELECT * FROM record_channel_list WHERE record_channel_id=='0' LIMIT 1;";

void LayerRead(benchmark::State& state) {
    for (auto _ : state) {
        // A fresh handle per iteration, dropped at the end of the loop body, so opening and
        // closing are timed as in the bare form.
        auto handle = MakeLockDatabase(Database().Path());
        auto row = handle->GetCommand("record_channel_list", {}, {WhereEqual("record_channel_id", int64_t{0})}, 1,
                                      kDatabaseTimeout);
        benchmark::DoNotOptimize(row);
    }
}

void BareRead(benchmark::State& state) {
    for (auto _ : state) {
        sqlite3* connection = nullptr;
        sqlite3_stmt* statement = nullptr;
        sqlite3_open_v2(Database().Path().c_str(), &connection, SQLITE_OPEN_READWRITE, nullptr);
        sqlite3_busy_timeout(connection, kDatabaseTimeout);
        sqlite3_prepare_v2(connection, kReadStatement, -1, &statement, nullptr);
        long long sum = 0;
        // Only the first row is read. Summing every column as int64 forces each value to be
        // fetched, and DoNotOptimize keeps the sum alive.
        if (sqlite3_step(statement) == SQLITE_ROW) {
            for (int i = 0; i < sqlite3_column_count(statement); ++i) sum += sqlite3_column_int64(statement, i);
        }
        benchmark::DoNotOptimize(sum);
        sqlite3_finalize(statement);
        sqlite3_close(connection);
    }
}

void LayerUpdate(benchmark::State& state) {
    // The counter carries across iterations, so each update writes a new value (1, 2, 3, …)
    // instead of rewriting the same one.
    long long value = 0;
    for (auto _ : state) {
        auto handle = MakeLockDatabase(Database().Path());
        handle->SetCommand("record_channel_list", "0", MapVariant{{"record_channel_time_start", ++value}},
                           kDatabaseTimeout);
    }
}

void BareUpdate(benchmark::State& state) {
    long long value = 0;
    for (auto _ : state) {
        // The SQL is rebuilt from the counter each time; value 5 gives SET
        // record_channel_time_start='5'. The bare form therefore also prepares a new statement per
        // iteration.
        const std::string sql = "UPDATE record_channel_list SET record_channel_time_start='" +
                                std::to_string(++value) + "' WHERE record_channel_id='0';";
        sqlite3* connection = nullptr;
        sqlite3_stmt* statement = nullptr;
        sqlite3_open_v2(Database().Path().c_str(), &connection, SQLITE_OPEN_READWRITE, nullptr);
        sqlite3_busy_timeout(connection, kDatabaseTimeout);
        sqlite3_prepare_v2(connection, sql.c_str(), -1, &statement, nullptr);
        // A finished UPDATE steps to SQLITE_DONE. Anything else marks the benchmark failed, but
        // cleanup still runs.
        if (sqlite3_step(statement) != SQLITE_DONE) state.SkipWithError("update failed");
        sqlite3_finalize(statement);
        sqlite3_close(connection);
    }
}

// PrintRatios looks medians up by these names: the operation plus "/layer" or "/bare_sqlite3".
BENCHMARK(LayerRead)->Name("Read/layer");
BENCHMARK(BareRead)->Name("Read/bare_sqlite3");
BENCHMARK(LayerUpdate)->Name("Update/layer");
BENCHMARK(BareUpdate)->Name("Update/bare_sqlite3");

// Remembers each benchmark's median time so that the ratios can be printed
// at the end.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    // Console output is printed first. Only median aggregates are kept, one per benchmark name, in
    // the run's time unit, which the division by 1000 below treats as nanoseconds.
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs) {
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
                times_[run.run_name.str()] = run.GetAdjustedRealTime();
            }
        }
    }
    void PrintRatios() const {
        for (const char* operation : {"Read", "Update"}) {
            const auto layer = times_.find(std::string(operation) + "/layer");
            const auto bare = times_.find(std::string(operation) + "/bare_sqlite3");
            // Skips a pair with a member missing, for example one filtered out, or a zero bare
            // median. For example, 150000 ns against 100000 ns prints 150.0 us, 100.0 us, ratio
            // 1.50.
            if (layer == times_.end() || bare == times_.end() || bare->second <= 0) continue;
            std::printf("%-7s layer %.1f us, bare sqlite3 %.1f us, ratio %.2f (target <= 1.50)\n", operation,
                        layer->second / 1000.0, bare->second / 1000.0, layer->second / bare->second);
        }
    }

private:
    std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
    // Writes wait for the disk, whose latency drifts with the machine's load:
    // by default the runs of both forms are repeated in random interleaved
    // order and compared by their medians. Flags given on the command line
    // come later and win.
    std::vector<char*> arguments{argv[0]};
    std::string defaults[] = {"--benchmark_repetitions=7", "--benchmark_enable_random_interleaving=true",
                              "--benchmark_report_aggregates_only=true", "--benchmark_min_time=0.3"};
    for (auto& flag : defaults) arguments.push_back(flag.data());
    arguments.insert(arguments.end(), argv + 1, argv + argc);
    int count = static_cast<int>(arguments.size());
    // Initialize consumes the flags it recognises and rewrites count and the array.
    benchmark::Initialize(&count, arguments.data());
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // Printed only after every benchmark has run, once all medians are collected.
    reporter.PrintRatios();
    benchmark::Shutdown();
    return 0;
}
