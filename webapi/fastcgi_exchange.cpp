/*
 * Thin calls into the FastCGI library, which takes int lengths, so every size is clamped to
 * INT_MAX.
 */
#include "webapi/fastcgi_exchange.h"

#include <algorithm>
#include <climits>

namespace vorn {

std::optional<std::string> FastCgiRequest::Param(const std::string& name) const {
    const char* value = FCGX_GetParam(name.c_str(), request_.envp);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

size_t FastCgiRequest::ReadBody(char* data, size_t size) {
    // A read may deliver fewer bytes than asked; errors and the end of the body both give 0.
    const int wanted = static_cast<int>(std::min<size_t>(size, INT_MAX));
    const int got = FCGX_GetStr(data, wanted, request_.in);
    return got > 0 ? static_cast<size_t>(got) : 0;
}

bool FastCgiOutput::Write(const void* data, size_t size) {
    const char* bytes = static_cast<const char*>(data);
    while (size > 0) {
        // Writes go out in pieces of at most INT_MAX; each piece is passed to Count only after the
        // library accepted it.
        const int piece = static_cast<int>(std::min<size_t>(size, INT_MAX));
        if (FCGX_PutStr(bytes, piece, out_) < 0) return false;
        Count(static_cast<size_t>(piece));
        bytes += piece;
        size -= static_cast<size_t>(piece);
    }
    return true;
}

void FastCgiOutput::Flush() { FCGX_FFlush(out_); }

std::string FastCgiOutput::LastError() const { return std::to_string(FCGX_GetError(out_)); }

}  // namespace vorn
