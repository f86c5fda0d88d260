#pragma once
// The answer of a list command: every row of one table, as the dispatcher
// stores it under its key.

#include <string>
#include <vector>

#include "common/database/variant.h"

// The rows of `table` in the database at `path` (the named columns, ordered
// by the first; every column, unordered, when none is named), followed by
// `key`. The database is released before returning.
Variant TableList(const std::string& path, const std::string& table, const std::vector<std::string>& columns,
                  const std::string& key);
