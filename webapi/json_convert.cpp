/*
 * Turns Variants into JSON values and back, and turns the text rows the registry lists into typed
 * JSON members. TextToJson picks a kind for each text by trying three cases in order: an integer
 * read, a real read, then the "[]" array marker. Both reads follow ReadWhole's rule that the
 * stream must consume the whole text. RenderJson gives the one text form every reply sends.
 */
#include "webapi/json_convert.h"

#include <algorithm>
#include <cmath>
#include <sstream>
#include <stdexcept>

namespace vorn {

namespace {

// Reads the whole text as one value of type T; false when anything is left.
template <typename T>
bool ReadWhole(const std::string& text, T& value) {
    // The >> operator skips leading blanks, and stopping before the end leaves eof unset, so " 12"
    // passes and "12 " fails; an empty text or an overflow sets failbit.
    std::istringstream stream(text);
    stream >> value;
    return !stream.fail() && stream.eof();
}

Json::Value TextToJson(const std::string& text) {
    // The integer test runs first so that "12" stays integral; it accepts values up to
    // 18446744073709551615, but std::stoll raises std::out_of_range above 9223372036854775807.
    if (IsIntegerText(text)) return Json::Value(static_cast<Json::Int64>(std::stoll(text)));
    double real = 0;
    // A real too large for a double, such as "1e999", fails this read and falls through to the
    // later cases.
    if (ReadWhole(text, real)) {
        if (!std::isfinite(real)) throw std::out_of_range("number out of range: " + text);
        return Json::Value(real);
    }
    if (text.find("[]") == std::string::npos) return Json::Value(text);

    Json::Value array(Json::arrayValue);
    std::istringstream items(text);
    std::string item;
    // The first blank-separated token is skipped whatever it holds; for "[] 1 2.5" the items are 1
    // as an unsigned 64-bit integer and 2.5 as a real.
    items >> item;  // the marker
    while (items >> item) {
        if (IsIntegerText(item)) {
            array.append(Json::Value(static_cast<Json::UInt64>(std::stoull(item))));
        } else {
            array.append(Json::Value(std::stod(item)));
        }
    }
    return array;
}

}  // namespace

Json::Value VariantToJson(const Variant& value) {
    if (value.IsString()) return Json::Value(value.get<std::string>());
    if (value.IsInteger()) return Json::Value(static_cast<Json::Int64>(value.get<long long>()));
    if (value.IsDouble()) return Json::Value(value.get<double>());
    if (value.IsMap()) {
        const auto& map = value.get<MapVariant>();
        // This is checked before the object is built, so an empty map gives null and never {}.
        if (map.empty()) return Json::Value();
        Json::Value object(Json::objectValue);
        for (const auto& [key, item] : map) object[key] = VariantToJson(item);
        return object;
    }
    if (value.IsVector()) {
        Json::Value array(Json::arrayValue);
        for (const auto& item : value.get<VectorVariant>()) array.append(VariantToJson(item));
        return array;
    }
    return Json::Value();
}

Variant JsonToVariant(const Json::Value& value) {
    switch (value.type()) {
        case Json::objectValue: {
            MapVariant map;
            for (const auto& name : value.getMemberNames()) map.emplace(name, JsonToVariant(value[name]));
            return map;
        }
        case Json::arrayValue: {
            VectorVariant list;
            for (const auto& item : value) list.push_back(JsonToVariant(item));
            return list;
        }
        case Json::stringValue:
            return value.asString();
        case Json::booleanValue:
            return value.asBool() ? 1LL : 0LL;
        case Json::nullValue:
            return Variant();
        default:
            // This branch covers the int, uint and real kinds: any value that fits a signed 64-bit
            // integer, an integral real such as 3.0 included, becomes long long, and anything else
            // a double.
            if (value.isInt64()) return static_cast<long long>(value.asInt64());
            return value.asDouble();
    }
}

Json::Value TextMapToJson(const std::map<std::string, std::string>& row, const std::vector<std::string>& textKeys) {
    Json::Value object(Json::objectValue);
    for (const auto& [key, text] : row) {
        // Each key is looked up in textKeys by a linear search; a listed key keeps its text even
        // when it reads as a number.
        const bool keepText = std::find(textKeys.begin(), textKeys.end(), key) != textKeys.end();
        object[key] = keepText ? Json::Value(text) : TextToJson(text);
    }
    return object;
}

Json::Value VariantVectorToJson(const std::vector<std::map<std::string, std::string>>& rows, const std::string& key,
                                const std::vector<std::string>& textKeys) {
    Json::Value array(Json::arrayValue);
    for (const auto& row : rows) array.append(TextMapToJson(row, textKeys));
    Json::Value object(Json::objectValue);
    object[key] = array;
    return object;
}

bool IsIntegerText(const std::string& text) {
    unsigned long long value = 0;
    return ReadWhole(text, value);
}

bool IsDoubleText(const std::string& text) {
    double value = 0;
    return ReadWhole(text, value);
}

std::string RenderJson(const Json::Value& root) {
    Json::StyledWriter writer;
    return writer.write(root);
}

}  // namespace vorn
