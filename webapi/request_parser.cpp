#include "webapi/request_parser.h"

#include <json/json.h>

#include <algorithm>
#include <memory>

#include "common/errors.h"

namespace vorn {

namespace {

[[noreturn]] void Refuse(ERRORS code, const std::string& message, const std::string& where) {
    ThrowError(SOURCE_FAST_CGI, ErrorDetails(code, message), where);
}

// Where the comment starting at text[at] ends: a "//" comment at the end of
// its line, a "/*" comment after its "*/". npos when no comment starts there
// or it never closes.
size_t CommentEnd(const std::string& text, size_t at) {
    if (text.compare(at, 2, "//") == 0) return std::min(text.find_first_of("\r\n", at + 2), text.size());
    if (text.compare(at, 2, "/*") != 0) return std::string::npos;
    const size_t close = text.find("*/", at + 2);
    return close == std::string::npos ? close : close + 2;
}

// The parser stops at the end of the object and lets anything after it by;
// only blanks and comments may follow it (not a NUL byte, which the parser
// takes for the end of the text).
bool EndsWithTheObject(const std::string& text, const Json::Value& root) {
    size_t at = static_cast<size_t>(root.getOffsetLimit());
    if (at > text.size()) return false;
    while ((at = text.find_first_not_of(" \t\r\n", at)) != std::string::npos) {
        at = CommentEnd(text, at);
        if (at == std::string::npos) return false;
    }
    return true;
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
        request.emplace(pair.substr(0, equals), std::move(value));  // a repeated key keeps its first value
    }
    return request;
}

JsonBody ParseJsonBody(const std::string& text) {
    JsonBody body;
    Json::Value root;
    Json::Reader reader;
    if (!reader.parse(text, root, true) || root.isNull()) return body;
    if (!root.isObject()) Refuse(UNKNOWN, "JSON body is not an object", WHERE);
    // A command is exactly what the object says outside its comments: no
    // second meaning hidden after it or in a repeated name.
    if (!EndsWithTheObject(text, root)) Refuse(ARGUMENT, "JSON body holds text after the object", WHERE);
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
