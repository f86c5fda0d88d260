#include "common/dbus/dbus_utf8.h"

namespace {

// Examines the sequence starting at text[0]. Returns true when it is one
// well-formed character; `length` is then its length, otherwise the length of
// the maximal subpart to replace (at least one byte).
bool ScanSequence(std::string_view text, size_t& length) noexcept {
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(0);
    length = 1;
    if (lead < 0x80) return true;

    size_t expected = 0;
    unsigned char low = 0x80, high = 0xBF;  // bounds of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        expected = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        expected = 3;
        if (lead == 0xE0) low = 0xA0;   // overlong
        if (lead == 0xED) high = 0x9F;  // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        expected = 4;
        if (lead == 0xF0) low = 0x90;   // overlong
        if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
    } else {
        return false;
    }

    for (size_t i = 1; i < expected; ++i) {
        if (i >= text.size()) return false;
        const unsigned char next = byte(i);
        const bool inRange = i == 1 ? (next >= low && next <= high) : (next >= 0x80 && next <= 0xBF);
        if (!inRange) return false;
        length = i + 1;
    }
    return true;
}

}  // namespace

bool IsValidUtf8(std::string_view text) noexcept {
    size_t i = 0;
    while (i < text.size()) {
        // Runs of ASCII are the common case.
        if (static_cast<unsigned char>(text[i]) < 0x80) {
            ++i;
            continue;
        }
        size_t length = 0;
        if (!ScanSequence(text.substr(i), length)) return false;
        i += length;
    }
    return true;
}

std::string RepairUtf8(std::string_view text) {
    static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    std::string repaired;
    repaired.reserve(text.size() + 2);
    size_t i = 0;
    while (i < text.size()) {
        size_t length = 0;
        if (ScanSequence(text.substr(i), length)) {
            repaired.append(text.substr(i, length));
        } else {
            repaired.append(kReplacement);
        }
        i += length;
    }
    return repaired;
}
