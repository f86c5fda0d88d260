#pragma once
// The writer thread's work: takes the received datagrams in batches, splits
// them into fields, stores each batch in one transaction and copies the raw
// lines into the messages file.

#include <cstddef>

#include "platform/logger/line_queue.h"
#include "platform/logger/log_database.h"
#include "platform/logger/messages_file.h"

namespace syslogd {

struct WriterCounts {
    unsigned long long stored = 0;      // rows written
    unsigned long long unparsable = 0;  // of them, lines not of the system's form
    unsigned long long empty = 0;       // empty datagrams, not stored
    unsigned long long lost = 0;        // lines the database refused
};

class LogWriter {
public:
    LogWriter(LogDatabase& database, MessagesFile& messages) : database_(database), messages_(messages) {}

    // Runs until the queue is closed and drained.
    void Run(LineQueue& queue);

    // Read once Run has returned.
    const WriterCounts& Counts() const { return counts_; }

private:
    void Store(const std::vector<StoredLine>& lines);

    LogDatabase& database_;
    MessagesFile& messages_;
    WriterCounts counts_;
};

}  // namespace syslogd
