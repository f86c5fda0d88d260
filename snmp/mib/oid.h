#pragma once
// Object identifiers as the MIB classes handle them: a sequence of 32-bit
// sub-identifiers, printed and parsed in dotted form.

#include <cstdint>
#include <string>
#include <vector>

namespace vorn {

using Oid = std::vector<std::uint32_t>;

// "1.3.6.1.4" (a leading "." is allowed); std::invalid_argument for an empty
// text, an empty component or anything but decimal sub-identifiers.
Oid ParseOid(const std::string& text);
// "1.3.6.1.4".
std::string OidText(const Oid& oid);
bool StartsWith(const Oid& oid, const Oid& prefix);
Oid Concat(Oid head, const Oid& tail);

}  // namespace vorn
