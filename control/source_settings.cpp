/*
 * Helpers shared by the source commands. ListTable holds config.db only briefly, and
 * CallModuleOrRaise turns any non-OK reply into a raised error. FollowDetectorSwitch works inside
 * the caller's transaction, moving a channel's detector state between off, idle and active.
 */
#include "control/source_settings.h"

#include "common/constants.h"
#include "common/database/database_lock.h"
#include "common/errors.h"
#include "control/control_channels.h"

VectorVariant ListTable(const std::string& table, const std::string& listName) {
    Variant rows;
    {
        auto database = MakeLockDatabase(kConfigDatabasePath);
        rows = database->GetCommand(table, {}, {}, 0, kDatabaseTimeout);
    }
    if (!rows.is<VectorVariant>()) ThrowError(SOURCE_BUSINESS, ErrorDetails(UNKNOWN, table + " has no rows"), WHERE);
    VectorVariant list = rows.get<VectorVariant>();
    list.emplace_back(listName);
    return list;
}

void RefuseArgument(const std::string& key, const std::string& where) {
    ThrowError(SOURCE_BUSINESS, ErrorDetails(ARGUMENT, key), where);
}

Variant CallModuleOrRaise(CommandPart& part, const std::string& destination, const std::string& member,
                          const Variant& argument) {
    const Variant reply = part.CallModule(destination, member, argument);
    const Variant code = GetFieldOr(kReturnCode, reply, Variant());
    if (code.is<long long>() && code.get<long long>() == OK) return reply;
    // A reply without a numeric code, or one that is not a map, cannot carry the callee's message,
    // so it is raised as UNKNOWN naming the destination and member instead.
    if (!code.is<long long>() || !reply.is<MapVariant>()) {
        ThrowError(SOURCE_BUSINESS, ErrorDetails(UNKNOWN, destination + " " + member + ": no usable answer"), WHERE);
    }
    // A map whose code is not OK is raised unchanged, keeping the callee's code and message.
    ThrowError(SOURCE_BUSINESS, reply, WHERE);
}

void FollowDetectorSwitch(CommandPart& part, LockDatabaseTransactionType& database, const std::string& sourceColumn,
                          long long sourceId, const std::string& stateColumn, bool enabled) {
    constexpr long long kOff = 0;
    constexpr long long kIdle = 1;
    constexpr long long kActive = 2;
    const std::string where = WHERE;
    const Variant channel = database->GetCommand(kRecordChannelList, {kRecordChannelId},
                                                 {WhereEqual(sourceColumn, sourceId)}, 1, kDatabaseTimeout);
    // No channel uses this source, so there is nothing to follow.
    if (!channel.is<MapVariant>()) return;
    const long long channelId = GetInt64Field(kRecordChannelId, channel, 0, kMaxId, where);
    const Variant row = database->GetCommand(kRecordChannelList, {stateColumn}, {WhereEqual(kRecordChannelId, channelId)},
                                             1, kDatabaseTimeout);
    const long long state = GetInt64Field(stateColumn, row, 0, kMaxId, where);
    // Switching on only wakes an off detector. An idle or active one keeps its state, so a
    // detection under way goes on.
    if (enabled) {
        if (state == kOff) {
            database->SetCommand(kRecordChannelList, std::to_string(channelId), MapVariant{{stateColumn, kIdle}},
                                 kDatabaseTimeout);
        }
        return;
    }
    database->SetCommand(kRecordChannelList, std::to_string(channelId), MapVariant{{stateColumn, kOff}},
                         kDatabaseTimeout);
    // The state read before the write decides. Only a detector that was active (2) may have driven
    // the recording that the stop targets.
    if (state == kActive) CheckAndSendStop(part, database, channelId);
}
