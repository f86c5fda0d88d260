#pragma once
// The tests' PipelineListener: records what the bus watch hands on, the
// element messages by channel and the errors, as the daemon receives them.

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/variant.h"
#include "media/watch_bus.h"

namespace vorn::test {

class PipelineMessages : public PipelineListener {
public:
    void OnPipelineError() override {
        // The thread first: the count publishes it to whoever waits on it.
        errorThread = std::this_thread::get_id();
        ++errors;
    }
    void OnElementMessage(long long channelId, const std::string& text) override {
        std::lock_guard<std::mutex> lock(mutex_);
        messages_.emplace_back(channelId, text);
    }
    // Every message so far, with its channel, in the order they came.
    std::vector<std::pair<long long, std::string>> Messages() {
        std::lock_guard<std::mutex> lock(mutex_);
        return messages_;
    }
    // The messages whose "act" is `act`, read into variants.
    std::vector<Variant> Named(const std::string& act) {
        std::vector<Variant> found;
        for (const auto& [id, text] : Messages()) {
            const Variant message = GstTextToVariant(text);
            if (GetStringField("act", message, WHERE) == act) found.push_back(message);
        }
        return found;
    }

    std::atomic<int> errors{0};
    std::thread::id errorThread;  // of the last error

private:
    std::mutex mutex_;
    std::vector<std::pair<long long, std::string>> messages_;
};

}  // namespace vorn::test
