#pragma once
// Small stateless helpers every daemon carries: character checks for names,
// file helpers, storage slot lookups, element-name channel suffixes, address
// normalisers, digests and text trimming.

#include <cstddef>
#include <string>

// Characters of a UTF-8 text made of one- and two-byte characters.
unsigned Utf8Length(const std::string& text);
// True when every byte of the text occurs in `allowed` (bytewise).
bool CheckAllowedCharacters(const std::string& text, const std::string& allowed);
// True when the text is made of at most `maxCharacters` characters, each a
// whole UTF-8 character of `allowed`: a stray or foreign byte sequence never
// passes, and every character counts once whatever its byte length.
bool CheckAllowedText(const std::string& text, const std::string& allowed, std::size_t maxCharacters);
// Writes into an existing file (no create, no truncate); std::system_error on failure.
void WriteStringToFile(const std::string& text, const std::string& path);
bool FileExists(const std::string& path);

std::string GetStorageSlotPath(unsigned slot);
std::string GetStorageSlotType(unsigned slot);

// The channel id after "ch_id_" in an element name; std::invalid_argument
// ("stoi") when the name has no marker or no digits after it.
long long ParseChannelId(const std::string& elementName);
std::string MakeChannelElementName(const std::string& baseName, long long channelId);

// The software version "5.2.557", the same in every daemon.
std::string SoftwareVersion();
// "name, ver=5.2.557": the answer of "info" and the start-up log text.
std::string MakeModuleInfo(const std::string& moduleName);

// Whole-text normalisers; the empty text on any malformed input.
std::string NormalizeMac(const std::string& text);
std::string NormalizeIpv4(const std::string& text);

// Lower-case hexadecimal MD5 of the bytes of the text.
std::string Md5Hex(const std::string& text);
std::string PrefixToNetmask(unsigned prefix);
std::string Trim(const std::string& text);
std::string Basename(const std::string& path);
