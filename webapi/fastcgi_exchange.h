/*
 * Adapts one library request to the gateway's HttpRequest and HttpOutput: parameters come from its
 * environment, the body from its input stream, and writes go to its output stream.
 */
#pragma once
// The HTTP request and answer of one accepted FastCGI request.

#include <fcgiapp.h>

#include "webapi/http_exchange.h"

namespace vorn {

class FastCgiRequest : public HttpRequest {
public:
    explicit FastCgiRequest(FCGX_Request& request) : request_(request) {}
    std::optional<std::string> Param(const std::string& name) const override;
    size_t ReadBody(char* data, size_t size) override;

private:
    // A reference: the object must not outlive the accepted request it wraps.
    FCGX_Request& request_;
};

class FastCgiOutput : public HttpOutput {
public:
    explicit FastCgiOutput(FCGX_Stream* out) : out_(out) {}
    bool Write(const void* data, size_t size) override;
    void Flush() override;
    std::string LastError() const override;

private:
    FCGX_Stream* out_;
};

}  // namespace vorn
