#pragma once
// The channels group's link to helmd: the record channel list with each
// channel's levels and state merged in (cached 5 s, shared by the channels
// and timers tables), the recording timers and the channel commands.

#include "snmp/mib/imanager.h"

namespace vorn {

class ChannelsManager : public IManager {
public:
    using IManager::IManager;

    // "get_record_channel_list", then the levels and the state of every
    // channel: {"record_channel_list": the merged channel maps}.
    MapVariant getValues(const Variant& unused) override;
    void changeValue(const MapVariant&) override {}
    bool IsExpired() override { return refresh_.IsExpired(); }

    // The cache while it is fresh, else a new getValues.
    MapVariant GetCachedValues();
    MapVariant GetChannelState(const Variant& id);
    // The three level lists as texts (JoinValues).
    MapVariant GetChannelLevels(const Variant& id);

    void SetConfiguration(long long id, long long maxDuration, long long importance);
    void StartChannel(long long id);
    void StopChannel(long long id);
    void EnableChannel(long long id);
    void DisableChannel(long long id);
    void SetTimersEnable(long long id, long long enable);

    // The timers of one channel ("timer_list" of "get_timer_list").
    VectorVariant GetTimerList(const Variant& id);
    // The timers of every channel, each with its "record_channel_id".
    VectorVariant GetAllTimers();
    void AddTimer(MapVariant timer);
    void DeleteTimer(long long id);

    // Every key of `source` set in `target`.
    static void MergeValues(MapVariant& target, const MapVariant& source);
    // Each element's text followed by two blanks.
    static std::string JoinValues(const VectorVariant& values);

private:
    void SendChannelCommand(long long id, const std::string& act);

    MapVariant cache_;
    RefreshClock refresh_;
};

}  // namespace vorn
