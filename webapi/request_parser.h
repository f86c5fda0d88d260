#pragma once
// The command map of an HTTP request: from a query string, or from the
// members of a JSON object.

#include <string>
#include <vector>

#include "common/database/variant.h"

namespace vorn {

// Pairs separated by "&"; the key runs to the first "=", the value to the end
// of the pair or a line feed. A pair without "=" or with an empty value is
// dropped, a repeated key keeps its first value, nothing is URL-decoded.
MapVariant ParseQuery(const std::string& query);

struct JsonBody {
    // The members: integral numbers as 64-bit integers, other numbers as
    // doubles, strings as strings. An unparsable or empty text gives none.
    MapVariant members;
    // Names of members of a kind a command cannot carry (boolean, null,
    // array, object); the body is then refused.
    std::vector<std::string> unsupported;
};

// Comments are skipped before, inside and after the object. Raises UNKNOWN
// when the text parses to another kind of value than an object, and ARGUMENT
// when it holds more than one object with unique member names (at any
// depth): anything but blanks and comments after the object, or a name given
// twice.
JsonBody ParseJsonBody(const std::string& text);

}  // namespace vorn
