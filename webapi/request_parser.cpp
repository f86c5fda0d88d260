#include "webapi/request_parser.h"

#include <json/json.h>

#include "common/errors.h"

namespace vorn {

MapVariant ParseQuery(const std::string& query) {
    MapVariant request;
    size_t start = 0;
    while (start <= query.size()) {
        size_t end = query.find('&', start);
        if (end == std::string::npos) end = query.size();
        const std::string pair = query.substr(start, end - start);
        start = end + 1;

        const size_t equals = pair.find('=');
        if (equals == std::string::npos) continue;
        std::string value = pair.substr(equals + 1);
        value = value.substr(0, value.find('\n'));
        if (value.empty()) continue;
        request.emplace(pair.substr(0, equals), std::move(value));
    }
    return request;
}

JsonBody ParseJsonBody(const std::string& text) {
    JsonBody body;
    Json::Value root;
    Json::Reader reader;
    if (!reader.parse(text, root, true) || root.isNull()) return body;
    if (!root.isObject()) ThrowError(SOURCE_FAST_CGI, ErrorDetails(UNKNOWN, "JSON body is not an object"), WHERE);

    for (const auto& name : root.getMemberNames()) {
        const Json::Value& member = root[name];
        if (member.isInt64()) {
            body.members.emplace(name, static_cast<long long>(member.asInt64()));
        } else if (member.isDouble()) {
            body.members.emplace(name, member.asDouble());
        } else if (member.isString()) {
            body.members.emplace(name, member.asString());
        } else {
            body.unsupported.push_back(name);
        }
    }
    return body;
}

}  // namespace vorn
