// Log commands. The platform's logger stores the daemons' lines in logs.db
// (one table per group of priorities); the control daemon only reads it,
// except for "log", which writes a line of the web client's through the logger.

#include <syslog.h>

#include <algorithm>
#include <array>
#include <climits>
#include <ctime>
#include <numeric>
#include <optional>

#include "common/bootloader.h"
#include "common/common_function.h"
#include "common/constants.h"
#include "common/database/database_lock.h"
#include "common/errors.h"
#include "common/logging.h"
#include "control/command_dispatcher.h"
#include "control/control_time.h"
#include "control/time_zone.h"

namespace {

constexpr std::size_t kMaxDetailsLength = 100;
constexpr std::size_t kMaxSourceLength = 30;
constexpr long long kLastCommandCode = kApiCodeCount - 1;
constexpr int kSourceCount = SOURCE_UNKNOWN + 1;

// The columns a client may order the lines by.
constexpr std::array<const char*, 5> kLogOrderColumns = {"timestamp", "severity", "source", "code", "details"};

bool IsSourceName(const std::string& text) {
    for (int source = 0; source < kSourceCount; ++source) {
        if (text == SourceName(static_cast<ERRORS_SOURCE>(source))) return true;
    }
    return false;
}

// The client's filters of a "get_log" request, read and checked.
struct LogFilter {
    std::optional<long long> start;
    std::optional<long long> stop;
    std::optional<long long> code;
    std::optional<std::string> source;
};

// How the hidden codes enter the terms of a statement.
enum class HiddenCodes {
    kLeftOut,     // one "code!=" term per hidden code: the lines "get_log" shows
    kAnyCode,     // the lines that carry a code at all
    kOnlyHidden,  // the lines whose code is hidden
};

const SqlValues& HiddenCodeValues() {
    static const SqlValues values = [] {
        SqlValues codes;
        for (const long long code : HiddenLogCodes()) codes.emplace_back(static_cast<int64_t>(code));
        return codes;
    }();
    return values;
}

const SqlValues& SourceNameValues() {
    static const SqlValues values = [] {
        SqlValues names;
        for (int source = 0; source < kSourceCount; ++source) {
            names.emplace_back(SourceName(static_cast<ERRORS_SOURCE>(source)));
        }
        return names;
    }();
    return values;
}

// The where terms of a request, every value a bound parameter, in the order
// the command has always built them.
BoundWhere LogTerms(const LogFilter& filter, HiddenCodes hidden) {
    BoundWhere where;
    if (filter.start) where.Compare(kTimestamp, " > ", static_cast<int64_t>(*filter.start));
    if (filter.stop) where.Compare(kTimestamp, " < ", static_cast<int64_t>(*filter.stop));
    if (filter.code) where.Compare(kCode, "==", static_cast<int64_t>(*filter.code));
    switch (hidden) {
        case HiddenCodes::kLeftOut:
            for (const auto& code : HiddenCodeValues()) where.Compare(kCode, "!=", code);
            break;
        case HiddenCodes::kAnyCode:
            where.Add(kCode + " IS NOT NULL");
            break;
        case HiddenCodes::kOnlyHidden:
            where.In(kCode, HiddenCodeValues());
            break;
    }
    if (filter.source) {
        // "system" stands for the daemons' own lines: any of the source names.
        if (*filter.source == kSystem) {
            where.EqualsAny(kSource, SourceNameValues());
        } else {
            where.Compare(kSource, "==", *filter.source);
        }
    }
    return where;
}

// The lines of one table that pass the filters and carry no hidden code.
// Counted with the page's terms, seventeen comparisons per line made the
// count cost as much as the page itself; the same number comes from two
// counts the logger's code index answers: the lines that have a code, less
// those whose code is hidden. Both run in one read transaction, so they see
// the same lines.
long long CountShownLines(const std::string& table, const LogFilter& filter) {
    const BoundWhere coded = LogTerms(filter, HiddenCodes::kAnyCode);
    const BoundWhere hidden = LogTerms(filter, HiddenCodes::kOnlyHidden);
    auto database = MakeLockDatabaseTransaction(kLogsDatabasePath);
    return database->GetCommandSize(table, coded.Terms(), kDatabaseTimeout, coded.Values()) -
           database->GetCommandSize(table, hidden.Terms(), kDatabaseTimeout, hidden.Values());
}

// The table that keeps the lines of one syslog priority.
const std::string& LogTableOf(long long severity) {
    if (severity <= LOG_WARNING) return kErrorLog;
    if (severity == LOG_NOTICE) return kSystemLog;
    if (severity == LOG_INFO) return kUserLog;
    return kDebugLog;
}

// The order column of a request, or the empty text for no order.
std::pair<std::string, bool> LogOrderOf(const Variant& request, const std::string& where) {
    if (!HasField(kLogOrderName, request) || !HasField(kLogOrderType, request)) return {"", true};
    const std::string column = GetStringField(kLogOrderName, request, where);
    const bool ascending = GetStringField(kLogOrderType, request, where) == "ASC";
    if (std::find(kLogOrderColumns.begin(), kLogOrderColumns.end(), column) == kLogOrderColumns.end()) {
        ThrowError(SOURCE_BUSINESS, ErrorDetails(ARGUMENT, kLogOrderName), where);
    }
    return {column, ascending};
}

}  // namespace

Variant TimeLogsPart::Log(const Variant& request) {
    const std::string where = WHERE;
    const std::string details = GetStringField(kDetails, request, where);
    if (details.empty() || Utf8Length(details) > kMaxDetailsLength ||
        !CheckAllowedCharacters(details, kLatinLetters + kDigits + "_ ")) {
        ThrowError(SOURCE_BUSINESS, ErrorDetails(ARGUMENT, kDetails), where);
    }
    LogEvent(LOG_ERR, SOURCE_HTTP, WEB_CLIENT, details);
    return Variant();
}

Variant TimeLogsPart::GetLog(const Variant& request) {
    const std::string where = WHERE;
    const long long count = GetInt64Field(kLogCount, request, 2, LLONG_MAX, where);
    std::vector<std::string> tables{kErrorLog, kSystemLog, kUserLog};
    const long long offset = HasField(kLogOffset, request) ? GetInt64Field(kLogOffset, request, 0, LLONG_MAX, where) : 0;

    LogFilter filter;
    if (HasField(kStartTimestamp, request)) filter.start = GetInt64Field(kStartTimestamp, request, 0, LLONG_MAX, where);
    if (HasField(kStopTimestamp, request)) filter.stop = GetInt64Field(kStopTimestamp, request, 0, LLONG_MAX, where);
    if (HasField(kCode, request)) filter.code = GetInt64Field(kCode, request, 0, LLONG_MAX, where);
    if (HasField(kSeverity, request)) tables = {LogTableOf(GetInt64Field(kSeverity, request, 2, 7, where))};
    if (HasField(kSource, request)) {
        const std::string source = GetStringField(kSource, request, where);
        if (source.empty() || Utf8Length(source) > kMaxSourceLength ||
            !CheckAllowedCharacters(source, kLatinLetters + kDigits + "_")) {
            ThrowError(SOURCE_BUSINESS, ErrorDetails(ARGUMENT, kSource), where);
        }
        filter.source = source;
    }
    const auto order = LogOrderOf(request, where);

    std::vector<long long> lines;
    for (const auto& table : tables) lines.push_back(CountShownLines(table, filter));
    const long long total = std::accumulate(lines.begin(), lines.end(), 0LL);
    MapVariant result{{kLogSize, total}};
    // A page that starts past the last line is empty; any other offset is
    // below the number of lines, and a count beyond INT_MAX asks for more
    // lines than the log can hold, so neither loses meaning in the statement.
    if (offset >= total) return result;
    // Without an order the lines come table after table, so a page that
    // starts past the lines of the first tables needs only the tables it
    // falls in, at the offset left: the same lines, without scanning (and
    // testing every hidden code on) all the lines before them.
    long long pageOffset = offset;
    auto firstTable = tables.begin();
    if (order.first.empty()) {
        for (auto table = lines.begin(); table + 1 != lines.end() && pageOffset >= *table; ++table) {
            pageOffset -= *table;
            ++firstTable;
        }
    }
    const std::vector<std::string> pageTables(firstTable, tables.end());
    const BoundWhere shown = LogTerms(filter, HiddenCodes::kLeftOut);
    Variant page;
    {
        auto database = MakeLockDatabase(kLogsDatabasePath);
        page = database->GetCommand(pageTables, {}, shown.Terms(),
                                    {static_cast<int>(std::min<long long>(pageOffset, INT_MAX)),
                                     static_cast<int>(std::min<long long>(count, INT_MAX))},
                                    order, kDatabaseTimeout, shown.Values());
    }
    VectorVariant rows = RowsOf(page);
    if (rows.empty()) return result;
    for (auto& row : rows) {
        auto& fields = row.get<MapVariant>();
        const auto source = fields.find(kSource);
        if (source != fields.end() && source->second.is<std::string>() &&
            IsSourceName(source->second.get<std::string>())) {
            source->second = kSystem;
        }
    }
    result.emplace(kLogList, std::move(rows));
    return result;
}

Variant TimeLogsPart::GetLogCodes(const Variant&) {
    VectorVariant codes;
    for (long long code = 0; code <= kLastCommandCode; ++code) {
        if (!IsNoUserLogCode(code) && !IsHiddenLogCode(code)) codes.emplace_back(code);
    }
    codes.emplace_back(kLogCodes);
    return codes;
}

Variant TimeLogsPart::GetLogUsers(const Variant&) {
    Variant sources;
    {
        auto database = MakeLockDatabase(kLogsDatabasePath);
        sources = database->GetCommand({kSystemLog, kUserLog, kDebugLog}, {kSource}, {}, {0, 0}, {"", true},
                                       kDatabaseTimeout);
    }
    // The daemons' lines all go under "system", which ends the list once;
    // an empty log has no other user yet.
    VectorVariant users;
    for (const auto& row : RowsOf(sources)) {
        const std::string source = GetStringField(kSource, row, WHERE);
        if (!IsSourceName(source) && source != kSystem) users.emplace_back(source);
    }
    users.emplace_back(kSystem);
    users.emplace_back(kLogUsers);
    return users;
}

Variant TimeLogsPart::GetAllLogs(const Variant&) {
    const std::time_t now = std::time(nullptr);
    Variant row;
    {
        auto database = MakeLockDatabase(kConfigDatabasePath);
        row = database->GetCommand(kTimeConfig, {kTimezone}, {}, 1, kDatabaseTimeout);
    }
    const std::string zone = GetStringField(kTimezone, row, WHERE);
    const std::time_t local = now + GetTimeZoneOffset(zone);
    std::tm calendar{};
    gmtime_r(&local, &calendar);
    char stamp[32];
    std::strftime(stamp, sizeof(stamp), "%F_%H-%M-%S", &calendar);

    const std::string name = kDeviceModel + "_" + GetSerialNumber() + "_" + stamp + "_" +
                             GetTimeZoneAbbreviation(zone) + "_logs.zip";
    return MapVariant{{kExportType, "log"}, {kExportName, name}};
}
