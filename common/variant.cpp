/*
 * Converts Variant values to and from text and reads typed fields out of map variants.
 * VariantToText walks maps and lists recursively and leaves out secret keys. TextToVariant and
 * GstTextToVariant split text into key=value items and give each value a type. The Get*Field
 * getters look a key up in a map variant, take the stored type or its decimal text, check the
 * range, and throw FindException with the key and the position text otherwise.
 */
#include "common/variant.h"

#include <charconv>
#include <cmath>
#include <optional>
#include <sstream>

bool operator==(const Variant& left, const Variant& right) {
    if (!left.valid() || !right.valid()) return left.valid() == right.valid();
    return static_cast<const VariantBase&>(left) == static_cast<const VariantBase&>(right);
}

namespace {

// Keys whose values never reach a log line.
bool IsSecretKey(const std::string& key) {
    static const std::string kPasswordSuffix = "_password";
    // Matches these two names exactly and any key ending in _password, the bare _password
    // included: admin_password is hidden, while password alone is too short to match.
    if (key == "session" || key == "user_login") return true;
    return key.size() >= kPasswordSuffix.size() &&
           key.compare(key.size() - kPasswordSuffix.size(), kPasswordSuffix.size(), kPasswordSuffix) == 0;
}

// A map entry becomes key=value and a blank. A list becomes [ , then each element followed by a
// blank, then  ]. So {a=1, b=[x y]} gives "a=1 b=[ x y  ] ". An empty value adds nothing, and a
// double keeps six decimals, so 1.5 gives 1.500000.
void AppendText(const Variant& value, std::string& out) {
    if (value.is<MapVariant>()) {
        for (const auto& [key, entry] : value.get<MapVariant>()) {
            if (IsSecretKey(key)) continue;
            out += key;
            out += '=';
            AppendText(entry, out);
            out += ' ';
        }
    } else if (value.is<VectorVariant>()) {
        out += "[ ";
        for (const auto& element : value.get<VectorVariant>()) {
            AppendText(element, out);
            out += ' ';
        }
        out += " ]";
    } else if (value.is<std::string>()) {
        out += value.get<std::string>();
    } else if (value.is<double>()) {
        out += std::to_string(value.get<double>());
    } else if (value.is<long long>()) {
        out += std::to_string(value.get<long long>());
    }
}

// True when the whole text reads as a T by stream extraction (leading blanks
// allowed, nothing may follow).
template <typename T>
bool ReadsCompletelyAs(const std::string& text) {
    std::istringstream stream(text);
    T number{};
    stream >> number;
    return !stream.fail() && stream.eof();
}

Variant TypedValue(const std::string& text) {
    // The integer test comes first, so 42 stays an integer while 4.5 and 1e3 become doubles. A
    // number too large for long long fails extraction and falls through to the double branch, and
    // anything else stays text.
    if (ReadsCompletelyAs<long long>(text)) return Variant(std::stoll(text, nullptr, 10));
    if (ReadsCompletelyAs<double>(text)) return Variant(std::stod(text));
    return Variant(text);
}

// Splits "key=value" at the first "="; the value ends at the first line feed.
bool SplitItem(const std::string& item, std::string& key, std::string& value) {
    // Only the first = splits, so a=b=c gives key a and value b=c. An item without = is dropped,
    // and so is one whose value is empty, as in a= or a=\nx.
    const auto equals = item.find('=');
    if (equals == std::string::npos) return false;
    key = item.substr(0, equals);
    value = item.substr(equals + 1);
    const auto feed = value.find('\n');
    if (feed != std::string::npos) value.erase(feed);
    return !value.empty();
}

// Empty pieces are kept, and the result always has at least one piece: a,,b gives a, an empty
// piece and b, and the empty text gives one empty piece.
std::vector<std::string> Split(const std::string& text, char separator) {
    std::vector<std::string> pieces;
    std::string::size_type start = 0;
    while (true) {
        const auto end = text.find(separator, start);
        pieces.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return pieces;
}

const Variant* FindEntry(const std::string& key, const Variant& value) {
    if (!value.is<MapVariant>()) return nullptr;
    const auto& map = value.get<MapVariant>();
    const auto found = map.find(key);
    return found == map.end() ? nullptr : &found->second;
}

[[noreturn]] void Missing(const std::string& key, const std::string& where) {
    throw FindException(key + " " + where);
}

}  // namespace

std::string VariantToText(const Variant& value) {
    std::string out;
    AppendText(value, out);
    return out;
}

Variant TextToVariant(const std::string& text, char separator) {
    MapVariant map;
    for (const auto& item : Split(text, separator)) {
        std::string key, value;
        if (!SplitItem(item, key, value)) continue;
        map.emplace(key, TypedValue(value));
    }
    return Variant(std::move(map));
}

Variant GstTextToVariant(const std::string& text) {
    static const std::string kInt64Mark = "(gint64)";
    static const std::string kDoubleMark = "(gdouble)";
    static const std::string kStringMark = "(string)";
    // GStreamer itself names a double field "(double)"; both forms are read.
    static const std::string kPlainDoubleMark = "(double)";

    // The last character is dropped before splitting, so rec, size=(gint64)42, name=(string)cam;
    // yields act rec, size 42 and name cam. Split always returns a piece, so front() has one.
    const std::string body = text.empty() ? text : text.substr(0, text.size() - 1);
    const auto pieces = Split(body, ',');
    MapVariant map;
    map.emplace("act", pieces.front());
    for (std::size_t i = 1; i < pieces.size(); ++i) {
        std::string key, value;
        if (!SplitItem(pieces[i], key, value)) continue;
        key = key.substr(1);  // the blank after the comma; throws out_of_range on an empty key
        Variant typed;
        if (auto intAt = value.find(kInt64Mark); intAt != std::string::npos) {
            typed = std::stoll(value.substr(intAt + kInt64Mark.size()), nullptr, 10);
        } else if (auto doubleAt = value.find(kDoubleMark); doubleAt != std::string::npos) {
            typed = std::stod(value.substr(doubleAt + kDoubleMark.size()));
        } else if (auto plainAt = value.find(kPlainDoubleMark); plainAt != std::string::npos) {
            typed = std::stod(value.substr(plainAt + kPlainDoubleMark.size()));
        } else if (auto textAt = value.find(kStringMark); textAt != std::string::npos) {
            typed = value.substr(textAt + kStringMark.size());
        } else {
            continue;  // the recorder's messages carry no other field types
        }
        map.emplace(key, std::move(typed));
    }
    return Variant(std::move(map));
}

std::string GetStringField(const std::string& key, const Variant& value, const std::string& where) {
    const Variant* entry = FindEntry(key, value);
    if (entry == nullptr || !entry->is<std::string>()) Missing(key, where);
    return entry->get<std::string>();
}

namespace {

// A number as decimal text, the form a query string carries: an optional
// minus, digits and, when `fraction`, a point and more digits. Nothing
// else: no blanks, no plus, no exponent.
bool IsDecimalText(const std::string& text, bool fraction) {
    // A minus counts only when something follows it. So - alone, +5, .5, 5. and 1e3 all fail,
    // while 007 and -0.25 pass.
    size_t at = text.size() > 1 && text[0] == '-' ? 1 : 0;
    const auto digits = [&] {
        const size_t start = at;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
        return at > start;
    };
    if (!digits()) return false;
    if (fraction && at < text.size() && text[at] == '.') {
        ++at;
        if (!digits()) return false;
    }
    return at == text.size();
}

template <typename Number>
std::optional<Number> ParseDecimal(const std::string& text) {
    if (!IsDecimalText(text, std::is_floating_point_v<Number>)) return std::nullopt;
    Number number{};
    // from_chars reports result_out_of_range for a well-formed number that does not fit, for
    // example 9223372036854775808 as long long, and the field then counts as missing.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return number;
}

}  // namespace

// A number may also come as its decimal text, as every value of a query
// string does; the same range applies.
long long GetInt64Field(const std::string& key, const Variant& value, long long lower, long long upper,
                        const std::string& where) {
    const Variant* entry = FindEntry(key, value);
    std::optional<long long> number;
    // A stored double is not taken, even a whole one. Text must pass ParseDecimal, so the text 12
    // reads as 12, while 12.0 or a leading blank makes the key count as missing.
    if (entry != nullptr && entry->is<long long>()) {
        number = entry->get<long long>();
    } else if (entry != nullptr && entry->is<std::string>()) {
        number = ParseDecimal<long long>(entry->get<std::string>());
    }
    if (!number || *number < lower || *number > upper) Missing(key, where);
    return *number;
}

double GetDoubleField(const std::string& key, const Variant& value, double lower, double upper,
                      const std::string& where) {
    const Variant* entry = FindEntry(key, value);
    if (entry == nullptr) Missing(key, where);
    double number;
    // An integer is widened to double and decimal text is parsed, so 3, 3.0 and the text 3.5 are
    // all checked against the range.
    if (entry->is<double>()) {
        number = entry->get<double>();
    } else if (entry->is<long long>()) {
        number = static_cast<double>(entry->get<long long>());
    } else if (const auto text = entry->is<std::string>() ? ParseDecimal<double>(entry->get<std::string>()) : std::nullopt) {
        number = *text;
    } else {
        Missing(key, where);
    }
    if (!(number >= lower && number <= upper)) Missing(key, where);  // NaN never passes
    return number;
}

// True for an entry of any type, an empty Variant included; a value that is not a map has no
// fields.
bool HasField(const std::string& key, const Variant& value) { return FindEntry(key, value) != nullptr; }

Variant GetFieldOr(const std::string& key, const Variant& value, const Variant& fallback) {
    const Variant* entry = FindEntry(key, value);
    // Returns a copy of the entry, or of fallback when the key is absent or value is not a map.
    return entry != nullptr ? *entry : fallback;
}
