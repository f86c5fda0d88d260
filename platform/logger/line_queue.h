#pragma once
// Hands received datagrams from the socket reader to the database writer.
// The reader must never wait for the database: a unix datagram socket queues
// only a few datagrams, and senders that find it full lose their line.

#include <condition_variable>
#include <cstddef>
#include <ctime>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace syslogd {

struct ReceivedLine {
    std::time_t received = 0;
    std::string datagram;
};

class LineQueue {
public:
    explicit LineQueue(std::size_t limit) : limit_(limit) {}

    // False when the queue already holds `limit` lines: the line is dropped.
    bool Push(ReceivedLine line);

    // No more lines will come; PopBatch returns what is left, then nothing.
    void Close();

    // Waits for at least one line and takes at most `maxLines`; empty only
    // once the queue is closed and drained.
    std::vector<ReceivedLine> PopBatch(std::size_t maxLines);

private:
    const std::size_t limit_;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<ReceivedLine> lines_;
    bool closed_ = false;
};

}  // namespace syslogd
