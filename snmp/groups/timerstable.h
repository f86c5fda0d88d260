#pragma once
// The recording timers of every channel (.8.2): one column per timer, then
// the column of a new timer while one is open; 14 rows: id, channel, start,
// duration, repeat, stop, Monday to Sunday and the status (2 adds the new
// timer, 3 deletes a timer or cancels the new one).

#include <chrono>
#include <memory>
#include <string>

#include "snmp/managers/channelsmanager.h"
#include "snmp/mib/editabletable.h"

namespace vorn {

class TimersTable : public ItemListTable {
public:
    TimersTable(const std::string& oid, std::shared_ptr<ChannelsManager> manager,
                std::chrono::steady_clock::duration editTimeout);

    void Fill() override;
    std::shared_ptr<IManager> GetManager() override { return manager_; }
    // The request of "add_timer" from a column's cells.
    MapVariant BuildTimer(int column);

protected:
    void AddItem(int column) override;
    void DeleteItem(int column) override;

private:
    std::shared_ptr<ChannelsManager> manager_;
};

}  // namespace vorn
