/*
 * Drains the line queue on the writer thread. Each batch of up to 256 datagrams is parsed into
 * StoredLine rows and copied raw into the messages file. The batch is then handed to the database
 * as one transaction, with up to three tries before it counts as lost. counts_ is changed only by
 * Run and Store, and main reads it once the thread is joined.
 */
#include "platform/logger/log_writer.h"

#include <chrono>
#include <cstdio>
#include <thread>

namespace syslogd {

namespace {

// One transaction per batch keeps a burst of lines to one sync of the file.
constexpr std::size_t kBatchLines = 256;
// Each attempt already waits up to the busy time-out for the readers.
constexpr int kStoreAttempts = 3;

}  // namespace

void LogWriter::Run(LineQueue& queue) {
    while (true) {
        const auto batch = queue.PopBatch(kBatchLines);
        // An empty batch ends the thread; WriterThread in main closes the queue and then joins.
        if (batch.empty()) return;
        std::vector<StoredLine> lines;
        lines.reserve(batch.size());
        for (const auto& received : batch) {
            const SyslogFrame frame = ParseSyslogFrame(received.datagram);
            // A datagram with neither tag nor message, such as "" or "<13>", is counted and
            // written nowhere.
            if (frame.message.empty() && frame.tag.empty()) {
                ++counts_.empty;
                continue;
            }
            auto fields = ParseLogFields(frame.message);
            if (!fields) {
                ++counts_.unparsable;
                fields = UnparsableFields(frame);
            }
            lines.push_back({received.received, frame.severity, std::move(*fields)});
            // The copy goes to the messages file before the batch is stored, so the file also
            // holds lines the database later refuses.
            messages_.Append(received.datagram);
        }
        if (!lines.empty()) Store(lines);
    }
}

void LogWriter::Store(const std::vector<StoredLine>& lines) {
    std::string error;
    for (int attempt = 1; attempt <= kStoreAttempts; ++attempt) {
        error = database_.Store(lines);
        if (error.empty()) {
            counts_.stored += lines.size();
            return;
        }
        std::fprintf(stderr, "vorn-syslogd: storing %zu lines failed (attempt %d): %s\n", lines.size(), attempt,
                     error.c_str());
        // No sleep follows the last try. A failed Store leaves nothing behind, so a retry does not
        // store lines twice.
        if (attempt < kStoreAttempts) std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    counts_.lost += lines.size();
}

}  // namespace syslogd
