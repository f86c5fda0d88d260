#pragma once
// Steps the video, audio and network commands share: whole-table reads for
// the list commands, argument refusals and calls whose failure is the
// command's failure.

#include <string>

#include "common/database/database_lock.h"
#include "common/database/variant.h"
#include "control/command_part.h"

// Every row of a config.db table followed by the list's name, the shape the
// dispatcher turns into {name: rows}. A table without rows is an error
// (UNKNOWN): those tables are never empty on a sound board.
VectorVariant ListTable(const std::string& table, const std::string& listName);

// Refuses the request with {ARGUMENT, key}.
[[noreturn]] void RefuseArgument(const std::string& key, const std::string& where);

// A method call to another daemon whose answer must be OK: its reply map
// (merged into the command's reply) on success, otherwise that reply is
// raised as it came, so the client sees the callee's code and message
// instead of a success.
Variant CallModuleOrRaise(CommandPart& part, const std::string& destination, const std::string& member,
                          const Variant& argument);

// Inside the caller's transaction: the detector state `stateColumn` of the
// record channel whose `sourceColumn` is `sourceId` follows the detector's
// switch. Switched on, an off detector becomes idle (a running detection
// stays); switched off, the state becomes off, and when the detector was
// driving a recording the channel is told to stop unless another trigger
// still holds it. A source that no channel uses changes nothing.
void FollowDetectorSwitch(CommandPart& part, LockDatabaseTransactionType& database, const std::string& sourceColumn,
                          long long sourceId, const std::string& stateColumn, bool enabled);
