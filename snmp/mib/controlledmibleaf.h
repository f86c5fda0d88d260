#pragma once
// A scalar of the MIB (instance .0 below its object OID) whose value comes
// from a getter on every read and goes to a setter on every write. Either
// may be empty: without a getter a read answers the stored value, without a
// setter a write is only stored.

#include <functional>
#include <string>

#include "snmp/mib/mibentry.h"

namespace vorn {

template <typename T>
class ControlledMibLeaf : public MibEntry {
public:
    using Getter = std::function<T()>;
    using Setter = std::function<void(const T&)>;

    // `oid` is the instance OID ("<group>.<n>.0").
    ControlledMibLeaf(const std::string& oid, MibAccess access, Getter getter = {}, Setter setter = {});

    // The leaf never shows its value (a password being entered reads "").
    void HideValue() { hidden_ = true; }
    // The stored value: the last one written or read.
    const T& Value() const { return value_; }
    void SetValue(const T& value) { value_ = value; }

    bool Writable() const override { return access_ == MibAccess::kReadWrite; }
    std::optional<MibValue> Get(const Oid& instance) override;
    std::optional<std::pair<Oid, MibValue>> GetNext(const Oid& after, bool inclusive) override;
    int CheckWrite(const Oid& instance, const MibValue& value) override;
    void Write(std::vector<MibWrite>& writes) override;

private:
    MibValue Read();

    MibAccess access_;
    Getter getter_;
    Setter setter_;
    T value_{};
    bool hidden_ = false;
};

extern template class ControlledMibLeaf<long long>;
extern template class ControlledMibLeaf<std::string>;

}  // namespace vorn
