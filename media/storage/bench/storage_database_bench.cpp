// storage.db with 100,000 chunk rows: the queries of space accounting and
// freeing and of the chunk list, and one chunk's create and close as the
// storage manager writes them, each through our code beside the same
// statements on a bare sqlite3 connection that also opens the file per
// operation. Prints the query plans first and the ratios last. Run it on a
// build without sanitizers; the database lies in TMPDIR (a disk, so commits
// pay their syncs as on a card).

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/constants.h"
#include "common/database/database_lock.h"
#include "media/storage/chunk_rows.h"
#include "media/storage/storage_database.h"

namespace {

using namespace vorn;

// 100,000 chunks of 300 s each, grouped 100 to a record, give 1,000 records spanning 30,000 s
// each.
constexpr int kChunkRows = 100000;
constexpr int kChunksPerRecord = 100;
constexpr long long kFirstStart = 1600000000;
constexpr long long kChunkSeconds = 300;
// Space freeing may delete what stopped before the middle of the recordings.
constexpr long long kSwitchTime = kFirstStart + kChunkRows / 2 * kChunkSeconds;
// The chunk list asks for one day in the middle.
constexpr long long kWindowStart = kFirstStart + kChunkRows / 3 * kChunkSeconds;
// The window selects chunks 33,333 to 33,620, which is 288 chunks. Chunk 33,332 ends exactly at
// kWindowStart and fails the strict ">", and chunk 33,621 starts at kWindowStop.
constexpr long long kWindowStop = kWindowStart + 86400;

// The byte total over all three file kinds. Because it contains parentheses, Queries adds no ORDER
// BY for it.
const std::string kSumExpression = "total(chunk_audio_size)+total(chunk_video_size)+total(chunk_video_index_size)";

// A bare sqlite3 connection used to seed the database and as the baseline the layer is timed
// against.
class Connection {
public:
    explicit Connection(const std::string& path) {
        // The file is opened without SQLITE_OPEN_CREATE, so it must already exist; BenchSlot
        // creates it empty first.
        if (sqlite3_open_v2(path.c_str(), &handle_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
            throw std::runtime_error("open " + path);
        }
        // Uses the same busy timeout that is passed to the layer, so both sides wait alike on a
        // locked file.
        sqlite3_busy_timeout(handle_, kDatabaseTimeout);
    }
    ~Connection() { sqlite3_close(handle_); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    void Exec(const std::string& sql) {
        char* error = nullptr;
        if (sqlite3_exec(handle_, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
            const std::string message = error != nullptr ? error : "";
            sqlite3_free(error);
            throw std::runtime_error(sql + ": " + message);
        }
    }
    // Steps a query to its end and returns the first column of the last row.
    long long Query(const std::string& sql) {
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(handle_, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
            throw std::runtime_error(sql + ": " + sqlite3_errmsg(handle_));
        }
        long long value = 0;
        while (sqlite3_step(statement) == SQLITE_ROW) value = sqlite3_column_int64(statement, 0);
        sqlite3_finalize(statement);
        return value;
    }
    // The first row's integers.
    std::vector<long long> Row(const std::string& sql) {
        sqlite3_stmt* statement = nullptr;
        std::vector<long long> values;
        if (sqlite3_prepare_v2(handle_, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
            throw std::runtime_error(sql + ": " + sqlite3_errmsg(handle_));
        }
        if (sqlite3_step(statement) == SQLITE_ROW) {
            for (int i = 0; i < sqlite3_column_count(statement); ++i) values.push_back(sqlite3_column_int64(statement, i));
        }
        sqlite3_finalize(statement);
        return values;
    }
    // Returns one column of every row as text. PrintPlans uses column 3, the detail text of
    // EXPLAIN QUERY PLAN.
    std::vector<std::string> Texts(const std::string& sql, int column) {
        sqlite3_stmt* statement = nullptr;
        std::vector<std::string> texts;
        // A prepare failure yields an empty list instead of throwing, so a plan that cannot be
        // explained just prints no steps.
        if (sqlite3_prepare_v2(handle_, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) return texts;
        while (sqlite3_step(statement) == SQLITE_ROW) {
            texts.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(statement, column)));
        }
        sqlite3_finalize(statement);
        return texts;
    }
    sqlite3* Get() const { return handle_; }

private:
    sqlite3* handle_ = nullptr;
};

// A slot directory with storage.db made from the build's schema script and
// filled with the chunk rows of 1,000 records.
class BenchSlot {
public:
    BenchSlot() {
        // mkdtemp replaces the XXXXXX in place, which is why the string's own buffer is passed.
        std::string pattern = (std::filesystem::temp_directory_path() / "vorn-storage-bench-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
        mount_ = pattern;
        // Reads the whole schema script into one string, which Exec runs as a batch of statements.
        std::ifstream script(std::string(VORN_BINARY_DIR) + "/share/storage_database.sql");
        const std::string schema((std::istreambuf_iterator<char>(script)), {});
        Connection connection(Create());
        connection.Exec(schema);
        // A single transaction around all seeding inserts, so the 101,000 rows pay one commit
        // instead of one each.
        connection.Exec("BEGIN");
        for (int record = 0; record < kChunkRows / kChunksPerRecord; ++record) {
            // Record r spans kFirstStart + r × 30,000 s for 30,000 s, the same span as its 100
            // chunks.
            const long long start = kFirstStart + static_cast<long long>(record) * kChunksPerRecord * kChunkSeconds;
            connection.Exec("INSERT INTO record (record_channel_id, record_path, record_start_time, record_stop_time, "
                            "record_duration, record_size, record_finish) VALUES (" +
                            std::to_string(record % 3) + ", '/media/hdd', " + std::to_string(start) + ", " +
                            std::to_string(start + kChunksPerRecord * kChunkSeconds) + ", 30000, 1, 1)");
        }
        // Prepared once and reset after each row; each bind replaces the previous row's value.
        sqlite3_stmt* insert = nullptr;
        sqlite3_prepare_v2(connection.Get(),
                           "INSERT INTO chunk (record_id, chunk_start_time, chunk_stop_time, chunk_duration, "
                           "chunk_importance, chunk_protected, chunk_finish, chunk_video_file_name, "
                           "chunk_video_index_file_name, chunk_audio_file_name, chunk_video_size, "
                           "chunk_video_index_size, chunk_audio_size) VALUES (?,?,?,300,?,?,1,?,?,?,?,?,?)",
                           -1, &insert, nullptr);
        for (int chunk = 0; chunk < kChunkRows; ++chunk) {
            const long long start = kFirstStart + static_cast<long long>(chunk) * kChunkSeconds;
            const std::string name = "2020-09-13_12-26-40_" + std::to_string(chunk) + ".h264_0";
            const std::string audio = "2020-09-13_12-26-40_" + std::to_string(chunk) + ".mulaw_0";
            const std::string index = name + ".index";
            // Chunks 0 to 99 get record_id 1, chunks 100 to 199 get 2, and so on.
            sqlite3_bind_int64(insert, 1, chunk / kChunksPerRecord + 1);
            sqlite3_bind_int64(insert, 2, start);
            sqlite3_bind_int64(insert, 3, start + kChunkSeconds);
            // Importance cycles through 0 to 5.
            sqlite3_bind_int64(insert, 4, chunk % 6);
            sqlite3_bind_int64(insert, 5, chunk % 97 == 0 ? 1 : 0);  // a few protected chunks everywhere
            sqlite3_bind_text(insert, 6, name.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(insert, 7, index.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(insert, 8, audio.c_str(), -1, SQLITE_TRANSIENT);
            // Video sizes vary from 37,500,000 to 37,500,999 bytes.
            sqlite3_bind_int64(insert, 9, 37500000 + chunk % 1000);
            sqlite3_bind_int64(insert, 10, 37501);
            sqlite3_bind_int64(insert, 11, 2400000);
            if (sqlite3_step(insert) != SQLITE_DONE) throw std::runtime_error("insert chunk");
            sqlite3_reset(insert);
        }
        sqlite3_finalize(insert);
        connection.Exec("COMMIT");
        // The record whose chunks the create and close benchmarks add to.
        connection.Exec("INSERT INTO record (record_channel_id, record_path, record_start_time, record_stop_time, "
                        "record_duration, record_size) VALUES (0, '/media/hdd', 1700000000, 1700000000, 0, 0)");
        open_record_ = sqlite3_last_insert_rowid(connection.Get());
    }
    // Removes the whole temporary directory, database included.
    ~BenchSlot() { std::filesystem::remove_all(mount_); }

    const std::string& Mount() const { return mount_; }
    std::string Database() const { return mount_ + "/storage.db"; }
    long long OpenRecord() const { return open_record_; }

private:
    // Writes an empty file so that Connection, which cannot create one, can open it.
    std::string Create() const {
        std::ofstream(Database()).flush();
        return Database();
    }

    std::string mount_;
    long long open_record_ = 0;
};

// Built on first use and shared by every benchmark. main reaches it first through PrintPlans, so
// seeding happens before any timing.
const BenchSlot& Slot() {
    static const BenchSlot slot;
    return slot;
}

// A query through the layer (a handle and GetCommand, as the daemons call
// it) and its SQL text for the bare connection.
struct ChunkQuery {
    const char* name;
    // Passed both to GetCommand and to BuildSelect.
    std::vector<std::string> columns;
    std::vector<std::string> where;
    // The row limit passed to GetCommand and BuildLimit.
    int count;
    // Filled in by Queries from the fields above.
    std::string sql;
};

const std::vector<ChunkQuery>& Queries() {
    static const std::vector<ChunkQuery> queries = [] {
        const std::vector<std::string> oldest_where = {WhereEqual(kChunkProtected, int64_t{0}),
                                                       WhereEqual(kChunkFinish, int64_t{1}),
                                                       WhereLessOrEqual(kChunkStopTime, int64_t{kSwitchTime})};
        const std::vector<std::string> blocked_where = {WhereEqual(kChunkProtected, int64_t{1}),
                                                        WhereEqual(kChunkFinish, int64_t{1})};
        const std::vector<std::string> list_columns = {
            kChunkAudioSize, kChunkVideoSize, kChunkVideoIndexSize, kChunkStartTime, kChunkId, kChunkStopTime,
            kRecordId,       kChunkDuration,  kChunkImportance,     kChunkProtected, kChunkFinish};
        const std::vector<std::string> window_where = {
            kChunkStartTime + "+" + kChunkDuration + ">" + std::to_string(kWindowStart),
            kChunkStartTime + "<" + std::to_string(kWindowStop)};
        const std::vector<std::string> record_where = {WhereEqual(kRecordId, int64_t{500})};
        std::vector<ChunkQuery> list = {
            {"OldestChunk", {kChunkId}, oldest_where, 1, ""},
            {"BlockedSum", {kSumExpression}, blocked_where, 1, ""},
            {"ReclaimableSum", {kSumExpression}, oldest_where, 1, ""},
            {"ChunkListDay", list_columns, window_where, 0, ""},
            {"ChunkListRecord", list_columns, record_where, 0, ""},
            {"EarliestChunk", {kChunkStartTime}, {}, 1, ""},
            {"LatestStop", {"max(" + kChunkStopTime + ")"}, {}, 1, ""},
        };
        for (auto& query : list) {
            query.sql = BuildSelect(kChunk, query.columns, query.where);
            // Sorts by the first column only when it is a plain column; the sums and max() return
            // a single row anyway.
            if (query.columns.front().find('(') == std::string::npos) query.sql += BuildOrderBy(query.columns.front(), true);
            query.sql += BuildLimit(0, query.count) + ";";
        }
        return list;
    }();
    return queries;
}

void LayerQuery(benchmark::State& state, const ChunkQuery& query) {
    for (auto _ : state) {
        // A new handle is made on every iteration, so the timing includes opening the file, as
        // BareQuery's new Connection does.
        const auto db = MakeLockDatabase(Slot().Database());
        benchmark::DoNotOptimize(db->GetCommand(kChunk, query.columns, query.where, query.count, kDatabaseTimeout));
    }
}

void BareQuery(benchmark::State& state, const ChunkQuery& query) {
    for (auto _ : state) {
        Connection connection(Slot().Database());
        benchmark::DoNotOptimize(connection.Query(query.sql));
    }
}

// One chunk of video, index and audio, created and closed file by file as
// the storage manager does: one transaction per create and per close.
void LayerCreateClose(benchmark::State& state) {
    // The same three names are reused on every iteration; only the start time tells the chunks
    // apart.
    const std::string names[] = {"2023-11-14_22-13-20.h264_0", "2023-11-14_22-13-20.h264_0.index",
                                 "2023-11-14_22-13-20.mulaw_0"};
    const long long record = Slot().OpenRecord();
    long long start = 1700000000;
    for (auto _ : state) {
        // Each iteration's chunk starts 300 s after the previous one.
        start += 300;
        int64_t chunk = 0;
        for (const auto& name : names) {
            ChunkTransaction step(Slot().Database());
            // The first file inserts the chunk row; the other two only set their file-name column
            // on that row.
            if (chunk == 0) {
                chunk = InsertChunkRow(step.Database(), record, start, 2, name);
            } else {
                SetChunkFileName(step.Database(), chunk, name);
            }
            step.Commit();
        }
        for (size_t i = 0; i < std::size(names); ++i) {
            ChunkTransaction step(Slot().Database());
            WriteFileClose(step.Database(), Slot().Mount(), chunk, record, {names[i], 1000000, 300},
                           i + 1 == std::size(names), false);
            step.Commit();
        }
    }
}

// The same statements, one connection opened per step as above.
void BareCreateClose(benchmark::State& state) {
    const std::string names[] = {"2023-11-14_22-13-20.h264_0", "2023-11-14_22-13-20.h264_0.index",
                                 "2023-11-14_22-13-20.mulaw_0"};
    const std::string columns[] = {"chunk_video_file_name", "chunk_video_index_file_name", "chunk_audio_file_name"};
    const std::string sizes[] = {"chunk_video_size", "chunk_video_index_size", "chunk_audio_size"};
    const std::string record = std::to_string(Slot().OpenRecord());
    long long start = 1700000000;
    for (auto _ : state) {
        start += 300;
        long long chunk = 0;
        for (size_t i = 0; i < std::size(names); ++i) {
            // One connection and one transaction per step, matching the ChunkTransaction per step
            // in LayerCreateClose.
            Connection connection(Slot().Database());
            connection.Exec("BEGIN");
            if (i == 0) {
                connection.Exec("INSERT INTO chunk (chunk_importance, chunk_protected, chunk_start_time, "
                                "chunk_video_file_name, record_id) VALUES (2, 0, " + std::to_string(start) + ", '" +
                                names[i] + "', " + record + ")");
                chunk = sqlite3_last_insert_rowid(connection.Get());
                // Moves the open record's stop time to the new chunk's start.
                connection.Exec("UPDATE record SET record_stop_time='" + std::to_string(start) +
                                "' WHERE record_id='" + record + "'");
            } else {
                connection.Exec("UPDATE chunk SET " + columns[i] + "='" + names[i] + "' WHERE chunk_id='" +
                                std::to_string(chunk) + "'");
            }
            connection.Exec("COMMIT");
        }
        for (size_t i = 0; i < std::size(names); ++i) {
            const std::string id = std::to_string(chunk);
            Connection connection(Slot().Database());
            connection.Exec("BEGIN");
            // The chunk's start is read back so its stop time can be set 300 s later.
            const long long chunk_start = connection.Query("SELECT chunk_start_time FROM chunk WHERE chunk_id=='" + id +
                                                           "' ORDER BY chunk_start_time ASC LIMIT 1");
            connection.Exec("UPDATE chunk SET " + sizes[i] + "='1000000',chunk_duration='300',chunk_stop_time='" +
                            std::to_string(chunk_start + 300) + "' WHERE chunk_id='" + id + "'");
            // The current totals are read so the new file's size can be added; at() throws if the
            // record row is missing.
            const auto totals = connection.Row("SELECT record_duration,record_size,record_start_time FROM record "
                                               "WHERE record_id=='" + record + "' ORDER BY record_duration ASC LIMIT 1");
            const long long duration = totals.at(0);
            const long long size = totals.at(1);
            // The first two files add only their size. The third also adds 300 s of duration and
            // finishes the chunk, so each iteration raises record_size by 3,000,000.
            if (i + 1 < std::size(names)) {
                connection.Exec("UPDATE record SET record_size='" + std::to_string(size + 1000000) +
                                "' WHERE record_id='" + record + "'");
            } else {
                connection.Exec("UPDATE record SET record_duration='" + std::to_string(duration + 300) +
                                "',record_size='" + std::to_string(size + 1000000) + "' WHERE record_id='" + record + "'");
                connection.Exec("UPDATE chunk SET chunk_finish='1' WHERE chunk_id='" + id + "'");
            }
            connection.Exec("COMMIT");
        }
    }
}

// The fastest of the repetitions. It is reported as an extra "best" aggregate beside the median.
double Best(const std::vector<double>& values) { return *std::min_element(values.begin(), values.end()); }

void RegisterAll() {
    for (const auto& query : Queries()) {
        // The "name/ours" and "name/bare_sqlite3" pattern is what PairReporter splits at the slash
        // to pair the results.
        benchmark::RegisterBenchmark((std::string(query.name) + "/ours").c_str(), LayerQuery, query)
            ->Unit(benchmark::kMillisecond)
            ->ComputeStatistics("best", Best);
        benchmark::RegisterBenchmark((std::string(query.name) + "/bare_sqlite3").c_str(), BareQuery, query)
            ->Unit(benchmark::kMillisecond)
            ->ComputeStatistics("best", Best);
    }
    benchmark::RegisterBenchmark("ChunkCreateClose/ours", LayerCreateClose)
        ->Unit(benchmark::kMillisecond)
        ->ComputeStatistics("best", Best);
    benchmark::RegisterBenchmark("ChunkCreateClose/bare_sqlite3", BareCreateClose)
        ->Unit(benchmark::kMillisecond)
        ->ComputeStatistics("best", Best);
}

// Prints each query's SQL with its plan steps before any timing. Calling it first also builds the
// slot.
void PrintPlans() {
    Connection connection(Slot().Database());
    std::printf("storage.db with %d chunk rows in %d records\n", kChunkRows, kChunkRows / kChunksPerRecord);
    for (const auto& query : Queries()) {
        std::printf("%s: %s\n", query.name, query.sql.c_str());
        for (const auto& step : connection.Texts("EXPLAIN QUERY PLAN " + query.sql, 3)) std::printf("    %s\n", step.c_str());
    }
    std::fflush(stdout);
}

// Keeps the median and best real times of every benchmark and prints ours
// beside the bare library's at the end.
class PairReporter : public benchmark::ConsoleReporter {
public:
    // Colour codes are used only when stdout is a terminal.
    PairReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Defaults : OO_None) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs) {
            // With report_aggregates_only on, only aggregate rows such as median and best are
            // kept.
            if (run.run_type != Run::RT_Aggregate) continue;
            const std::string name = run.run_name.str();
            const auto slash = name.find('/');
            // "OldestChunk/bare_sqlite3" with the aggregate "best" is stored under operation
            // "OldestChunk", key "bare_sqlite3_best". The times are in the benchmark's unit,
            // milliseconds here.
            times_[name.substr(0, slash)][name.substr(slash + 1) + "_" + run.aggregate_name] = {
                run.GetAdjustedRealTime(), run.GetAdjustedCPUTime()};
        }
    }
    // A ratio above 1 means the layer was slower than bare sqlite3. The map is ordered, so
    // operations print alphabetically.
    void PrintPairs() const {
        std::printf("\n%-18s %-6s %12s %12s %7s %14s\n", "operation", "stat", "ours ms", "bare ms", "ratio", "ours cpu ms");
        for (const auto& [operation, figures] : times_) {
            for (const char* statistic : {"median", "best"}) {
                const auto ours = figures.find(std::string("ours_") + statistic);
                const auto bare = figures.find(std::string("bare_sqlite3_") + statistic);
                // An operation filtered out on either side has no pair and is skipped.
                if (ours == figures.end() || bare == figures.end()) continue;
                std::printf("%-18s %-6s %12.3f %12.3f %7.2f %14.3f\n", operation.c_str(), statistic, ours->second.first,
                            bare->second.first, ours->second.first / bare->second.first, ours->second.second);
            }
        }
        // The targets are only printed; nothing here checks them.
        std::printf("targets: each query under 50 ms; ChunkCreateClose ratio <= 1.50\n");
    }

private:
    std::map<std::string, std::map<std::string, std::pair<double, double>>> times_;
};

}  // namespace

int main(int argc, char** argv) {
    // The defaults go before the user's flags, so flags given on the command line are parsed
    // later.
    std::vector<char*> arguments{argv[0]};
    std::string defaults[] = {"--benchmark_repetitions=9", "--benchmark_enable_random_interleaving=true",
                              "--benchmark_report_aggregates_only=true", "--benchmark_min_time=0.3"};
    for (auto& flag : defaults) arguments.push_back(flag.data());
    arguments.insert(arguments.end(), argv + 1, argv + argc);
    int count = static_cast<int>(arguments.size());
    // Initialize consumes the benchmark flags and updates count.
    benchmark::Initialize(&count, arguments.data());
    PrintPlans();
    RegisterAll();
    PairReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // Flushes the reporter's table before PrintPairs writes the summary below it.
    std::fflush(stdout);
    reporter.PrintPairs();
    benchmark::Shutdown();
    return 0;
}
