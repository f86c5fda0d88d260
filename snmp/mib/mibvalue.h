#pragma once
// The value of a scalar or a table cell: an INTEGER, kept with all 64 bits
// of the device's number, or an OCTET STRING of raw bytes. On the wire every
// integer object is an INTEGER (Integer32), whatever its value, so that
// SNMPv1 and SNMPv2c stations read the same type.

#include <cstdint>
#include <string>

#include "common/database/variant.h"

namespace vorn {

class MibValue {
public:
    enum class Type { kInteger, kOctetString };

    MibValue() = default;  // INTEGER 0
    static MibValue Integer(long long value);
    static MibValue Octets(std::string bytes);
    // A value of a reply as a cell shows it: a text as its bytes, an integer
    // as is, a double as its "%f" text (six decimals); a map, a list or an
    // empty value throws std::runtime_error.
    static MibValue FromVariant(const Variant& value);

    Type GetType() const { return type_; }
    bool IsInteger() const { return type_ == Type::kInteger; }
    long long GetInteger() const { return integer_; }  // 0 for an OCTET STRING
    // The integer as an INTEGER carries it: a number beyond the 32-bit range
    // reads as the nearest bound (2147483647 or -2147483648), never as some
    // other number of the range.
    std::int32_t GetInteger32() const;
    const std::string& GetOctets() const { return octets_; }
    // What commands are built from: the raw bytes, or the decimal integer.
    std::string Text() const;

    friend bool operator==(const MibValue& left, const MibValue& right) = default;

private:
    Type type_ = Type::kInteger;
    long long integer_ = 0;
    std::string octets_;
};

// A reply value as text: a text as is, an integer "%lld", a double "%f"; a
// map, a list or an empty value throws std::runtime_error.
std::string variantToString(const Variant& value);

// The integer of a cell's or leaf's text, as std::stoll reads it (leading
// blanks, a sign, digits up to the first other character); throws
// std::invalid_argument or std::out_of_range ("stoll").
long long ParseInteger(const std::string& text);
// The floating value of a text as std::stod reads it ("stod" on failure).
double ParseDouble(const std::string& text);

}  // namespace vorn
