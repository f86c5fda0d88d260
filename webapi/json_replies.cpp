/*
 * Builds each JSON answer as one header block plus body and hands it to a single Write. The
 * success and chunk answers render their whole document first, so a conversion that raises leaves
 * nothing written. Client errors put a Status line in front; the other answers carry none.
 */
#include "webapi/json_replies.h"

#include "common/common_function.h"
#include "common/constants.h"
#include "common/errors.h"
#include "webapi/json_convert.h"

namespace vorn {

namespace {

const std::string kSuccess = "success";
const std::string kMessage = "message";

std::string ErrorDocument(int code, const std::string& message) {
    Json::Value root(Json::objectValue);
    root[kSuccess] = false;
    root[kReturnCode] = code;
    root[kMessage] = message;
    return RenderJson(root);
}

// The Status line, and any header the status calls for.
std::string StatusLines(ClientError error) {
    // Every enumerator has a case, so the empty return after the switch is reached only by a value
    // outside the enumeration.
    switch (error) {
        case ClientError::kBadRequest:
            return "Status: 400 Bad Request\r\n";
        case ClientError::kMethodNotAllowed:
            return "Status: 405 Method Not Allowed\r\nAllow: GET, POST, OPTIONS\r\n";
        case ClientError::kUnsupportedMediaType:
            return "Status: 415 Unsupported Media Type\r\n";
    }
    return {};
}

std::string JsonHeader(const std::string& text) {
    // The length counts the bytes of the rendered text, as std::string::size gives them.
    return "Content-type: application/json\r\nContent-length: " + std::to_string(text.size()) + "\r\n";
}

}  // namespace

void WriteJsonAnswer(HttpOutput& out, const std::string& text) { out.Write(JsonHeader(text) + "\r\n" + text); }

void ResponseOk(int code, const Variant& reply, ExportRegistry& registry, HttpOutput& out) {
    if (code == OK_API_LOGOUT || code == OK_API_STOP_CHUNK_EXPORT) {
        // The registry is changed before the reply is converted, so the download is already gone
        // if rendering later raises.
        registry.Erase(GetStringField(kSession, reply, WHERE));
    }
    if (code == OK_API_LOGIN && HasField(kLastSession, reply)) {
        registry.Erase(GetStringField(kLastSession, reply, WHERE));
    }
    // An empty reply map converts to null; the member assignments below turn it into an object,
    // and they overwrite any members of the reply with the same names.
    Json::Value root = VariantToJson(reply);
    if (code == OK_API_GET_ALL_INFO) root[kWebdModule] = MakeModuleInfo(kWebdModule);
    root[kSuccess] = true;
    root[kReturnCode] = code;
    WriteJsonAnswer(out, RenderJson(root));
}

void ResponseError(int code, const Variant& details, HttpOutput& out) {
    if (code == NO_EXPORT_FILE) {
        ResponseNotFound(out);
        return;
    }
    std::string message;
    if (HasField(kReturnMessage, details)) {
        const Variant& text = details.get<MapVariant>().at(kReturnMessage);
        // A message that is not a text is rendered with VariantToText rather than dropped; without
        // the field the message is the empty string.
        message = text.IsString() ? text.get<std::string>() : VariantToText(text);
    }
    WriteJsonAnswer(out, ErrorDocument(code, message));
}

void ResponseClientError(ClientError error, int code, const std::string& message, HttpOutput& out) {
    const std::string text = ErrorDocument(code, message);
    out.Write(StatusLines(error) + JsonHeader(text) + "\r\n" + text);
}

void ResponseChunkInfo(int code, const std::string& session, const ExportRegistry& registry, HttpOutput& out) {
    // The session is a text however it looks; only the sizes and the id are numbers.
    Json::Value root = VariantVectorToJson(registry.List(session), kChunkInfoList, {kSession});
    root[kSuccess] = true;
    root[kReturnCode] = code;
    WriteJsonAnswer(out, RenderJson(root));
}

// The lone CRLF ends a header block that holds no field.
void ResponseEmpty(HttpOutput& out) { out.Write("\r\n"); }

void ResponseNotFound(HttpOutput& out) {
    out.Write("Content-type: application/octet-stream\r\nStatus: 404 Not Found\r\n\r\n");
}

}  // namespace vorn
