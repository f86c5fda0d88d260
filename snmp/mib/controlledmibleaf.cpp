/*
 * Implements the scalar leaf for INTEGER and OCTET STRING values, the two types instantiated at
 * the end. Overloads in the anonymous namespace convert T to a MibValue and back and give its
 * expected type, so the template body is the same for both. Reads refresh the stored value from
 * the getter, and writes store each value before passing it to the setter. The object OID comes
 * from the instance OID with its final 0 dropped.
 */
#include "snmp/mib/controlledmibleaf.h"

#include <stdexcept>

namespace vorn {

namespace {

// This is the single instance a scalar answers for, relative to its object OID.
const Oid kInstance{0};

MibValue ToMibValue(long long value) { return MibValue::Integer(value); }
MibValue ToMibValue(const std::string& value) { return MibValue::Octets(value); }

MibValue::Type TypeOf(long long) { return MibValue::Type::kInteger; }
MibValue::Type TypeOf(const std::string&) { return MibValue::Type::kOctetString; }

void FromMibValue(const MibValue& value, long long& out) { out = value.GetInteger(); }
void FromMibValue(const MibValue& value, std::string& out) { out = value.GetOctets(); }

// The instance OID without its trailing ".0".
Oid ObjectOid(const std::string& instanceOid) {
    Oid oid = ParseOid(instanceOid);
    // For example, "x.3.0" gives the object OID x.3. An empty OID, or one ending in any other
    // number, throws at construction.
    if (oid.empty() || oid.back() != 0) throw std::invalid_argument("a scalar OID ends in .0: " + instanceOid);
    oid.pop_back();
    return oid;
}

}  // namespace

template <typename T>
ControlledMibLeaf<T>::ControlledMibLeaf(const std::string& oid, MibAccess access, Getter getter, Setter setter)
    : MibEntry(ObjectOid(oid)), access_(access), getter_(std::move(getter)), setter_(std::move(setter)) {}

template <typename T>
MibValue ControlledMibLeaf<T>::Read() {
    if (getter_) {
        // The value starts at T{}, so a getter that throws stores 0 or "" instead of keeping the
        // previous value; the failure is only logged.
        T value{};
        try {
            value = getter_();
        } catch (...) {
            LogMibFailure("unknown error");
        }
        value_ = value;
    }
    // When hidden, the reply is T{} (0 or ""), while value_ still holds what was really read.
    return hidden_ ? ToMibValue(T{}) : ToMibValue(value_);
}

template <typename T>
std::optional<MibValue> ControlledMibLeaf<T>::Get(const Oid& instance) {
    if (instance != kInstance) return std::nullopt;
    return Read();
}

template <typename T>
std::optional<std::pair<Oid, MibValue>> ControlledMibLeaf<T>::GetNext(const Oid& after, bool inclusive) {
    // The only instance is {0}: any OID ordered before it, or {0} itself when inclusive, yields
    // it, and everything else gives nothing.
    if (after < kInstance || (inclusive && after == kInstance)) return std::make_pair(kInstance, Read());
    return std::nullopt;
}

template <typename T>
int ControlledMibLeaf<T>::CheckWrite(const Oid& instance, const MibValue& value) {
    if (instance != kInstance) return kNoCreation;
    if (access_ != MibAccess::kReadWrite) return kNotWritable;
    // TypeOf uses value_ only to pick an overload, so an INTEGER leaf accepts only integer values
    // and a string leaf only octet strings.
    if (value.GetType() != TypeOf(value_)) return kWrongType;
    return kNoError;
}

template <typename T>
void ControlledMibLeaf<T>::Write(std::vector<MibWrite>& writes) {
    for (MibWrite& write : writes) {
        // Each write is stored before its setter runs. A throwing setter marks that write badValue
        // and stops the loop, so later writes are neither stored nor applied.
        FromMibValue(write.value, value_);
        if (!setter_) continue;
        try {
            setter_(value_);
        } catch (...) {
            LogSetterFailure();
            write.status = kBadValue;
            return;
        }
    }
}

// These explicit instantiations match the extern declarations in the header, so other units link
// against these two only.
template class ControlledMibLeaf<long long>;
template class ControlledMibLeaf<std::string>;

}  // namespace vorn
