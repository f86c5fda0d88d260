/*
 * Turns each FastCGI request into a command map, forwards it and turns the reply into the HTTP
 * answer. Serve dispatches on the method. GET takes the command from the query string; POST takes
 * it from a JSON body, or for uploads from the query string plus the web server's body file.
 * ForwardAndAnswer adds the client's address and the upload path, then CheckResponse picks the
 * kind of answer from flag bits of the reply's return code. Any error escaping the handlers
 * becomes an error answer unless the answer has already begun.
 */
#include "webapi/gateway.h"

#include <syslog.h>

#include <algorithm>
#include <cctype>
#include <limits>
#include <memory>
#include <optional>

#include "common/constants.h"
#include "common/dbus/dbus_wire.h"
#include "common/errors.h"
#include "common/logging.h"
#include "common/upload.h"
#include "webapi/export_download.h"
#include "webapi/json_replies.h"
#include "webapi/request_parser.h"

namespace vorn {

namespace {

const char kJsonType[] = "application/json";
const char kUploadType[] = "application/octet-stream";

// A missing parameter raises UNKNOWN carrying its name.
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
        // An empty CONTENT_LENGTH means an empty body; an absent one leaves the length open.
        if (text->empty()) {
            length = 0;
        } else if (text->size() > 19 || text->find_first_not_of("0123456789") != std::string::npos) {
            // Up to 19 digits always fit in uint64 (19 nines is below 2^64), so stoull cannot
            // overflow; signs and blanks are refused.
            RefuseBody("Bad CONTENT_LENGTH", WHERE);
        } else {
            length = std::stoull(*text);
        }
    }
    const uint64_t cap = Gateway::kMaxJsonBody;
    if (length && *length > cap) RefuseBody("Request body larger than " + std::to_string(cap) + " bytes", WHERE);

    // Without a length, one byte more than the cap is asked for, so an oversized body shows as got
    // > cap.
    const uint64_t wanted = length.value_or(cap + 1);
    std::string body(static_cast<size_t>(wanted), '\0');
    size_t got = 0;
    while (got < body.size()) {
        const size_t piece = request.ReadBody(body.data() + got, body.size() - got);
        // A body shorter than its declared length is kept as it is.
        if (piece == 0) break;
        got += piece;
    }
    // Reachable only without a declared length, since a declared length is checked against the cap
    // before reading.
    if (got > cap) RefuseBody("Request body larger than " + std::to_string(cap) + " bytes", WHERE);
    body.resize(got);
    return body;
}

// The media type of a Content-Type value: its parameters aside, in lower case.
std::string MediaType(const std::string& contentType) {
    // Example: "Application/JSON ; charset=utf-8" becomes "Application/JSON ", is trimmed to
    // "Application/JSON" and lowered to "application/json".
    std::string type = contentType.substr(0, contentType.find(';'));
    const auto blank = [](unsigned char c) { return c == ' ' || c == '\t'; };
    while (!type.empty() && blank(type.back())) type.pop_back();
    type.erase(type.begin(), std::find_if_not(type.begin(), type.end(), blank));
    std::transform(type.begin(), type.end(), type.begin(), [](unsigned char c) { return std::tolower(c); });
    return type;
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
            // A GET without QUERY_STRING is refused through the error path.
            HandleGet(request, out, RequiredParam(request, "QUERY_STRING"));
        } else if (method == "OPTIONS") {
            // A preflight gets an empty answer and nothing is forwarded.
            ResponseEmpty(out);
        } else {
            LogEvent(LOG_WARNING, SOURCE_FAST_CGI, UNKNOWN_HTTP_METOD);
            ResponseClientError(ClientError::kMethodNotAllowed, UNKNOWN_HTTP_METOD, method, out);
        }
    } catch (...) {
        const ThrowType error = ExceptionHandler(true);
        if (out.Started()) return;  // the answer ends where it is
        const Variant& details = std::get<1>(error);
        const Variant code = GetFieldOr(kReturnCode, details, Variant());
        // A missing or non-integer code falls back to UNKNOWN.
        const long long value = code.IsInteger() ? code.get<long long>() : static_cast<long long>(UNKNOWN);
        try {
            // Only the low 16 bits are the message id, as in CheckResponse.
            ResponseError(static_cast<int>(value & 0xFFFF), details, out);
        } catch (...) {
            // A failure while writing the error answer goes to ExceptionHandler and never reaches
            // the worker.
            ExceptionHandler(true);
        }
    }
}

void Gateway::HandleGet(HttpRequest& request, HttpOutput& out, const std::string& query) {
    ForwardAndAnswer(ParseQuery(query), request, out);
}

void Gateway::HandlePost(HttpRequest& request, HttpOutput& out) {
    const std::string contentType = RequiredParam(request, "CONTENT_TYPE");
    const std::string type = MediaType(contentType);
    if (type == kJsonType) {
        // The body is capped before it is parsed.
        JsonBody body = ParseJsonBody(ReadJsonBody(request));
        if (!body.unsupported.empty()) {
            // Only the names: the body may hold a password.
            const std::string names = "unsupported members: " + JoinNames(body.unsupported);
            LogEvent(LOG_WARNING, SOURCE_FAST_CGI, UNKNOWN_JSON_BODY, names);
            ResponseClientError(ClientError::kBadRequest, UNKNOWN_JSON_BODY, names, out);
            return;
        }
        ForwardAndAnswer(std::move(body.members), request, out);
    } else if (type == kUploadType) {
        // The body stays in the web server's file: helmd takes it over once
        // it has accepted the command's session and right.
        const std::string bodyFile = request.Param("REQUEST_BODY_FILE").value_or("");
        // The body file is checked before the command goes anywhere.
        CheckUploadBody(bodyFile, SOURCE_FAST_CGI);
        ForwardAndAnswer(ParseQuery(RequiredParam(request, "QUERY_STRING")), request, out, bodyFile);
    } else {
        LogEvent(LOG_WARNING, SOURCE_FAST_CGI, UNKNOWN_JSON_TYPE, contentType);
        ResponseClientError(ClientError::kUnsupportedMediaType, UNKNOWN_JSON_TYPE, contentType, out);
    }
}

void Gateway::ForwardAndAnswer(MapVariant command, HttpRequest& request, HttpOutput& out,
                               const std::optional<std::string>& upload) {
    // The address the web server saw, whatever the request claims; an upload
    // only as the web server stored it.
    command[kIp] = RequiredParam(request, "REMOTE_ADDR");
    command.erase(kUploadFile);
    if (upload) command[kUploadFile] = *upload;
    // The bus would carry such a text cut at its NUL byte, and helmd store less than was asked.
    if (const auto key = KeyWithNulText(command)) ThrowError(SOURCE_FAST_CGI, ErrorDetails(ARGUMENT, *key), WHERE);
    // The call blocks until the reply comes, holding this worker for that time.
    const Variant reply = forward_(command);
    CheckResponse(reply, command, out);
}

void Gateway::CheckResponse(const Variant& reply, const MapVariant& request, HttpOutput& out) {
    // The code must lie between 0 and the long long maximum; the flags sit above its low 16 bits.
    const long long code = GetInt64Field(kReturnCode, reply, 0, std::numeric_limits<long long>::max(), WHERE);
    const int id = static_cast<int>(code & 0xFFFF);
    // The checks run in order, so a download flag wins when several flags are set.
    if (code & kDownloadFlag) {
        ResponseExport(reply, DownloadTarget{out, registry_});
    } else if (code & kExportListFlag) {
        const auto session = request.find(kSession);
        const bool known = session != request.end() && session->second.IsString();
        // A missing or non-text session is passed as empty text.
        ResponseChunkInfo(id, known ? session->second.get<std::string>() : std::string(), registry_, out);
    } else if (code & kReplyFlag) {
        ResponseOk(id, reply, registry_, out);
    } else {
        ResponseError(id, reply, out);
    }
}

}  // namespace vorn
