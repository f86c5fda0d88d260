#pragma once
// Small helpers of the storage code around the database layer's results.

#include <string>

#include "common/database/sql_text.h"
#include "common/database/variant.h"

namespace vorn {

// The rows of a GetCommand result: none for the empty result, one for a map
// (a read of one row), the list itself otherwise.
inline VectorVariant RowsOf(const Variant& result) {
    if (result.IsMap()) return VectorVariant{result};
    if (result.IsVector()) return result.get<VectorVariant>();
    return {};
}

// The where term of a row not finished yet: "c IS NULL OR c=='0'".
inline std::string WhereUnfinished(const std::string& column) {
    return column + " IS NULL OR " + WhereEqual(column, static_cast<int64_t>(0));
}

}  // namespace vorn
