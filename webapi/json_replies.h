#pragma once
// The JSON answers of the gateway: a command's success, an error, and the
// caller's running download. Each is built whole before its first byte is
// written, so a failure while building leaves room for the error answer.

#include <string>

#include "common/database/variant.h"
#include "webapi/export_registry.h"
#include "webapi/http_exchange.h"

namespace vorn {

// The header block and body of one JSON answer (no Status line: 200).
void WriteJsonAnswer(HttpOutput& out, const std::string& text);

// helmd's reply with "success" true and "return_code" the bare command id.
// "logout" and "stop_chunk_export" stop the reply's session's download,
// "login" the download of the account's previous session; "get_all_info"
// gains this gateway's version under "webd".
void ResponseOk(int code, const Variant& reply, ExportRegistry& registry, HttpOutput& out);

// {"success": false, "return_code": code, "message": return_message or ""};
// NO_EXPORT_FILE answers 404 without a body instead.
void ResponseError(int code, const Variant& details, HttpOutput& out);

// {"chunk_info_list": [the caller's own download], "return_code", "success"}.
void ResponseChunkInfo(int code, const std::string& session, const ExportRegistry& registry, HttpOutput& out);

// The client's errors a request webd will not serve is answered with.
enum class ClientError { kBadRequest, kMethodNotAllowed, kUnsupportedMediaType };

// The error reply under the HTTP status naming the client's error (405 also
// names the methods served).
void ResponseClientError(ClientError error, int code, const std::string& message, HttpOutput& out);

// The whole answer to OPTIONS: an empty header block.
void ResponseEmpty(HttpOutput& out);

// The 404 answer: no body.
void ResponseNotFound(HttpOutput& out);

}  // namespace vorn
