#pragma once
// An HTTP request built from a table of parameters and a body, and an answer
// kept in memory, for driving the gateway without a web server.

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>
#include <string>

#include "webapi/http_exchange.h"

namespace webd_test {

class TableRequest : public vorn::HttpRequest {
public:
    TableRequest(std::map<std::string, std::string> params, std::string body = {})
        : params_(std::move(params)), body_(std::move(body)) {}

    std::optional<std::string> Param(const std::string& name) const override {
        const auto found = params_.find(name);
        if (found == params_.end()) return std::nullopt;
        return found->second;
    }
    size_t ReadBody(char* data, size_t size) override {
        const size_t count = std::min(size, body_.size() - read_);
        std::memcpy(data, body_.data() + read_, count);
        read_ += count;
        return count;
    }
    size_t BodyRead() const { return read_; }

private:
    std::map<std::string, std::string> params_;
    std::string body_;
    size_t read_ = 0;
};

// Keeps what is written; refuses everything past `limit` bytes as a client
// that went away.
class MemoryOutput : public vorn::HttpOutput {
public:
    explicit MemoryOutput(size_t limit = std::string::npos) : limit_(limit) {}
    bool Write(const void* data, size_t size) override {
        if (text.size() + size > limit_) return false;
        text.append(static_cast<const char*>(data), size);
        Count(size);
        return true;
    }
    void Flush() override { ++flushes; }
    std::string LastError() const override { return "-32"; }

    std::string text;
    int flushes = 0;

private:
    size_t limit_;
};

}  // namespace webd_test
