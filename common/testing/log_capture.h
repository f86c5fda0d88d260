#pragma once
// Test helper: captures the log lines written while it lives.

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/logging.h"

class LogCapture {
public:
    LogCapture() {
        SetLogSink([this](int priority, const std::string& line) {
            std::lock_guard<std::mutex> lock(*mutex_);
            lines_.emplace_back(priority, line);
        });
    }
    ~LogCapture() { SetLogSink(nullptr); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::pair<int, std::string>> Lines() const {
        std::lock_guard<std::mutex> lock(*mutex_);
        return lines_;
    }
    std::vector<std::string> Texts() const {
        std::vector<std::string> texts;
        for (const auto& entry : Lines()) texts.push_back(entry.second);
        return texts;
    }
    bool Contains(const std::string& fragment) const {
        for (const auto& entry : Lines()) {
            if (entry.second.find(fragment) != std::string::npos) return true;
        }
        return false;
    }

private:
    // On the heap: it is taken under the log sink's lock, and ThreadSanitizer
    // never sees a mutex on the stack end, so it would take a later mutex at
    // the same stack address (one held while logging) for this one and
    // report a lock-order cycle between the two. A freed block ends it.
    const std::unique_ptr<std::mutex> mutex_ = std::make_unique<std::mutex>();
    std::vector<std::pair<int, std::string>> lines_;
};
