/*
 * Splits a received datagram in two stages. ParseSyslogFrame peels off an optional "<PRI>", a time
 * stamp (looked for only after a valid priority) and a "tag:" or "tag[pid]:" prefix. Each helper
 * consumes its part of the string_view in place and leaves the text whole when its part does not
 * match. ParseLogFields then cuts the remaining message at its first three "|"; a message that
 * fails this goes through UnparsableFields instead. LogTableFor picks the table from the frame's
 * severity, and nothing here throws or keeps state.
 */
#include "platform/logger/log_line.h"

#include <syslog.h>

#include <cctype>
#include <charconv>

#include "common/constants.h"
#include "common/errors.h"

namespace syslogd {

namespace {

constexpr int kDefaultSeverity = LOG_NOTICE;
// A name longer than 64 bytes is not taken as a tag, so the text stays whole; 64 bytes still pass.
constexpr std::size_t kMaxTagLength = 64;

// The cast to unsigned char keeps bytes from 0x80 up out of std::isdigit's undefined negative
// range.
bool IsDigit(char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }

// "<PRI>" with PRI = facility * 8 + severity, at most 191; consumed when valid.
std::optional<int> TakePriority(std::string_view& text) {
    // At least "<", one digit and ">" are needed.
    if (text.size() < 3 || text.front() != '<') return std::nullopt;
    const auto close = text.find('>');
    // The ">" must sit at index 2 to 4, that is one to three digits: "<11>" has it at 3, while
    // "<>" at 1 and "<1234>" at 5 are refused.
    if (close == std::string_view::npos || close < 2 || close > 4) return std::nullopt;
    int priority = 0;
    const auto digits = text.substr(1, close - 1);
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), priority);
    // The digits must fill the brackets exactly and stay within 191, so "<999>" fails here and
    // remains part of the message.
    if (error != std::errc() || end != digits.data() + digits.size() || priority > 191) return std::nullopt;
    text.remove_prefix(close + 1);
    // The mask keeps the low three bits, so the result always lies in 0..7: "<11>" gives 11 & 7 =
    // 3 and "<191>" gives 7.
    return priority & LOG_PRIMASK;
}

// "Mmm dd hh:mm:ss " (the day padded with a blank); consumed when present.
void SkipTimeStamp(std::string_view& text) {
    // Index 4, the day's first digit, may also be a blank, as in "Dec  2"; "a" needs a letter and
    // "d" a digit, and every other position must match exactly. Nothing is consumed unless all 16
    // characters fit.
    constexpr std::string_view kShape = "aaa dd dd:dd:dd ";
    if (text.size() < kShape.size()) return;
    for (std::size_t i = 0; i < kShape.size(); ++i) {
        const char got = text[i];
        bool fits = got == kShape[i];
        if (kShape[i] == 'a') fits = std::isalpha(static_cast<unsigned char>(got)) != 0;
        if (kShape[i] == 'd') fits = IsDigit(got) || (i == 4 && got == ' ');
        if (!fits) return;
    }
    text.remove_prefix(kShape.size());
}

// "tag: " or "tag[pid]: "; consumed when present, else the text stays whole.
std::string TakeTag(std::string_view& text) {
    // The first of ":", "[", blank or "|" ends the name; a blank or "|" coming first means there
    // is no tag, so "@User|1|OK_API_LOGIN|a: b" keeps its ":" in the message.
    const auto end = text.find_first_of(":[ |");
    if (end == std::string_view::npos || end == 0 || end > kMaxTagLength) return {};
    std::size_t colon = end;
    if (text[end] == '[') {
        const auto close = text.find(']', end);
        // A bracket needs "]" followed directly by ":", with only digits between the brackets;
        // "tag[12x]: m" is left whole.
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return {};
        for (std::size_t i = end + 1; i < close; ++i) {
            if (!IsDigit(text[i])) return {};
        }
        colon = close + 1;
    } else if (text[end] != ':') {
        return {};
    }
    std::string tag(text.substr(0, end));
    text.remove_prefix(colon + 1);
    // One blank after the colon belongs to the frame; any further blank stays in the message.
    if (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    return tag;
}

}  // namespace

SyslogFrame ParseSyslogFrame(std::string_view datagram) {
    // Some senders end the datagram with a NUL; it is no part of the text.
    while (!datagram.empty() && datagram.back() == '\0') datagram.remove_suffix(1);
    SyslogFrame frame;
    const auto priority = TakePriority(datagram);
    frame.severity = priority.value_or(kDefaultSeverity);
    // Without a valid priority a leading date-like text is not touched and stays in the message.
    if (priority) SkipTimeStamp(datagram);
    frame.tag = TakeTag(datagram);
    frame.message = std::string(datagram);
    return frame;
}

std::optional<LogFields> ParseLogFields(std::string_view message) {
    // Three "|" are required; the third field, the code's name, is neither checked nor stored, and
    // the details may hold further "|" characters.
    const auto first = message.find('|');
    if (first == std::string_view::npos) return std::nullopt;
    const auto second = message.find('|', first + 1);
    if (second == std::string_view::npos) return std::nullopt;
    const auto third = message.find('|', second + 1);
    if (third == std::string_view::npos) return std::nullopt;

    LogFields fields;
    const auto code = message.substr(first + 1, second - first - 1);
    const auto [end, error] = std::from_chars(code.data(), code.data() + code.size(), fields.code);
    // The code must be a whole integer that fits a long long: an empty field, "12z", " 1" and
    // twenty nines all fail, while "-1" passes.
    if (code.empty() || error != std::errc() || end != code.data() + code.size()) return std::nullopt;
    fields.source = std::string(message.substr(0, first));
    fields.details = std::string(message.substr(third + 1));
    return fields;
}

// The pid is already gone because TakeTag keeps the name only, so "<11>ntpd[3]: time reset"
// becomes "ntpd: time reset".
LogFields UnparsableFields(const SyslogFrame& frame) {
    return LogFields{SourceName(SOURCE_UNKNOWN), UNKNOWN,
                     frame.tag.empty() ? frame.message : frame.tag + ": " + frame.message};
}

const std::string& LogTableFor(int severity) {
    // Severities 0 to 4 share the error table; since ParseSyslogFrame masks to 0..7, the final
    // branch receives 7.
    if (severity <= LOG_WARNING) return kErrorLog;
    if (severity == LOG_NOTICE) return kSystemLog;
    if (severity == LOG_INFO) return kUserLog;
    return kDebugLog;
}

}  // namespace syslogd
