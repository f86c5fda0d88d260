#include <gtest/gtest.h>

#include <dbus/dbus.h>

#include "common/dbus/dbus_utf8.h"

namespace {

const std::string kFffd = "\xEF\xBF\xBD";

TEST(Utf8, RepairReplacesEachIllFormedSubpart) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"plain ascii", "plain ascii"},
        {"\xD0\x9F\xD1\x80\xD0\xB8", "\xD0\x9F\xD1\x80\xD0\xB8"},  // Cyrillic
        {"\xF0\x9F\x8E\xA5", "\xF0\x9F\x8E\xA5"},                  // four bytes
        {"\xEF\xBF\xBE", "\xEF\xBF\xBE"},                          // a noncharacter is valid
        {"a\xFF" "b", "a" + kFffd + "b"},
        {"\xD0\xD0", kFffd + kFffd},                                // lead without continuation
        {"\xC0\xAF", kFffd + kFffd},                                // overlong lead, stray continuation
        {"\xE0\x80\x80", kFffd + kFffd + kFffd},                    // overlong three-byte form
        {"\xED\xA0\x80", kFffd + kFffd + kFffd},                    // surrogate
        {"\xF4\x90\x80\x80", kFffd + kFffd + kFffd + kFffd},        // above U+10FFFF
        {"\xE2\x82", kFffd},                                        // truncated: one maximal subpart
        {"\xF0\x9F\x8E", kFffd},
        {"x\xE2\x82y", "x" + kFffd + "y"},
    };
    for (const auto& [input, expected] : cases) {
        const std::string repaired = RepairUtf8(input);
        EXPECT_EQ(repaired, expected);
        EXPECT_EQ(IsValidUtf8(input), input == expected);
        // libdbus is the judge of what it accepts.
        EXPECT_TRUE(dbus_validate_utf8(repaired.c_str(), nullptr));
        EXPECT_EQ(IsValidUtf8(input), static_cast<bool>(dbus_validate_utf8(input.c_str(), nullptr)));
    }
}

}  // namespace
