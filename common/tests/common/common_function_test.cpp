/*
 * Pins the behaviour of the shared helpers from common/common_function.h using table-driven cases:
 * UTF-8 length and character-set checks, MAC and IPv4 normalisation, prefix-to-netmask conversion,
 * MD5 hex digests, channel element names, trimming and path helpers, and in-place file writes.
 * Each test stands alone. Only the file-writing test touches the file system, and it works under a
 * per-process temporary directory that it removes at the end. Bad input is expected to yield an
 * empty string rather than an exception, except in ParseChannelId and WriteStringToFile, which
 * throw.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "common/common_function.h"
#include "common/constants.h"

namespace {

TEST(Utf8Length, CountsOneAndTwoByteCharacters) {
    EXPECT_EQ(Utf8Length("привет"), 6u);
    // A three-byte character is expected to add nothing to the count.
    EXPECT_EQ(Utf8Length("\xE2\x82\xAC"), 0u);  // euro sign
    EXPECT_EQ(Utf8Length("abc"), 3u);
    EXPECT_EQ(Utf8Length(""), 0u);
}

TEST(CheckAllowedCharacters, Bytewise) {
    EXPECT_TRUE(CheckAllowedCharacters("", ""));
    EXPECT_TRUE(CheckAllowedCharacters("Admin1", kLatinLetters + kDigits));
    EXPECT_FALSE(CheckAllowedCharacters("a b", kLatinLetters));
    // The check goes byte by byte, so a two-byte Cyrillic word passes as long as each of its bytes
    // occurs somewhere in kCyrillicLetters.
    EXPECT_TRUE(CheckAllowedCharacters("Ёжик", kCyrillicLetters));
    EXPECT_FALSE(CheckAllowedCharacters("x'", kLatinLetters));
}

// Characters, not bytes: a byte of a letter of the set, a foreign letter made
// of the set's bytes and a flood of continuation bytes all fail.
TEST(CheckAllowedText, WholeCharactersAndTheirCount) {
    // The limit passed below is 60 characters: sixty single-byte 'x' pass and a sixty-first fails.
    const std::string set = kCyrillicLetters + kLatinLetters + kDigits + "_ ";
    const std::string sixty(60, 'x');
    const struct {
        std::string text;
        bool passes;
    } cases[] = {
        {"", true},
        {"Ёжик_1 a", true},
        {sixty, true},
        {sixty + "x", false},
        {"\xD0", false},                 // a cut-off letter
        {"\xD0\x80", false},             // U+0400 is not in the set, though both bytes are
        {std::string(500, '\xB0'), false}, // continuation bytes without a lead
        {"a-b", false},
        {"\xE2\x82\xAC", false},         // euro sign
    };
    for (const auto& c : cases) EXPECT_EQ(CheckAllowedText(c.text, set, 60), c.passes) << c.text;
    std::string cyrillic;
    // Each "ж" is two bytes, so this string is 120 bytes but 60 characters; it passes while 61
    // fails, which shows the limit counts characters, not bytes.
    for (int i = 0; i < 60; ++i) cyrillic += "ж";
    EXPECT_TRUE(CheckAllowedText(cyrillic, set, 60));
    EXPECT_FALSE(CheckAllowedText(cyrillic + "ж", set, 60));
}

TEST(NormalizeMac, Forms) {
    // A group may be one or two hex digits in either case, with spaces before a group and around
    // colons allowed; the output is six zero-padded upper-case pairs. Trailing text, another
    // separator, a value above FF, a sign, or five or seven groups give "".
    const std::pair<const char*, const char*> cases[] = {
        {"0:1a:2B:3c:4D:5e", "00:1A:2B:3C:4D:5E"},
        {"00:1A:2B:3C:4D:5E", "00:1A:2B:3C:4D:5E"},
        {" 0 : 1 : 2 : 3 : 4 : ff", "00:01:02:03:04:FF"},
        {"0:1:2:3:4", ""},
        {"0:1:2:3:4:5:", ""},
        {"0:1:2:3:4:5 ", ""},
        {"0-1-2-3-4-5", ""},
        {"0:1:2:3:4:100", ""},
        {"0:1:2:3:4:-1", ""},
        {"0:1:2:3:4:5:6", ""},
        {"", ""},
        {"zz:1:2:3:4:5", ""},
    };
    for (const auto& [input, output] : cases) EXPECT_EQ(NormalizeMac(input), output) << input;
}

TEST(NormalizeIpv4, Forms) {
    // Leading zeros are dropped, so "010" reads as decimal 10. A leading space is accepted, but
    // trailing whitespace, a sign, an octet above 255 or any count of octets other than four give
    // "".
    const std::pair<const char*, const char*> cases[] = {
        {"192.168.2.59", "192.168.2.59"},
        {"010.001.002.003", "10.1.2.3"},
        {" 1.2.3.4", "1.2.3.4"},
        {"192.168.2.256", ""},
        {"1.2.3", ""},
        {"1.2.3.4.5", ""},
        {"1.2.3.4\n", ""},
        {"1.2.3.4 ", ""},
        {"", ""},
        {"1.2.3.-4", ""},
        {"+1.2.3.4", ""},
        {"eth0;reboot", ""},
    };
    for (const auto& [input, output] : cases) EXPECT_EQ(NormalizeIpv4(input), output) << input;
}

TEST(PrefixToNetmask, Table) {
    // A prefix of 20 sets 8+8+4 leading bits, so the third octet is binary 11110000, which is 240;
    // a prefix above 32 gives "".
    const std::pair<unsigned, const char*> cases[] = {
        {0, "0.0.0.0"}, {8, "255.0.0.0"}, {9, "255.128.0.0"}, {20, "255.255.240.0"},
        {24, "255.255.255.0"}, {32, "255.255.255.255"}, {33, ""},
    };
    for (const auto& [prefix, mask] : cases) EXPECT_EQ(PrefixToNetmask(prefix), mask) << prefix;
}

TEST(Md5Hex, KnownDigests) {
    EXPECT_EQ(Md5Hex(""), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(Md5Hex("bexor"), "339fe717b3437f1595e9056d9021ab2b");
}

TEST(ChannelNames, RoundTripAndBadNames) {
    // Names take the form <element>_ch_id_<n>, and ParseChannelId reads n back from that suffix.
    EXPECT_EQ(MakeChannelElementName("queue", 0), "queue_ch_id_0");
    EXPECT_EQ(MakeChannelElementName("segmentation", 3), "segmentation_ch_id_3");
    EXPECT_EQ(ParseChannelId("acousto_ch_id_12"), 12);
    EXPECT_EQ(ParseChannelId(MakeChannelElementName("vtq", 2)), 2);
    EXPECT_THROW(ParseChannelId("motion_ch_id_abc"), std::invalid_argument);
    EXPECT_THROW(ParseChannelId("motion"), std::invalid_argument);
    // 99999999999 is beyond the range of int, which is reported as std::out_of_range rather than
    // std::invalid_argument.
    EXPECT_THROW(ParseChannelId("x_ch_id_99999999999"), std::out_of_range);
}

TEST(SmallHelpers, Table) {
    EXPECT_EQ(Trim("\t abc \r\n"), "abc");
    EXPECT_EQ(Trim(" \t "), "");
    // Only ASCII whitespace is stripped; 0xA0 bytes stay.
    EXPECT_EQ(Trim("\xA0x\xA0"), "\xA0x\xA0");
    EXPECT_EQ(Basename("/media/sd1/storage.db"), "storage.db");
    EXPECT_EQ(Basename("storage.db"), "storage.db");
    // A path ending in '/' has an empty base name.
    EXPECT_EQ(Basename("/media/sd1/"), "");
    EXPECT_EQ(MakeModuleInfo("helmd"), "helmd, ver=5.2.557");
    EXPECT_EQ(GetStorageSlotType(0), "SD");
    EXPECT_EQ(GetStorageSlotType(2), "SATA");
    // A slot index past the known slots gives "" for both type and path rather than throwing.
    EXPECT_EQ(GetStorageSlotType(3), "");
    EXPECT_EQ(GetStorageSlotPath(3), "");
}

TEST(WriteStringToFile, WritesExistingFilesOnly) {
    // The process id in the directory name keeps concurrent test runs apart.
    const auto dir = std::filesystem::temp_directory_path() / ("wstf-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const auto missing = dir / "missing";
    try {
        WriteStringToFile("x", missing);
        FAIL();
    } catch (const std::system_error& error) {
        // A missing file is reported as std::system_error carrying ENOENT, and the file is not
        // created.
        EXPECT_EQ(error.code().value(), ENOENT);
    }
    EXPECT_FALSE(FileExists(missing));

    const auto existing = dir / "attr";
    std::ofstream(existing) << "0123456789";
    // Writes "ab" over the first two bytes and leaves the remaining eight as they were.
    WriteStringToFile("ab", existing);
    std::ifstream in(existing);
    std::string content((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(content, "ab23456789");  // neither created nor truncated
    std::filesystem::remove_all(dir);
}

}  // namespace
