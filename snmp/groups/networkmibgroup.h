#pragma once
// The network group (.7.1): the interfaces table (.1.1), the routes table
// (.1.2) and the leaf that opens a column for a new route (.1.3.0).

#include <chrono>
#include <memory>
#include <string>

#include "snmp/managers/networkmanager.h"
#include "snmp/mib/imibgroup.h"
#include "snmp/mib/editabletable.h"
#include "snmp/mib/imibtable.h"

namespace vorn {

// One column per interface, six rows: name (read-only), address, mask, MAC,
// gateway and DHCP. A write sends the interface's six values in one
// "set_network_interface", however many of them one request writes.
class InterfacesMibTable : public IMibTable {
public:
    InterfacesMibTable(const std::string& oid, std::shared_ptr<NetworkManager> manager);

    int SetCell(int column, int row) override;
    void Fill() override;
    std::shared_ptr<IManager> GetManager() override { return manager_; }

protected:
    bool AppliesColumnOnce() const override { return true; }

private:
    std::shared_ptr<NetworkManager> manager_;
};

// One column per route of every interface, then the column of a new route
// while one is open; seven rows: id, interface, address, mask, gateway,
// metric and the action (2 adds the new route, 3 deletes a route or cancels
// the new one).
class RouteMibTable : public ItemListTable {
public:
    RouteMibTable(const std::string& oid, std::shared_ptr<NetworkManager> manager,
                  std::chrono::steady_clock::duration editTimeout);

    void Fill() override;
    std::shared_ptr<IManager> GetManager() override { return manager_; }
    // The request of "add_network_route" from a column's cells.
    MapVariant BuildRoute(int column);

protected:
    void AddItem(int column) override;
    void DeleteItem(int column) override;

private:
    std::shared_ptr<NetworkManager> manager_;
};

class NetworkMibGroup : public IMibGroup {
public:
    NetworkMibGroup(const std::string& oid, std::shared_ptr<NetworkManager> manager,
                    std::chrono::steady_clock::duration editTimeout);

private:
    std::shared_ptr<NetworkManager> manager_;
    RouteMibTable* routes_;
};

}  // namespace vorn
