/*
 * Reads one table under a short-lived lock and appends the key after the rows. The inner block
 * releases the database before the list is finished.
 */
#include "control/table_list.h"

#include "common/database/database_lock.h"
#include "control/command_part.h"

Variant TableList(const std::string& path, const std::string& table, const std::vector<std::string>& columns,
                  const std::string& key) {
    VectorVariant list;
    {
        auto database = MakeLockDatabase(path);
        AppendVectorVariant(list, database->GetCommand(table, columns, {}, 0, kDatabaseTimeout));
    }
    list.emplace_back(key);
    return list;
}
