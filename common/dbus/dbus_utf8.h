#pragma once
// D-Bus strings must be valid UTF-8 (libdbus aborts the process otherwise),
// so every text from outside is checked and, where needed, repaired before it
// is appended to a message.

#include <string>
#include <string_view>

// Well-formed UTF-8 as RFC 3629 defines it: no overlong forms, no surrogates,
// nothing above U+10FFFF.
bool IsValidUtf8(std::string_view text) noexcept;

// The text with every ill-formed sequence (each maximal subpart, as Unicode
// recommends) replaced by U+FFFD; valid text comes back unchanged.
std::string RepairUtf8(std::string_view text);
