#pragma once
// The sink every export segment writes into on its way to the client. A
// writer with a session registers the download (or refuses it with the 429
// answer), counts the bytes sent and stops when its entry is erased; every
// writer runs its thread at idle priority while it exists, so downloads take
// only processor time that recording leaves.

#include <pthread.h>
#include <sched.h>

#include <cstdint>
#include <string>

#include "common/export/writer.h"
#include "webapi/export_registry.h"
#include "webapi/http_exchange.h"

namespace vorn {

// The answer to a download the registry refuses.
extern const char kTooManyExportsAnswer[];

class FastCGIWriter : public Export::Writer {
public:
    // An empty session: not registered, never refused, never listed.
    // Refused: writes the 429 answer and raises FAST_CGI_EXPORT.
    FastCGIWriter(HttpOutput& out, ExportRegistry& registry, std::string session, int64_t chunkId, uint64_t total);
    // Flushes, unregisters and gives the thread its scheduling back.
    ~FastCGIWriter() override;
    FastCGIWriter(const FastCGIWriter&) = delete;
    FastCGIWriter& operator=(const FastCGIWriter&) = delete;

    // Raises FAST_CGI_EXPORT "Export is stopped" once the entry is gone, and
    // "Export error. Code: ..." when the connection refuses the bytes.
    void Write(const void* data, size_t size) override;

private:
    HttpOutput& out_;
    ExportRegistry& registry_;
    std::string session_;
    uint64_t ticket_ = 0;
    int savedPolicy_ = SCHED_OTHER;
    sched_param savedParam_{};
};

}  // namespace vorn
