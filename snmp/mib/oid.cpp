/*
 * Converts between dotted OID text and vectors of 32-bit sub-identifiers, and joins or compares
 * OIDs by prefix.
 */
#include "snmp/mib/oid.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace vorn {

Oid ParseOid(const std::string& text) {
    Oid oid;
    size_t position = (!text.empty() && text.front() == '.') ? 1 : 0;
    if (position >= text.size()) throw std::invalid_argument("empty OID");
    // The <= lets the last component, which ends at text.size(), be parsed; position then passes
    // the end. A trailing dot, as in "1.3.", leaves an empty last component and throws.
    while (position <= text.size()) {
        const size_t end = std::min(text.find('.', position), text.size());
        if (end == position) throw std::invalid_argument("empty component in OID " + text);
        unsigned long long value = 0;
        for (size_t i = position; i < end; ++i) {
            const char c = text[i];
            if (c < '0' || c > '9') throw std::invalid_argument("bad OID " + text);
            value = value * 10 + static_cast<unsigned>(c - '0');
            // Checking after every digit keeps value at or below 4294967295 plus one more digit,
            // so the unsigned long long never overflows.
            if (value > std::numeric_limits<std::uint32_t>::max()) throw std::invalid_argument("bad OID " + text);
        }
        oid.push_back(static_cast<std::uint32_t>(value));
        position = end + 1;
    }
    return oid;
}

std::string OidText(const Oid& oid) {
    std::string text;
    for (size_t i = 0; i < oid.size(); ++i) {
        if (i != 0) text += '.';
        text += std::to_string(oid[i]);
    }
    return text;
}

bool StartsWith(const Oid& oid, const Oid& prefix) {
    // An OID equal to the prefix counts as starting with it.
    return oid.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), oid.begin());
}

Oid Concat(Oid head, const Oid& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

}  // namespace vorn
