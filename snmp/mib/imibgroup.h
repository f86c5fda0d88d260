#pragma once
// A group of the enterprise MIB (1.3.6.1.4.1.32473.7.n): builds its tables and
// scalars under its OID and owns them; the root group registers them.

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "snmp/mib/controlledmibleaf.h"
#include "snmp/mib/mibentry.h"

namespace vorn {

class IMibGroup {
public:
    explicit IMibGroup(std::string oid) : oid_(std::move(oid)) {}
    virtual ~IMibGroup() = default;
    IMibGroup(const IMibGroup&) = delete;
    IMibGroup& operator=(const IMibGroup&) = delete;

    const std::string& GetOidText() const { return oid_; }
    // The group's tables and scalars in the order they were created.
    std::vector<MibEntry*> Entries() const {
        std::vector<MibEntry*> entries;
        for (const auto& entry : entries_) entries.push_back(entry.get());
        return entries;
    }

protected:
    // Creates an entry, keeps it and returns it for the group's own use.
    template <class Entry, class... Args>
    Entry* Add(Args&&... arguments) {
        auto entry = std::make_unique<Entry>(std::forward<Args>(arguments)...);
        Entry* raw = entry.get();
        entries_.push_back(std::move(entry));
        return raw;
    }
    // A scalar "<group OID><suffix>" ("<suffix>" as ".3.0").
    template <typename T>
    ControlledMibLeaf<T>* AddLeaf(const std::string& suffix, MibAccess access,
                                  typename ControlledMibLeaf<T>::Getter getter = {},
                                  typename ControlledMibLeaf<T>::Setter setter = {}) {
        return Add<ControlledMibLeaf<T>>(oid_ + suffix, access, std::move(getter), std::move(setter));
    }
    // A read-write INTEGER scalar that reads 0 and runs `action` when 1 is
    // written; other values do nothing.
    ControlledMibLeaf<long long>* AddTriggerLeaf(const std::string& suffix, std::function<void()> action) {
        return AddLeaf<long long>(
            suffix, MibAccess::kReadWrite, [] { return 0LL; },
            [action = std::move(action)](const long long& value) {
                if (value == 1) action();
            });
    }

private:
    std::string oid_;
    std::vector<std::unique_ptr<MibEntry>> entries_;
};

}  // namespace vorn
