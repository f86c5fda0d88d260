#include "common/recorded_files.h"

#include <sys/stat.h>

#include <cctype>

#include "common/constants.h"

namespace {

// Consumes `count` digits at `at`.
bool Digits(const std::string& text, size_t& at, size_t count) {
    for (size_t end = at + count; at < end; ++at) {
        if (at >= text.size() || !std::isdigit(static_cast<unsigned char>(text[at]))) return false;
    }
    return true;
}

bool Literal(const std::string& text, size_t& at, char c) { return at < text.size() && text[at++] == c; }

}  // namespace

bool IsRecordedFileName(const std::string& name) {
    // %F_%H-%M-%S
    size_t at = 0;
    if (!(Digits(name, at, 4) && Literal(name, at, '-') && Digits(name, at, 2) && Literal(name, at, '-') &&
          Digits(name, at, 2) && Literal(name, at, '_') && Digits(name, at, 2) && Literal(name, at, '-') &&
          Digits(name, at, 2) && Literal(name, at, '-') && Digits(name, at, 2))) {
        return false;
    }
    // _<n>
    if (at < name.size() && name[at] == '_') {
        const size_t start = ++at;
        while (at < name.size() && std::isdigit(static_cast<unsigned char>(name[at]))) ++at;
        if (at == start) return false;
    }
    // .<extension>[.index]
    std::string rest = name.substr(at);
    const std::string index = ".index";
    if (rest.size() > index.size() && rest.compare(rest.size() - index.size(), index.size(), index) == 0) {
        rest.erase(rest.size() - index.size());
    }
    if (rest.size() < 2 || rest[0] != '.') return false;
    for (size_t i = 1; i < rest.size(); ++i) {
        const auto c = static_cast<unsigned char>(rest[i]);
        if (!std::isalnum(c) && c != '_' && c != '-') return false;
    }
    return true;
}

std::string RecordedFilePath(const std::string& mountPath, const std::string& name) {
    bool isSlot = false;
    for (const auto& slot : StorageSlotTable) isSlot = isSlot || slot.mountPath == mountPath;
    if (!isSlot || !IsRecordedFileName(name)) return {};
    const std::string path = mountPath + "/" + name;
    struct stat info {};
    if (lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return {};
    return path;
}
