#pragma once
// The one value type that crosses every boundary of the system: D-Bus bodies,
// JSON requests and replies, database rows and error details.

#include <exception>
#include <map>
#include <string>
#include <type_traits>
#include <vector>

#include <mapbox/variant.hpp>

class MapVariant;
class VectorVariant;

using VariantBase = mapbox::util::variant<std::string, long long, double,
                                          mapbox::util::recursive_wrapper<MapVariant>,
                                          mapbox::util::recursive_wrapper<VectorVariant>>;

// A tagged union of text, 64-bit integer, double, map and list, plus a real
// empty state (default construction; valid() is false only for it).
class Variant : public VariantBase {
public:
    Variant() noexcept : VariantBase(mapbox::util::no_init{}) {}
    Variant(const std::string& text) : VariantBase(text) {}
    Variant(std::string&& text) : VariantBase(std::move(text)) {}
    Variant(const char* text) : VariantBase(std::string(text)) {}
    // Every integral type, bool included, becomes the 64-bit integer, whatever
    // the width of long on the build's platform.
    template <typename T, std::enable_if_t<std::is_integral_v<T> || std::is_enum_v<T>, int> = 0>
    Variant(T number) : VariantBase(static_cast<long long>(number)) {}
    template <typename T, std::enable_if_t<std::is_floating_point_v<T>, int> = 0>
    Variant(T number) : VariantBase(static_cast<double>(number)) {}
    Variant(const MapVariant& map);
    Variant(MapVariant&& map);
    Variant(const VectorVariant& list);
    Variant(VectorVariant&& list);

    Variant(const Variant&) = default;
    Variant(Variant&&) noexcept = default;
    Variant& operator=(const Variant&) = default;
    Variant& operator=(Variant&& other) noexcept {
        if (this != &other) VariantBase::operator=(static_cast<VariantBase&&>(other));
        return *this;
    }
    template <typename T, std::enable_if_t<!std::is_same_v<std::decay_t<T>, Variant>, int> = 0>
    Variant& operator=(T&& value) {
        return *this = Variant(std::forward<T>(value));
    }

    bool IsEmpty() const { return !valid(); }
    bool IsString() const { return is<std::string>(); }
    bool IsInteger() const { return is<long long>(); }
    bool IsDouble() const { return is<double>(); }
    bool IsMap() const { return is<MapVariant>(); }
    bool IsVector() const { return is<VectorVariant>(); }

    // Empty values compare equal to each other and unequal to anything else
    // (the library's own comparison asserts on empty values).
    friend bool operator==(const Variant& left, const Variant& right);
    friend bool operator!=(const Variant& left, const Variant& right) { return !(left == right); }
};

// Ordered map from key to value: the shape of a request, a reply and a row.
class MapVariant : public std::map<std::string, Variant> {
public:
    using std::map<std::string, Variant>::map;
};

// A sequence of values, for example a result set of row maps.
class VectorVariant : public std::vector<Variant> {
public:
    using std::vector<Variant>::vector;
};

inline Variant::Variant(const MapVariant& map) : VariantBase(map) {}
inline Variant::Variant(MapVariant&& map) : VariantBase(std::move(map)) {}
inline Variant::Variant(const VectorVariant& list) : VariantBase(list) {}
inline Variant::Variant(VectorVariant&& list) : VariantBase(std::move(list)) {}

// Raised by the field getters; the message is the key, a blank and the
// caller's position text.
class FindException : public std::exception {
public:
    explicit FindException(std::string message) : message_(std::move(message)) {}
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
};

// The caller's position text: its signature, " at ", its source file and line.
#define WHERE (std::string(__PRETTY_FUNCTION__) + " at " + __FILE__ + ":" + std::to_string(__LINE__))

// Log form of a value; the keys holding secrets are never printed.
std::string VariantToText(const Variant& value);

// Parses key=value items separated by `separator` into a map (first key wins).
Variant TextToVariant(const std::string& text, char separator);

// Parses the text form of a GStreamer structure into a map; the structure
// name goes under "act".
Variant GstTextToVariant(const std::string& text);

std::string GetStringField(const std::string& key, const Variant& value, const std::string& where);
long long GetInt64Field(const std::string& key, const Variant& value, long long lower, long long upper,
                        const std::string& where);
double GetDoubleField(const std::string& key, const Variant& value, double lower, double upper,
                      const std::string& where);
bool HasField(const std::string& key, const Variant& value);
Variant GetFieldOr(const std::string& key, const Variant& value, const Variant& fallback);
