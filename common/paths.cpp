/*
 * Reads VORN_ROOT once, strips trailing slashes, and prefixes absolute paths with it.
 */
#include "common/paths.h"

#include <cstdlib>

const std::string& VornRoot() {
    static const std::string root = [] {
        const char* value = std::getenv("VORN_ROOT");
        std::string text = value == nullptr ? "" : value;
        while (!text.empty() && text.back() == '/') text.pop_back();
        return text;
    }();
    return root;
}

std::string RootPath(const std::string& absolutePath) {
    if (absolutePath.empty() || absolutePath.front() != '/') return absolutePath;
    return VornRoot() + absolutePath;
}
