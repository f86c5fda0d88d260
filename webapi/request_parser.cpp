#include "webapi/request_parser.h"

#include <json/json.h>

#include <memory>
#include <set>

#include "common/errors.h"

namespace vorn {

namespace {

[[noreturn]] void Refuse(ERRORS code, const std::string& message, const std::string& where) {
    ThrowError(SOURCE_FAST_CGI, ErrorDetails(code, message), where);
}

// The parser stops at the end of the object; only blanks may follow it (not a
// NUL byte or a comment, which the parser's own check of extra text lets by).
bool EndsWithTheObject(const std::string& text, const Json::Value& root) {
    const auto end = static_cast<size_t>(root.getOffsetLimit());
    return end <= text.size() && text.find_first_not_of(" \t\r\n", end) == std::string::npos;
}

// The parser skips comments, wherever they stand (even with comments turned
// off, after a member's value). Outside its strings JSON has no "/": in a
// text the parser took, one there begins a comment.
bool HoldsAComment(const std::string& text) {
    bool inString = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                inString = false;
            }
        } else if (c == '"') {
            inString = true;
        } else if (c == '/') {
            return true;
        }
    }
    return false;
}

// The parser keeps the last of two members of one name; read again, it
// refuses the text instead.
bool NamesAMemberTwice(const std::string& text) {
    Json::CharReaderBuilder builder;
    builder["rejectDupKeys"] = true;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value root;
    std::string errors;
    return !reader->parse(text.data(), text.data() + text.size(), &root, &errors);
}

}  // namespace

MapVariant ParseQuery(const std::string& query) {
    MapVariant request;
    std::set<std::string> named;
    size_t start = 0;
    while (start <= query.size()) {
        size_t end = query.find('&', start);
        if (end == std::string::npos) end = query.size();
        const std::string pair = query.substr(start, end - start);
        start = end + 1;

        const size_t equals = pair.find('=');
        if (equals == std::string::npos) continue;
        std::string key = pair.substr(0, equals);
        // A command is what its query says once: a second value for one name
        // would leave the command to whichever of them was taken.
        if (!named.insert(key).second) Refuse(ARGUMENT, "query string names a parameter twice", WHERE);
        std::string value = pair.substr(equals + 1);
        value = value.substr(0, value.find('\n'));
        if (value.empty()) continue;
        request.emplace(std::move(key), std::move(value));
    }
    return request;
}

JsonBody ParseJsonBody(const std::string& text) {
    JsonBody body;
    Json::Value root;
    Json::Reader reader;
    if (!reader.parse(text, root, true) || root.isNull()) return body;
    if (!root.isObject()) Refuse(UNKNOWN, "JSON body is not an object", WHERE);
    // A command is exactly what the object says: no second meaning hidden
    // after it, in a comment or in a repeated name.
    if (!EndsWithTheObject(text, root)) Refuse(ARGUMENT, "JSON body holds text after the object", WHERE);
    if (HoldsAComment(text)) Refuse(ARGUMENT, "JSON body holds a comment", WHERE);
    if (NamesAMemberTwice(text)) Refuse(ARGUMENT, "JSON body names a member twice", WHERE);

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
