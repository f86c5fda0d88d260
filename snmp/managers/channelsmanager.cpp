/*
 * Sends channel and timer commands through Commands() and keeps one merged snapshot of the record
 * channel list in cache_. getValues fetches the list, then makes two more requests per channel and
 * merges the channel's levels and state into its map before touching refresh_. Every command that
 * changes something expires refresh_, so the next GetCachedValues call rebuilds the snapshot.
 * GetAllTimers walks the cached channel list and requests each channel's timers.
 */
#include "snmp/managers/channelsmanager.h"

#include "common/constants.h"
#include "snmp/mib/mibvalue.h"

namespace vorn {

MapVariant ChannelsManager::getValues(const Variant&) {
    const MapVariant reply = Commands().Send("get_record_channel_list");
    VectorVariant channels;
    // Each channel costs two extra requests, so 4 channels take 9 requests in total.
    for (const Variant& entry : ListAt(reply, kRecordChannelList)) {
        MapVariant channel = entry.get<MapVariant>();
        const Variant id = channel.at(kRecordChannelId);
        // Later merges overwrite clashing keys, so the state reply wins over the levels and the
        // list entry.
        MergeValues(channel, GetChannelLevels(id));
        MergeValues(channel, GetChannelState(id));
        channels.push_back(std::move(channel));
    }
    // Touched only after every request has succeeded; an exception leaves the previous cache and
    // clock unchanged.
    refresh_.Touch();
    cache_ = MapVariant{{kRecordChannelList, std::move(channels)}};
    return cache_;
}

MapVariant ChannelsManager::GetCachedValues() { return IsExpired() ? getValues(Variant()) : cache_; }

MapVariant ChannelsManager::GetChannelState(const Variant& id) {
    return Commands().Send("get_record_channel_state", MapVariant{{kRecordChannelId, id}});
}

MapVariant ChannelsManager::GetChannelLevels(const Variant& id) {
    const MapVariant reply = Commands().Send("get_record_channel_levels", MapVariant{{kRecordChannelId, id}});
    MapVariant levels;
    for (const std::string* key : {&kRecordChannelAcoustoLevel, &kRecordChannelAudioLevel, &kRecordChannelMotionLevel}) {
        const auto found = reply.find(*key);
        // A missing level list becomes an empty text, never an absent key.
        levels[*key] = found == reply.end() ? std::string() : JoinValues(found->second.get<VectorVariant>());
    }
    return levels;
}

void ChannelsManager::MergeValues(MapVariant& target, const MapVariant& source) {
    // Existing keys are overwritten; keys found only in target are kept.
    for (const auto& [key, value] : source) target[key] = value;
}

std::string ChannelsManager::JoinValues(const VectorVariant& values) {
    std::string text;
    // For example, the values 3 and 7 give "3  7  ", ending with the trailing blanks.
    for (const Variant& value : values) text += variantToString(value) + "  ";
    return text;
}

void ChannelsManager::SetConfiguration(long long id, long long maxDuration, long long importance) {
    // Unlike the other commands, this one expires the cache before sending, so the cache is
    // expired even if the send throws.
    refresh_.Expire();
    Commands().Send("set_record_channel_configuration",
                    MapVariant{{kRecordChannelId, id}, {kMaxDuration, maxDuration}, {kRecordImportance, importance}});
}

void ChannelsManager::SendChannelCommand(long long id, const std::string& act) {
    Commands().Send(act, MapVariant{{kRecordChannelId, id}});
    refresh_.Expire();
}

void ChannelsManager::StartChannel(long long id) { SendChannelCommand(id, "start_record_channel"); }
void ChannelsManager::StopChannel(long long id) { SendChannelCommand(id, "stop_record_channel"); }
void ChannelsManager::EnableChannel(long long id) { SendChannelCommand(id, "enable_record_channel"); }
void ChannelsManager::DisableChannel(long long id) { SendChannelCommand(id, "disable_record_channel"); }

void ChannelsManager::SetTimersEnable(long long id, long long enable) {
    Commands().Send("set_timers_enable", MapVariant{{kRecordChannelId, id}, {kRecordChannelTimersEnable, enable}});
    refresh_.Expire();
}

VectorVariant ChannelsManager::GetTimerList(const Variant& id) {
    const MapVariant reply = Commands().Send("get_timer_list", MapVariant{{kRecordChannelId, id}});
    return reply.at(kTimerList).get<VectorVariant>();
}

VectorVariant ChannelsManager::GetAllTimers() {
    // Uses GetCachedValues, so the set of channels may come from the stored snapshot rather than a
    // fresh list.
    return CollectTagged(GetCachedValues(), kRecordChannelList, kRecordChannelId,
                         [this](const Variant& id) { return GetTimerList(id); });
}

void ChannelsManager::AddTimer(MapVariant timer) {
    Commands().Send("add_timer", std::move(timer));
    refresh_.Expire();
}

void ChannelsManager::DeleteTimer(long long id) {
    Commands().Send("delete_timer", MapVariant{{kTimerId, id}});
    refresh_.Expire();
}

}  // namespace vorn
