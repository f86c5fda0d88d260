/*
 * Stateless helpers shared by the daemons. UTF-8 checks classify characters by their lead byte,
 * slot lookups scan StorageSlotTable linearly, the MAC and IPv4 normalisers share ReadOctets and
 * reprint what it parsed, and the digest uses OpenSSL EVP.
 */
#include "common/common_function.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <sstream>
#include <string_view>
#include <system_error>
#include <vector>

#include <openssl/evp.h>

#include "common/constants.h"
#include "common/unique_fd.h"

unsigned Utf8Length(const std::string& text) {
    unsigned count = 0;
    for (const unsigned char byte : text) {
        // Counts only ASCII bytes and 110xxxxx lead bytes. Example: "aé" (61 C3 A9) gives 2, but a
        // three- or four-byte character counts as 0.
        if (byte < 0x80 || (byte & 0xE0) == 0xC0) ++count;
    }
    return count;
}

bool CheckAllowedCharacters(const std::string& text, const std::string& allowed) {
    return text.find_first_not_of(allowed) == std::string::npos;
}

namespace {

// Byte length of the UTF-8 character that `lead` starts; 0 for a byte that
// starts none.
std::size_t Utf8SequenceLength(unsigned char lead) {
    // Continuation bytes 0x80..0xBF, 0xC0 and 0xC1 (which only start overlong forms) and bytes
    // above 0xF4 give 0.
    if (lead < 0x80) return 1;
    if (lead >= 0xC2 && lead <= 0xDF) return 2;
    if (lead >= 0xE0 && lead <= 0xEF) return 3;
    if (lead >= 0xF0 && lead <= 0xF4) return 4;
    return 0;
}

// The text cut into characters by their lead bytes; false when a lead byte
// is missing or a character is cut off.
bool SplitUtf8(std::string_view text, std::vector<std::string_view>& characters) {
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t length = Utf8SequenceLength(static_cast<unsigned char>(text[at]));
        // Only lead bytes and lengths are checked here, not the continuation bytes inside a
        // character.
        if (length == 0 || at + length > text.size()) return false;
        characters.push_back(text.substr(at, length));
        at += length;
    }
    return true;
}

}  // namespace

bool CheckAllowedText(const std::string& text, const std::string& allowed, std::size_t maxCharacters) {
    std::vector<std::string_view> allowedCharacters;
    std::vector<std::string_view> characters;
    if (!SplitUtf8(allowed, allowedCharacters) || !SplitUtf8(text, characters)) return false;
    // The limit is in characters, not bytes. Example: "Жук" is 6 bytes but 3 characters, so it
    // passes with maxCharacters 3.
    if (characters.size() > maxCharacters) return false;
    // Every character of `allowed` is well formed, so a match is as well.
    return std::all_of(characters.begin(), characters.end(), [&](std::string_view character) {
        return std::find(allowedCharacters.begin(), allowedCharacters.end(), character) != allowedCharacters.end();
    });
}

void WriteStringToFile(const std::string& text, const std::string& path) {
    // Without O_CREAT a missing file fails, and without O_TRUNC a shorter text leaves the old
    // bytes after it. A short single write is reported as EIO.
    UniqueFd fd(open(path.c_str(), O_WRONLY | O_CLOEXEC));
    if (!fd.IsOpen()) throw std::system_error(errno, std::system_category(), path);
    const ssize_t written = write(fd.Get(), text.data(), text.size());
    if (written < 0 || static_cast<size_t>(written) != text.size()) {
        throw std::system_error(written < 0 ? errno : EIO, std::system_category(), path);
    }
    // The error from closing is reported as well, because a failed write can first show up at
    // close.
    if (const int error = fd.Close(); error != 0) throw std::system_error(error, std::system_category(), path);
}

bool FileExists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

namespace {

const StorageSlotInfo* FindSlot(unsigned slot) {
    for (const auto& info : StorageSlotTable) {
        if (static_cast<unsigned>(info.id) == slot) return &info;
    }
    return nullptr;
}

// Reads `count` numbers in the stream's base, each within 0..255 and
// separated by `separator`; the text must end right after the last one.
bool ReadOctets(const std::string& text, int count, char separator, std::ios_base& (*base)(std::ios_base&),
                int* octets) {
    std::istringstream stream(text);
    // The base set once applies to every number read from the stream.
    stream >> base;
    for (int i = 0; i < count; ++i) {
        if (i > 0) {
            char found = 0;
            // Extracting a char skips whitespace first, so "1 . 2 . 3 . 4" is accepted, but
            // trailing blanks fail the end-of-text check.
            if (!(stream >> found) || found != separator) return false;
        }
        // A leading '-' or '+' is not a number of an address.
        stream >> std::ws;
        const int next = stream.peek();
        // Without this check the stream would accept "-0" or "+5" as numbers.
        if (next == '-' || next == '+') return false;
        long value = -1;
        if (!(stream >> value) || value < 0 || value > 255) return false;
        octets[i] = static_cast<int>(value);
    }
    return stream.peek() == std::char_traits<char>::eof();
}

}  // namespace

std::string GetStorageSlotPath(unsigned slot) {
    const StorageSlotInfo* info = FindSlot(slot);
    return info == nullptr ? std::string() : info->mountPath;
}

std::string GetStorageSlotType(unsigned slot) {
    const StorageSlotInfo* info = FindSlot(slot);
    return info == nullptr ? std::string() : info->type;
}

long long ParseChannelId(const std::string& elementName) {
    const auto marker = elementName.find(kChId);
    // Throws the same type and message as stoi, so callers catch one exception type. stoi stops at
    // the first non-digit: with the "ch_id_" marker, "x_ch_id_12abc" gives 12.
    if (marker == std::string::npos) throw std::invalid_argument("stoi");
    return std::stoi(elementName.substr(marker + kChId.size()));
}

std::string MakeChannelElementName(const std::string& baseName, long long channelId) {
    return baseName + "_" + kChId + std::to_string(channelId);
}

std::string SoftwareVersion() {
    constexpr int kMajor = 5, kMinor = 2, kBuild = 557;
    return std::to_string(kMajor) + "." + std::to_string(kMinor) + "." + std::to_string(kBuild);
}

std::string MakeModuleInfo(const std::string& moduleName) { return moduleName + ", ver=" + SoftwareVersion(); }

std::string NormalizeMac(const std::string& text) {
    int octets[6];
    // Example: "0:1a:2B:3:4:5" gives "00:1A:2B:03:04:05"; the buffer holds the 17 characters and
    // the terminating NUL.
    if (!ReadOctets(text, 6, ':', std::hex, octets)) return {};
    char buffer[18];
    std::snprintf(buffer, sizeof(buffer), "%02X:%02X:%02X:%02X:%02X:%02X", octets[0], octets[1], octets[2],
                  octets[3], octets[4], octets[5]);
    return buffer;
}

std::string NormalizeIpv4(const std::string& text) {
    int octets[4];
    if (!ReadOctets(text, 4, '.', std::dec, octets)) return {};
    return std::to_string(octets[0]) + "." + std::to_string(octets[1]) + "." + std::to_string(octets[2]) + "." +
           std::to_string(octets[3]);
}

std::string Md5Hex(const std::string& text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(text.data(), text.size(), digest, &length, EVP_md5(), nullptr);
    static const char kHex[] = "0123456789abcdef";
    std::string hex;
    // An MD5 digest is 16 bytes, giving 32 hex characters.
    hex.reserve(length * 2);
    for (unsigned int i = 0; i < length; ++i) {
        hex += kHex[digest[i] >> 4];
        hex += kHex[digest[i] & 0x0F];
    }
    return hex;
}

std::string PrefixToNetmask(unsigned prefix) {
    if (prefix > 32) return {};
    unsigned remaining = prefix;
    std::string mask;
    for (int i = 0; i < 4; ++i) {
        unsigned octet;
        if (remaining >= 9) {
            octet = 255;
            remaining -= 8;
        } else {
            octet = (0xFFu << (8 - remaining)) & 0xFFu;
            remaining = 0;
        }
        if (i > 0) mask += '.';
        mask += std::to_string(octet);
    }
    return NormalizeIpv4(mask);
}

std::string Trim(const std::string& text) {
    // Bytes from 0x80 up are never blank, so the bytes of UTF-8 characters are never trimmed.
    auto isBlank = [](unsigned char c) { return c < 0x80 && std::isspace(c); };
    std::size_t begin = 0;
    while (begin < text.size() && isBlank(text[begin])) ++begin;
    std::size_t end = text.size();
    while (end > begin && isBlank(text[end - 1])) --end;
    return text.substr(begin, end - begin);
}

std::string Basename(const std::string& path) {
    const auto slash = path.rfind('/');
    // A path ending in '/' gives the empty text.
    return slash == std::string::npos ? path : path.substr(slash + 1);
}
