#pragma once
// Test helper: JSON values as Variants and back, for the helmd stand-in's
// fixture and request log.

#include <json/json.h>

#include <sstream>
#include <string>

#include "common/database/variant.h"

namespace agentd_test {

inline Variant FromJson(const Json::Value& value) {
    if (value.isObject()) {
        MapVariant map;
        for (const auto& key : value.getMemberNames()) map[key] = FromJson(value[key]);
        return map;
    }
    if (value.isArray()) {
        VectorVariant list;
        for (const auto& element : value) list.push_back(FromJson(element));
        return list;
    }
    if (value.isBool()) return static_cast<long long>(value.asBool());
    if (value.isInt64()) return static_cast<long long>(value.asInt64());
    if (value.isDouble()) return value.asDouble();
    if (value.isString()) return value.asString();
    return Variant();
}

inline Json::Value ToJson(const Variant& value) {
    if (value.is<MapVariant>()) {
        Json::Value object(Json::objectValue);
        for (const auto& [key, entry] : value.get<MapVariant>()) object[key] = ToJson(entry);
        return object;
    }
    if (value.is<VectorVariant>()) {
        Json::Value array(Json::arrayValue);
        for (const auto& entry : value.get<VectorVariant>()) array.append(ToJson(entry));
        return array;
    }
    if (value.is<std::string>()) return value.get<std::string>();
    if (value.is<long long>()) return static_cast<Json::Int64>(value.get<long long>());
    if (value.is<double>()) return value.get<double>();
    return Json::Value();
}

// The JSON text of a value on one line.
inline std::string JsonLine(const Variant& value) {
    Json::StreamWriterBuilder writer;
    writer["indentation"] = "";
    return Json::writeString(writer, ToJson(value));
}

// A JSON text as a Variant; an empty Variant when it does not parse.
inline Variant ParseJson(const std::string& text) {
    Json::Value value;
    Json::CharReaderBuilder builder;
    std::string errors;
    std::istringstream stream(text);
    if (!Json::parseFromStream(builder, stream, &value, &errors)) return Variant();
    return FromJson(value);
}

}  // namespace agentd_test
