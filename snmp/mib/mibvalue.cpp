/*
 * Builds cell values from integers, raw bytes or reply Variants and turns them back into text.
 * Integer keeps the default INTEGER type and only sets the number. Octets switches the type and
 * stores the bytes. A double from a reply always becomes an OCTET STRING of its "%f" text, never
 * an INTEGER.
 */
#include "snmp/mib/mibvalue.h"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <stdexcept>

namespace vorn {

namespace {

std::string FixedText(double value) {
    char text[64];
    // "%f" prints six decimals whatever the value, so 2.5 becomes "2.500000".
    std::snprintf(text, sizeof(text), "%f", value);
    return text;
}

}  // namespace

MibValue MibValue::Integer(long long value) {
    MibValue result;
    result.integer_ = value;
    return result;
}

MibValue MibValue::Octets(std::string bytes) {
    MibValue result;
    result.type_ = Type::kOctetString;
    result.octets_ = std::move(bytes);
    return result;
}

MibValue MibValue::FromVariant(const Variant& value) {
    if (value.is<std::string>()) return Octets(value.get<std::string>());
    if (value.is<long long>()) return Integer(value.get<long long>());
    if (value.is<double>()) return Octets(FixedText(value.get<double>()));
    throw std::runtime_error("Implement other types in ChangableMibLeaf::set_value!");
}

std::int32_t MibValue::GetInteger32() const {
    // Clamping instead of a plain cast keeps out-of-range numbers at the bounds: 3000000000 reads
    // as 2147483647, -5000000000 as -2147483648.
    return static_cast<std::int32_t>(std::clamp<long long>(integer_, std::numeric_limits<std::int32_t>::min(),
                                                           std::numeric_limits<std::int32_t>::max()));
}

std::string MibValue::Text() const { return IsInteger() ? std::to_string(integer_) : octets_; }

std::string variantToString(const Variant& value) {
    if (value.is<std::string>()) return value.get<std::string>();
    if (value.is<long long>()) return std::to_string(value.get<long long>());
    if (value.is<double>()) return FixedText(value.get<double>());
    throw std::runtime_error("variantToString: type converting not implemented!");
}

// Base 10 is forced, so "010" reads as 10, not 8, and "0x1F" reads as 0; trailing text is ignored,
// so "42abc" gives 42.
long long ParseInteger(const std::string& text) { return std::stoll(text, nullptr, 10); }

double ParseDouble(const std::string& text) { return std::stod(text); }

}  // namespace vorn
