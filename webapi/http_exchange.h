#pragma once
// One HTTP request as the web server hands it over FastCGI, and the answer
// being written back. The gateway's logic sees only these two interfaces, so
// that it can be exercised without a web server.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace vorn {

class HttpRequest {
public:
    virtual ~HttpRequest() = default;
    // A FastCGI parameter (REQUEST_METHOD, QUERY_STRING, ...); nothing when
    // the web server did not pass it.
    virtual std::optional<std::string> Param(const std::string& name) const = 0;
    // Reads up to `size` bytes of the request body; fewer at its end.
    virtual size_t ReadBody(char* data, size_t size) = 0;
};

class HttpOutput {
public:
    virtual ~HttpOutput() = default;
    // Passes bytes on; false when the connection refuses them (the client or
    // web server has gone), with the reason in LastError().
    virtual bool Write(const void* data, size_t size) = 0;
    virtual void Flush() = 0;
    virtual std::string LastError() const = 0;

    bool Write(const std::string& text) { return Write(text.data(), text.size()); }
    // True once any byte of the answer went out: from then on an error can
    // only cut the answer short, never start another one.
    bool Started() const { return written_ > 0; }
    uint64_t BytesWritten() const { return written_; }

protected:
    void Count(size_t size) { written_ += size; }

private:
    uint64_t written_ = 0;
};

}  // namespace vorn
