/*
 * Hands out one mutex per path from a map guarded by its own lock; entries are never erased, so
 * references stay valid.
 */
#include "common/path_mutex.h"

#include <map>
#include <memory>

std::mutex& PathMutex(const std::string& path) {
    static std::mutex registryMutex;
    static std::map<std::string, std::unique_ptr<std::mutex>> registry;
    std::lock_guard<std::mutex> lock(registryMutex);
    auto& entry = registry[path];
    if (!entry) entry = std::make_unique<std::mutex>();
    return *entry;
}
