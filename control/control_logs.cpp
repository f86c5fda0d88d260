// Log commands. The platform's logger stores the daemons' lines in logs.db
// (one table per group of priorities); the control daemon only reads it,
// except for "log", which writes a line of the web client's through the logger.

#include <syslog.h>

#include <algorithm>
#include <array>
#include <climits>
#include <ctime>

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
constexpr long long kLastEventCode = INTRUSION_SENSOR;
constexpr int kSourceCount = SOURCE_UNKNOWN + 1;

// The columns a client may order the lines by.
constexpr std::array<const char*, 5> kLogOrderColumns = {"timestamp", "severity", "source", "code", "details"};

bool IsSourceName(const std::string& text) {
    for (int source = 0; source < kSourceCount; ++source) {
        if (text == SourceName(static_cast<ERRORS_SOURCE>(source))) return true;
    }
    return false;
}

// One condition that holds for the lines of any of the daemons' sources.
std::string AnySourceNameTerm() {
    std::string term = "(";
    for (int source = 0; source < kSourceCount; ++source) {
        if (source != 0) term += " OR ";
        term += WhereEqual(kSource, SourceName(static_cast<ERRORS_SOURCE>(source)));
    }
    return term + ")";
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

    std::vector<std::string> terms;
    if (HasField(kStartTimestamp, request)) {
        terms.push_back(kTimestamp + " > " + std::to_string(GetInt64Field(kStartTimestamp, request, 0, LLONG_MAX, where)));
    }
    if (HasField(kStopTimestamp, request)) {
        terms.push_back(kTimestamp + " < " + std::to_string(GetInt64Field(kStopTimestamp, request, 0, LLONG_MAX, where)));
    }
    if (HasField(kCode, request)) terms.push_back(WhereEqual(kCode, GetInt64Field(kCode, request, 0, LLONG_MAX, where)));
    for (long long code = 0; code <= kLastEventCode; ++code) {
        if (IsHiddenLogCode(code)) terms.push_back(WhereNotEqual(kCode, code));
    }
    if (HasField(kSeverity, request)) tables = {LogTableOf(GetInt64Field(kSeverity, request, 2, 7, where))};
    if (HasField(kSource, request)) {
        const std::string source = GetStringField(kSource, request, where);
        if (source.empty() || Utf8Length(source) > kMaxSourceLength ||
            !CheckAllowedCharacters(source, kLatinLetters + kDigits + "_")) {
            ThrowError(SOURCE_BUSINESS, ErrorDetails(ARGUMENT, kSource), where);
        }
        terms.push_back(source == kSystem ? AnySourceNameTerm() : WhereEqual(kSource, source));
    }
    const auto order = LogOrderOf(request, where);

    long long total = 0;
    for (const auto& table : tables) {
        auto database = MakeLockDatabase(kLogsDatabasePath);
        total += database->GetCommandSize(table, terms, kDatabaseTimeout);
    }
    MapVariant result{{kLogSize, total}};
    // A page that starts past the last line is empty; any other offset is
    // below the number of lines, and a count beyond INT_MAX asks for more
    // lines than the log can hold, so neither loses meaning in the statement.
    if (offset >= total) return result;
    Variant page;
    {
        auto database = MakeLockDatabase(kLogsDatabasePath);
        page = database->GetCommand(tables, {}, terms,
                                    {static_cast<int>(std::min<long long>(offset, INT_MAX)),
                                     static_cast<int>(std::min<long long>(count, INT_MAX))},
                                    order, kDatabaseTimeout);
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
