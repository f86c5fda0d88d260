#pragma once
// The running recording downloads, by the session that asked for each: at
// most two at a time and one per session. A download whose entry is erased
// from outside ("stop_chunk_export", "logout", a new "login") stops at its
// next piece.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vorn {

class ExportRegistry {
public:
    static constexpr size_t kMaxDownloads = 2;

    // Adds the download and returns its ticket; nothing (and no change) when
    // the registry is full or the session has one running. `refusal` then
    // describes the registry's content without the sessions, for the log.
    std::optional<uint64_t> Register(const std::string& session, int64_t chunkId, uint64_t total,
                                     std::string& refusal);
    // Counts `size` more bytes sent and returns the sent size before them;
    // nothing when the download's entry is gone. `total` receives its size.
    std::optional<uint64_t> AddSent(const std::string& session, uint64_t ticket, uint64_t size, uint64_t& total);
    // The end of a download: removes its entry unless it is gone already
    // (a later download of the same session keeps its own).
    void Finish(const std::string& session, uint64_t ticket);
    // Removes the session's entry, if any: its download stops.
    void Erase(const std::string& session);

    // The entry of one session as texts {"session", "chunk_id",
    // "chunk_total_size", "chunk_send_size"}: a caller sees only its own
    // download, never another session's.
    std::vector<std::map<std::string, std::string>> List(const std::string& session) const;
    size_t Size() const;

private:
    struct Entry {
        uint64_t ticket;
        int64_t chunkId;
        uint64_t total;
        uint64_t sent;
    };

    mutable std::mutex mutex_;
    std::map<std::string, Entry> entries_;
    uint64_t lastTicket_ = 0;
};

}  // namespace vorn
