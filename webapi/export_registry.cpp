/*
 * Keeps one entry per session under a single mutex, so each call sees and changes the map as a
 * whole. Register hands out tickets from an ever-growing counter. AddSent and Finish act only when
 * the stored ticket matches. A download whose entry was erased and replaced by a later one of the
 * same session therefore neither counts into nor removes the newer entry. Erase ignores tickets,
 * so the next AddSent of that download fails.
 */
#include "webapi/export_registry.h"

#include "common/constants.h"

namespace vorn {

std::optional<uint64_t> ExportRegistry::Register(const std::string& session, int64_t chunkId, uint64_t total,
                                                 std::string& refusal) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Both cases refuse: with two downloads running, a third session is turned away even though it
    // has none of its own.
    if (entries_.size() >= kMaxDownloads || entries_.count(session) != 0) {
        // Sessions never expire, so they stay out of the log.
        refusal = "export_info.size: " + std::to_string(entries_.size());
        for (const auto& [key, entry] : entries_) {
            refusal += " chunk_id : " + std::to_string(entry.chunkId) + " total_size : " +
                       std::to_string(entry.total) + " send_size : " + std::to_string(entry.sent);
        }
        return std::nullopt;
    }
    // The first ticket is 1, and each later one is one higher.
    entries_.emplace(session, Entry{++lastTicket_, chunkId, total, 0});
    return lastTicket_;
}

std::optional<uint64_t> ExportRegistry::AddSent(const std::string& session, uint64_t ticket, uint64_t size,
                                                uint64_t& total) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = entries_.find(session);
    // Nullopt is how a writer learns its download was stopped or replaced.
    if (found == entries_.end() || found->second.ticket != ticket) return std::nullopt;
    const uint64_t before = found->second.sent;
    found->second.sent += size;
    total = found->second.total;
    // Example: sent 100, size 50 stores 150 and returns 100, the offset of these bytes.
    return before;
}

void ExportRegistry::Finish(const std::string& session, uint64_t ticket) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = entries_.find(session);
    if (found != entries_.end() && found->second.ticket == ticket) entries_.erase(found);
}

void ExportRegistry::Erase(const std::string& session) {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.erase(session);
}

std::vector<std::map<std::string, std::string>> ExportRegistry::List(const std::string& session) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::map<std::string, std::string>> rows;
    const auto found = entries_.find(session);
    if (found != entries_.end()) {
        // At most one row, since a session holds at most one entry.
        rows.push_back({{kSession, found->first},
                        {kChunkId, std::to_string(found->second.chunkId)},
                        {kChunkTotalSize, std::to_string(found->second.total)},
                        {kChunkSendSize, std::to_string(found->second.sent)}});
    }
    return rows;
}

size_t ExportRegistry::Size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_.size();
}

}  // namespace vorn
