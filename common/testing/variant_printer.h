#pragma once
// Lets GoogleTest print values in their log form with their type.

#include <ostream>

#include "common/variant.h"

inline void PrintTo(const Variant& value, std::ostream* out) {
    const char* kind = value.IsEmpty()     ? "empty"
                       : value.IsString()  ? "string"
                       : value.IsInteger() ? "integer"
                       : value.IsDouble()  ? "double"
                       : value.IsMap()     ? "map"
                                           : "list";
    *out << kind << "{" << VariantToText(value) << "}";
}
