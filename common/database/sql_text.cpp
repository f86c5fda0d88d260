/*
 * Turns table names, column expressions and values into SQL statement text. Names and column
 * expressions are checked against a small grammar and rejected with DatabaseException, text values
 * are quoted, and numbers are formatted. Each Where* function builds one comparison term with the
 * value as a quoted literal. BoundWhere builds the same kind of terms with numbered parameters and
 * collects the values beside them. BuildSelect, BuildOrderBy and BuildLimit produce fragments a
 * caller concatenates in that order, and each checks the names it writes.
 */
#include "common/database/sql_text.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cmath>
#include <string_view>

#include "common/errors.h"

namespace {

// Explicit ASCII ranges, so the accepted set does not depend on the locale as std::isalnum would,
// and bytes above 127 never pass.
bool IsNameCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool IsName(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), IsNameCharacter);
}

// Only `text` is folded, so `lowerCase` must already be lower case: ("COUNT", "count") is true but
// ("count", "COUNT") is false. The cast to unsigned char keeps tolower defined for bytes above
// 127.
bool EqualsIgnoringCase(std::string_view text, std::string_view lowerCase) {
    return text.size() == lowerCase.size() &&
           std::equal(text.begin(), text.end(), lowerCase.begin(),
                      [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
}

bool IsAggregate(std::string_view function) {
    // Matching ignores case, so "SUM" and "Avg" are accepted as well.
    static constexpr std::array<std::string_view, 6> kAggregates = {"count", "sum", "total", "min", "max", "avg"};
    return std::any_of(kAggregates.begin(), kAggregates.end(),
                       [&](std::string_view aggregate) { return EqualsIgnoringCase(function, aggregate); });
}

// name | COUNT(*) | aggregate(name)
bool IsColumnTerm(std::string_view term) {
    if (IsName(term)) return true;
    const auto open = term.find('(');
    // The find runs before back(), so an empty term (from "a+" or "+a") has already returned false
    // here and back() is never called on it.
    if (open == std::string_view::npos || term.back() != ')') return false;
    const auto function = term.substr(0, open);
    // For "total(a)" (size 8, '(' at 5) this takes 8-5-2 = 1 character from index 6, giving "a";
    // the -2 drops both parentheses.
    const auto argument = term.substr(open + 1, term.size() - open - 2);
    // A star is accepted only with count, so "sum(*)" fails.
    if (argument == "*") return EqualsIgnoringCase(function, "count");
    return IsAggregate(function) && IsName(argument);
}

// Only the column is checked and the value is quoted; the integer Where forms pass already
// formatted numbers here, so WhereEqual("id", 7) gives "id=='7'".
std::string Compare(const std::string& column, const char* op, const std::string& value) {
    return CheckSqlName(column) + op + QuoteSqlText(value);
}

std::string Join(const std::vector<std::string>& parts, const char* separator) {
    std::string text;
    for (const auto& part : parts) {
        if (!text.empty()) text += separator;
        text += part;
    }
    return text;
}

}  // namespace

bool IsSqlName(const std::string& name) { return IsName(name); }

bool IsSqlColumnExpression(const std::string& column) {
    std::string_view rest(column);
    while (true) {
        // Splits at each '+': "total(a)+total(b)" checks "total(a)", then the rest "total(b)",
        // whose find gives npos so that substr takes all of it and the loop ends with true.
        const auto plus = rest.find('+');
        if (!IsColumnTerm(rest.substr(0, plus))) return false;
        if (plus == std::string_view::npos) return true;
        rest.remove_prefix(plus + 1);
    }
}

const std::string& CheckSqlName(const std::string& name) {
    if (!IsSqlName(name)) throw DatabaseException("Invalid table or column name");
    return name;
}

const std::string& CheckSqlColumn(const std::string& column) {
    if (!IsSqlColumnExpression(column)) throw DatabaseException("Invalid column expression");
    return column;
}

std::string QuoteSqlText(const std::string& text) {
    std::string quoted;
    quoted.reserve(text.size() + 2);
    quoted += '\'';
    for (char c : text) {
        // Doubling is the SQL escape for a quote inside a literal: it's becomes 'it''s'. Other
        // bytes, backslashes included, pass unchanged.
        if (c == '\'') quoted += '\'';
        quoted += c;
    }
    quoted += '\'';
    return quoted;
}

// The cast selects a single std::to_string overload whether int64_t is long or long long.
std::string FormatSqlInteger(int64_t value) { return std::to_string(static_cast<long long>(value)); }

std::string FormatSqlDouble(double value) {
    // NaN and the infinities have no SQL literal, so they throw instead of reaching to_chars,
    // which would write "nan" or "inf".
    if (!std::isfinite(value)) throw DatabaseException("Number out of range");
    std::array<char, 32> buffer;
    // Without a precision argument to_chars writes the shortest round-trip form, at most 24
    // characters for a double, so 32 bytes are enough and result.ptr marks the end.
    const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
    return std::string(buffer.data(), result.ptr);
}

std::string WhereEqual(const std::string& column, const std::string& value) { return Compare(column, "==", value); }
std::string WhereEqual(const std::string& column, int64_t value) {
    return Compare(column, "==", FormatSqlInteger(value));
}
std::string WhereNotEqual(const std::string& column, const std::string& value) {
    return Compare(column, "!=", value);
}
std::string WhereNotEqual(const std::string& column, int64_t value) {
    return Compare(column, "!=", FormatSqlInteger(value));
}
std::string WhereLess(const std::string& column, const std::string& value) { return Compare(column, "<", value); }
std::string WhereLess(const std::string& column, int64_t value) {
    return Compare(column, "<", FormatSqlInteger(value));
}
std::string WhereLessOrEqual(const std::string& column, const std::string& value) {
    return Compare(column, "<=", value);
}
std::string WhereLessOrEqual(const std::string& column, int64_t value) {
    return Compare(column, "<=", FormatSqlInteger(value));
}
std::string WhereGreater(const std::string& column, const std::string& value) { return Compare(column, ">", value); }
std::string WhereGreater(const std::string& column, int64_t value) {
    return Compare(column, ">", FormatSqlInteger(value));
}
std::string WhereGreaterOrEqual(const std::string& column, const std::string& value) {
    return Compare(column, ">=", value);
}
std::string WhereGreaterOrEqual(const std::string& column, int64_t value) {
    return Compare(column, ">=", FormatSqlInteger(value));
}

BoundWhere& BoundWhere::Compare(const std::string& column, const char* op, SqlValue value) {
    terms_.push_back(CheckSqlName(column) + op + Parameter(std::move(value)));
    return *this;
}

BoundWhere& BoundWhere::EqualsAny(const std::string& column, const SqlValues& values) {
    std::string term = "(";
    for (const auto& value : values) {
        // A size above 1 means a condition already follows the "(": two values give "(c==?1 OR
        // c==?2)".
        if (term.size() > 1) term += " OR ";
        term += CheckSqlName(column) + "==" + Parameter(value);
    }
    terms_.push_back(term + ")");
    return *this;
}

BoundWhere& BoundWhere::In(const std::string& column, const SqlValues& values) {
    std::string list;
    for (const auto& value : values) {
        if (!list.empty()) list += ",";
        list += Parameter(value);
    }
    terms_.push_back(CheckSqlName(column) + " IN (" + list + ")");
    return *this;
}

BoundWhere& BoundWhere::Add(std::string term) {
    terms_.push_back(std::move(term));
    return *this;
}

// Numbered after the push, so the first value is ?1 and each number is the value's index in
// values_ plus one, which is the order a binder walks Values().
std::string BoundWhere::Parameter(SqlValue value) {
    values_.push_back(std::move(value));
    std::string parameter = "?";
    parameter += std::to_string(values_.size());
    return parameter;
}

std::string BuildSelect(const std::string& table, const std::vector<std::string>& columns,
                        const std::vector<std::string>& where) {
    // Every column is checked before any text is built, so a bad one throws without producing a
    // partial statement.
    for (const auto& column : columns) CheckSqlColumn(column);
    std::string text = "SELECT " + (columns.empty() ? std::string("*") : Join(columns, ",")) + " FROM " +
                       CheckSqlName(table);
    // Terms are joined with AND without added parentheses; EqualsAny wraps its own ORs so they
    // stay inside one term.
    if (!where.empty()) text += " WHERE " + Join(where, " AND ");
    return text;
}

std::string BuildOrderBy(const std::string& column, bool ascending) {
    // The leading and trailing spaces let the result be appended directly after BuildSelect and
    // before BuildLimit.
    return " ORDER BY " + CheckSqlName(column) + (ascending ? " ASC " : " DESC ");
}

std::string BuildLimit(int offset, int count) {
    // Count 0 means no limit. Offset 20 with count 10 gives " LIMIT 20,10"; offset 0 with count 10
    // gives " LIMIT 10".
    if (count == 0) return "";
    std::string text = " LIMIT ";
    if (offset != 0) text += std::to_string(offset) + ",";
    return text + std::to_string(count);
}
