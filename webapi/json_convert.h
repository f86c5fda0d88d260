#pragma once
// Conversions between the system's Variant and JSON documents, and the one
// JSON text form every reply of the gateway uses.

#include <json/json.h>

#include <map>
#include <string>
#include <vector>

#include "common/database/variant.h"

namespace vorn {

// A map becomes an object (an empty map becomes null), a list an array, a
// text a string, an integer a 64-bit integer, a double a real, the empty
// value null.
Json::Value VariantToJson(const Variant& value);

// The inverse for documents built from Variants: objects become maps, arrays
// lists, integral numbers 64-bit integers, other numbers doubles; booleans
// become 0 or 1 and null the empty value.
Variant JsonToVariant(const Json::Value& value);

// One row of texts as an object: a decimal integer becomes a 64-bit integer,
// a finite decimal real a real, a text holding "[]" an array of the numbers
// after the marker, anything else a string. The keys in `textKeys` always
// stay strings, however they look. A number that does not fit raises
// std::out_of_range.
Json::Value TextMapToJson(const std::map<std::string, std::string>& row,
                          const std::vector<std::string>& textKeys = {});

// {key: [TextMapToJson(row) ...]}; the array is there even when empty.
Json::Value VariantVectorToJson(const std::vector<std::map<std::string, std::string>>& rows,
                                const std::string& key, const std::vector<std::string>& textKeys = {});

// The whole text is one number as a stream reads it (leading blanks and a
// sign accepted): an unsigned 64-bit integer, or a double.
bool IsIntegerText(const std::string& text);
bool IsDoubleText(const std::string& text);

// The styled text of a document, as every JSON reply carries it.
std::string RenderJson(const Json::Value& root);

}  // namespace vorn
