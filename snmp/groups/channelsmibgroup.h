#pragma once
// The channels group (.7.8): the record channels table (.8.1), the timers
// table (.8.2) and the leaf that opens a column for a new timer (.8.3.0).

#include <chrono>
#include <memory>
#include <string>

#include "snmp/groups/timerstable.h"
#include "snmp/managers/channelsmanager.h"
#include "snmp/mib/imibgroup.h"
#include "snmp/mib/imibtable.h"

namespace vorn {

// One column per record channel, 17 rows: the channel list's values, the
// channel's state and its detector levels. Rows 2, 4, 5, 8 and 9 are written
// to switch the timers, change the chunk length, enable the channel, change
// the importance and start or stop recording.
class ChannelsTable : public IMibTable {
public:
    ChannelsTable(const std::string& oid, std::shared_ptr<ChannelsManager> manager);

    int SetCell(int column, int row) override;
    void Fill() override;
    std::shared_ptr<IManager> GetManager() override { return manager_; }

private:
    int Apply(int column, int row);

    std::shared_ptr<ChannelsManager> manager_;
};

class ChannelsMibGroup : public IMibGroup {
public:
    ChannelsMibGroup(const std::string& oid, std::shared_ptr<ChannelsManager> manager,
                     std::chrono::steady_clock::duration editTimeout);

private:
    std::shared_ptr<ChannelsManager> manager_;
    TimersTable* timers_;
};

}  // namespace vorn
