#include "webapi/gateway.h"

#include <syslog.h>

#include <limits>
#include <memory>
#include <optional>

#include "common/constants.h"
#include "common/errors.h"
#include "common/logging.h"
#include "webapi/export_download.h"
#include "webapi/json_replies.h"
#include "webapi/request_parser.h"
#include "webapi/upload.h"

namespace vorn {

namespace {

const char kJsonType[] = "application/json";
const char kUploadType[] = "application/octet-stream";

std::string RequiredParam(const HttpRequest& request, const std::string& name) {
    const auto value = request.Param(name);
    if (!value) ThrowError(SOURCE_FAST_CGI, ErrorDetails(UNKNOWN, name), WHERE);
    return *value;
}

[[noreturn]] void RefuseBody(const std::string& message, const std::string& where) {
    ThrowError(SOURCE_FAST_CGI, ErrorDetails(UNKNOWN_JSON_BODY, message), where);
}

// The body of a JSON request: CONTENT_LENGTH bytes (to the end of the body
// when the web server passed no length), never more than the cap.
std::string ReadJsonBody(HttpRequest& request) {
    std::optional<uint64_t> length;
    if (const auto text = request.Param("CONTENT_LENGTH")) {
        if (text->empty()) {
            length = 0;
        } else if (text->size() > 19 || text->find_first_not_of("0123456789") != std::string::npos) {
            RefuseBody("Bad CONTENT_LENGTH", WHERE);
        } else {
            length = std::stoull(*text);
        }
    }
    const uint64_t cap = Gateway::kMaxJsonBody;
    if (length && *length > cap) RefuseBody("Request body larger than " + std::to_string(cap) + " bytes", WHERE);

    const uint64_t wanted = length.value_or(cap + 1);
    std::string body(static_cast<size_t>(wanted), '\0');
    size_t got = 0;
    while (got < body.size()) {
        const size_t piece = request.ReadBody(body.data() + got, body.size() - got);
        if (piece == 0) break;
        got += piece;
    }
    if (got > cap) RefuseBody("Request body larger than " + std::to_string(cap) + " bytes", WHERE);
    body.resize(got);
    return body;
}

std::string JoinNames(const std::vector<std::string>& names) {
    std::string text;
    for (const auto& name : names) text += (text.empty() ? "" : " ") + name;
    return text;
}

}  // namespace

void Gateway::Serve(HttpRequest& request, HttpOutput& out) {
    try {
        const std::string method = RequiredParam(request, "REQUEST_METHOD");
        if (method == "POST") {
            HandlePost(request, out);
        } else if (method == "GET") {
            HandleGet(request, out, RequiredParam(request, "QUERY_STRING"));
        } else if (method == "OPTIONS") {
            ResponseEmpty(out);
        } else {
            LogEvent(LOG_WARNING, SOURCE_FAST_CGI, UNKNOWN_HTTP_METOD);
        }
    } catch (...) {
        const ThrowType error = ExceptionHandler(true);
        if (out.Started()) return;  // the answer ends where it is
        const Variant& details = std::get<1>(error);
        const Variant code = GetFieldOr(kReturnCode, details, Variant());
        const long long value = code.IsInteger() ? code.get<long long>() : static_cast<long long>(UNKNOWN);
        try {
            ResponseError(static_cast<int>(value & 0xFFFF), details, out);
        } catch (...) {
            ExceptionHandler(true);
        }
    }
}

void Gateway::HandleGet(HttpRequest& request, HttpOutput& out, const std::string& query) {
    ForwardAndAnswer(ParseQuery(query), request, out);
}

void Gateway::HandlePost(HttpRequest& request, HttpOutput& out) {
    const std::string type = RequiredParam(request, "CONTENT_TYPE");
    if (type == kJsonType) {
        JsonBody body = ParseJsonBody(ReadJsonBody(request));
        if (!body.unsupported.empty()) {
            // Only the names: the body may hold a password.
            LogEvent(LOG_WARNING, SOURCE_FAST_CGI, UNKNOWN_JSON_BODY,
                     "unsupported members: " + JoinNames(body.unsupported));
            return;
        }
        ForwardAndAnswer(std::move(body.members), request, out);
    } else if (type == kUploadType) {
        TakeOverUpload(request.Param("REQUEST_BODY_FILE").value_or(""));
        HandleGet(request, out, RequiredParam(request, "QUERY_STRING"));
    } else {
        LogEvent(LOG_WARNING, SOURCE_FAST_CGI, UNKNOWN_JSON_TYPE, type);
    }
}

void Gateway::ForwardAndAnswer(MapVariant command, HttpRequest& request, HttpOutput& out) {
    // The address the web server saw, whatever the request claims.
    command[kIp] = RequiredParam(request, "REMOTE_ADDR");
    const Variant reply = forward_(command);
    CheckResponse(reply, command, out);
}

void Gateway::CheckResponse(const Variant& reply, const MapVariant& request, HttpOutput& out) {
    const long long code = GetInt64Field(kReturnCode, reply, 0, std::numeric_limits<long long>::max(), WHERE);
    const int id = static_cast<int>(code & 0xFFFF);
    if (code & kDownloadFlag) {
        ResponseExport(reply, DownloadTarget{out, registry_});
    } else if (code & kExportListFlag) {
        const auto session = request.find(kSession);
        const bool known = session != request.end() && session->second.IsString();
        ResponseChunkInfo(id, known ? session->second.get<std::string>() : std::string(), registry_, out);
    } else if (code & kReplyFlag) {
        ResponseOk(id, reply, registry_, out);
    } else {
        ResponseError(id, reply, out);
    }
}

}  // namespace vorn
