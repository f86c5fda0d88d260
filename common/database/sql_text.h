#pragma once
// The pieces of SQL statement text the configuration-database layer is made
// of. Values never reach a statement raw: text is put between single quotes
// with every quote doubled, numbers are written by the formatter below. Names
// (tables, columns, ORDER BY) must be plain names of [A-Za-z0-9_]; a column may
// also be one of the few aggregate expressions the daemons select, such as
// "COUNT(*)" or "total(a)+total(b)". Anything else raises DatabaseException.

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

// True for a non-empty name made of [A-Za-z0-9_] only.
bool IsSqlName(const std::string& name);

// True for a plain name or an expression of terms joined by "+", each term a
// name, COUNT(*), or one of count/sum/total/min/max/avg applied to a name.
bool IsSqlColumnExpression(const std::string& column);

// Return the argument; DatabaseException when it fails the check above.
const std::string& CheckSqlName(const std::string& name);
const std::string& CheckSqlColumn(const std::string& column);

// 'text' with every single quote doubled.
std::string QuoteSqlText(const std::string& text);

// Numbers as statement text: integers in plain decimal; doubles in the
// shortest form that reads back to the same value (25, 0.1, 1234567.5).
// A double that is not finite raises DatabaseException.
std::string FormatSqlInteger(int64_t value);
std::string FormatSqlDouble(double value);

// One where term: column, operator and the quoted value. The integer forms
// write the number in decimal and quote it like text; SQLite's column affinity
// turns it back into a number for the comparison.
std::string WhereEqual(const std::string& column, const std::string& value);
std::string WhereEqual(const std::string& column, int64_t value);
std::string WhereNotEqual(const std::string& column, const std::string& value);
std::string WhereNotEqual(const std::string& column, int64_t value);
std::string WhereLess(const std::string& column, const std::string& value);
std::string WhereLess(const std::string& column, int64_t value);
std::string WhereLessOrEqual(const std::string& column, const std::string& value);
std::string WhereLessOrEqual(const std::string& column, int64_t value);
std::string WhereGreater(const std::string& column, const std::string& value);
std::string WhereGreater(const std::string& column, int64_t value);
std::string WhereGreaterOrEqual(const std::string& column, const std::string& value);
std::string WhereGreaterOrEqual(const std::string& column, int64_t value);

// A value handed to SQLite beside the statement text: an integer reaches it as
// an integer, a text as a text, and neither is ever parsed as SQL.
using SqlValue = std::variant<int64_t, std::string>;
using SqlValues = std::vector<SqlValue>;

// Where terms whose values are bound parameters instead of quoted literals.
// Each value takes the next numbered parameter (?1, ?2 ...) in the place where
// the builders above write the quoted value, so a statement that repeats the
// terms (one SELECT per table of a UNION) binds every value once. Copies are
// independent: a common part can be built once and completed two ways.
class BoundWhere {
public:
    // column + op + parameter: Compare("code", "!=", 29) gives "code!=?1".
    BoundWhere& Compare(const std::string& column, const char* op, SqlValue value);
    // One condition that holds when the column equals any of the values:
    // "(source==?1 OR source==?2)", a single term beside the others.
    BoundWhere& EqualsAny(const std::string& column, const SqlValues& values);
    // "code IN (?1,?2)".
    BoundWhere& In(const std::string& column, const SqlValues& values);
    // A term of fixed statement text, without values.
    BoundWhere& Add(std::string term);

    const std::vector<std::string>& Terms() const { return terms_; }
    const SqlValues& Values() const { return values_; }

private:
    std::string Parameter(SqlValue value);

    std::vector<std::string> terms_;
    SqlValues values_;
};

// "SELECT a,b FROM t WHERE x AND y" ("*" without columns, no WHERE without
// terms, no semicolon). The where terms are statement text made by the
// builders above or by the caller from fixed text; they are joined as given.
std::string BuildSelect(const std::string& table, const std::vector<std::string>& columns,
                        const std::vector<std::string>& where);
// " ORDER BY column ASC " or " ORDER BY column DESC ".
std::string BuildOrderBy(const std::string& column, bool ascending);
// "" for count 0, else " LIMIT count" or " LIMIT offset,count".
std::string BuildLimit(int offset, int count);
