/*
 * Checks a name against the recorder's form by reading it from the front: each Take helper
 * consumes one piece from a string_view it shares with its caller. IsRecordedFileName chains them
 * and passes only when nothing but ".index" is left. PrintableFileName escapes a name for log
 * lines.
 */
#include "common/recorded_file_name.h"

#include <cstdio>

namespace vorn {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsLowerOrDigit(char c) { return IsDigit(c) || (c >= 'a' && c <= 'z'); }
bool IsExtensionCharacter(char c) { return IsLowerOrDigit(c) || c == '-'; }

// Reads the fixed pattern at the front of `rest`: 'd' a digit, any other
// character itself.
bool TakePattern(std::string_view& rest, std::string_view pattern) {
    if (rest.size() < pattern.size()) return false;
    for (size_t i = 0; i < pattern.size(); ++i) {
        const bool ok = pattern[i] == 'd' ? IsDigit(rest[i]) : rest[i] == pattern[i];
        if (!ok) return false;
    }
    rest.remove_prefix(pattern.size());
    return true;
}

// One or more characters accepted by `accept`.
template <typename Accept>
bool TakeRun(std::string_view& rest, Accept accept) {
    size_t count = 0;
    while (count < rest.size() && accept(rest[count])) ++count;
    rest.remove_prefix(count);
    return count > 0;
}

// "_" and digits, when present.
bool TakeNumberSuffix(std::string_view& rest) {
    // A name with no "_" has no suffix and passes untouched; a "_" must be followed by at least
    // one digit, so "..._" or "..._a" fails.
    if (rest.empty() || rest.front() != '_') return true;
    rest.remove_prefix(1);
    return TakeRun(rest, IsDigit);
}

}  // namespace

bool IsRecordedFileName(std::string_view name) {
    std::string_view rest = name;
    if (!TakePattern(rest, "dddd-dd-dd_dd-dd-dd")) return false;
    if (!TakeNumberSuffix(rest)) return false;
    // The extension may not start with a hyphen: ".-law" fails here.
    if (!TakePattern(rest, ".") || rest.empty() || !IsLowerOrDigit(rest.front())) return false;
    if (!TakeRun(rest, IsExtensionCharacter) || !TakeNumberSuffix(rest)) return false;
    // For "2024-05-01_12-30-00_2.h264_0.index" the steps take the stamp, "_2", ".", "h264" and
    // "_0", leaving ".index".
    return rest.empty() || rest == ".index";
}

std::string PrintableFileName(std::string_view name) {
    constexpr size_t kMaxShown = 64;
    std::string text;
    for (size_t i = 0; i < name.size() && i < kMaxShown; ++i) {
        const auto byte = static_cast<unsigned char>(name[i]);
        // A backslash is escaped too, so a name holding the text "\x0A" cannot pass for an escaped
        // byte.
        if (byte >= 0x20 && byte < 0x7F && byte != '\\') {
            text += static_cast<char>(byte);
        } else {
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
            text += escaped;
        }
    }
    if (name.size() > kMaxShown) text += "...";
    return text;
}

}  // namespace vorn
