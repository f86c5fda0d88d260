#pragma once
// The storage group (.7.2): the slots table (.2.1) and the format leaves:
// slot (.2.2.0), description (.2.3.0), password flag (.2.4.0) and the
// action (.2.5.0 := 1 formats).

#include <memory>
#include <string>

#include "snmp/managers/devicemanager.h"
#include "snmp/managers/storagemanager.h"
#include "snmp/mib/imibgroup.h"
#include "snmp/mib/imibtable.h"

namespace vorn {

// One read-only column per slot, 14 rows: slot id, state, priority, first
// flag, type, card id, description, total, free and blocked space, storage
// state, card password (never shown), temperature and wear. Writes of rows
// 2 to 4 set the slot's parameters, of row 11 mount (255), unmount (0),
// protect (1) or unprotect (2) it, of row 12 store (a text) or remove ("")
// the card's password.
class StorageTable : public IMibTable {
public:
    StorageTable(const std::string& oid, std::shared_ptr<StorageManager> storage,
                 std::shared_ptr<DeviceManager> device);

    int SetCell(int column, int row) override;
    void Fill() override;
    std::shared_ptr<IManager> GetManager() override { return storage_; }

private:
    int Apply(int column, int row);

    std::shared_ptr<StorageManager> storage_;
    std::shared_ptr<DeviceManager> device_;
};

class StorageMibGroup : public IMibGroup {
public:
    StorageMibGroup(const std::string& oid, std::shared_ptr<StorageManager> storage,
                    std::shared_ptr<DeviceManager> device);

private:
    std::shared_ptr<StorageManager> storage_;
    ControlledMibLeaf<long long>* slot_;
    ControlledMibLeaf<std::string>* description_;
    ControlledMibLeaf<long long>* passwordEnable_;
};

}  // namespace vorn
