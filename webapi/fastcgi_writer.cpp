/*
 * Registers the download on construction, counts each write against its entry, and unregisters and
 * restores scheduling on destruction. All of this happens on the calling worker thread, so the
 * priority change lasts exactly as long as the writer.
 */
#include "webapi/fastcgi_writer.h"

#include "common/errors.h"

namespace vorn {

const char kTooManyExportsAnswer[] =
    "Status: 429 Too Many Requests\r\nContent-type: application/json\r\n\r\n{\"message\":\"To many export files\"}\n";

FastCGIWriter::FastCGIWriter(HttpOutput& out, ExportRegistry& registry, std::string session, int64_t chunkId,
                             uint64_t total)
    : out_(out), registry_(registry), session_(std::move(session)) {
    if (!session_.empty()) {
        std::string refusal;
        const auto ticket = registry_.Register(session_, chunkId, total, refusal);
        if (!ticket) {
            // The refusal answer goes out first; the raised error then stops the export before any
            // of its bytes.
            out_.Write(kTooManyExportsAnswer);
            ThrowError(SOURCE_FAST_CGI, ErrorDetails(FAST_CGI_EXPORT, refusal), WHERE);
        }
        ticket_ = *ticket;
    }
    // The previous policy is saved because the same worker thread serves later requests after this
    // one.
    pthread_getschedparam(pthread_self(), &savedPolicy_, &savedParam_);
    const sched_param idle{};
    pthread_setschedparam(pthread_self(), SCHED_IDLE, &idle);
}

FastCGIWriter::~FastCGIWriter() {
    // Buffered bytes are flushed before the entry is removed and normal priority returns.
    out_.Flush();
    if (!session_.empty()) registry_.Finish(session_, ticket_);
    pthread_setschedparam(pthread_self(), savedPolicy_, &savedParam_);
}

void FastCGIWriter::Write(const void* data, size_t size) {
    std::string detail = " Size: " + std::to_string(size);
    if (!session_.empty()) {
        uint64_t total = 0;
        // Counted before the write, so the offset logged on failure is where these bytes start.
        const auto sent = registry_.AddSent(session_, ticket_, size, total);
        if (!sent) ThrowError(SOURCE_FAST_CGI, ErrorDetails(FAST_CGI_EXPORT, "Export is stopped"), WHERE);
        detail += " Offset: " + std::to_string(*sent) + " Total: " + std::to_string(total);
    }
    if (!out_.Write(data, size)) {
        ThrowError(SOURCE_FAST_CGI, ErrorDetails(FAST_CGI_EXPORT, "Export error. Code: " + out_.LastError() + detail),
                   WHERE);
    }
}

}  // namespace vorn
