/*
 * Converts between Variant and the D-Bus wire form. Writing opens a VARIANT at the append
 * iterator, and for a list or map an inner array whose items recurse through AppendVariant, with
 * every text passing through AppendValidString. Reading goes through ReadValue, which never moves
 * the iterator it is given and unwraps VARIANTs; ReadArray turns an array of structs into a map
 * and any other array into a list.
 */
#include "common/dbus/dbus_wire.h"

#include <algorithm>
#include <string>
#include <string_view>

#include "common/dbus/bus_message.h"
#include "common/dbus/dbus_utf8.h"

namespace {

// Wraps one basic value in a VARIANT whose signature names its type, such as "x" with
// DBUS_TYPE_INT64; the two must agree.
void AppendBasicVariant(DBusMessageIter* iter, const char* signature, int type, const void* value) {
    DBusMessageIter variant;
    dbus_message_iter_open_container(iter, DBUS_TYPE_VARIANT, signature, &variant);
    dbus_message_iter_append_basic(&variant, type, value);
    dbus_message_iter_close_container(iter, &variant);
}

// Writes the map as a VARIANT of signature a(sv), each entry a struct of the key text and the
// value's own VARIANT.
void AppendMap(const MapVariant& map, DBusMessageIter* iter) {
    DBusMessageIter variant, array;
    dbus_message_iter_open_container(iter, DBUS_TYPE_VARIANT, "a(sv)", &variant);
    dbus_message_iter_open_container(&variant, DBUS_TYPE_ARRAY, "(sv)", &array);
    for (const auto& [key, item] : map) {
        // A struct without its VARIANT has no wire form.
        if (item.IsEmpty()) continue;
        DBusMessageIter entry;
        dbus_message_iter_open_container(&array, DBUS_TYPE_STRUCT, nullptr, &entry);
        AppendValidString(&entry, key.c_str());
        AppendVariant(item, &entry);
        dbus_message_iter_close_container(&array, &entry);
    }
    dbus_message_iter_close_container(&variant, &array);
    dbus_message_iter_close_container(iter, &variant);
}

// Lists nest as av: each item becomes its own VARIANT, and an empty item appends nothing, so it
// drops out of the array.
void AppendList(const VectorVariant& list, DBusMessageIter* iter) {
    DBusMessageIter variant, array;
    dbus_message_iter_open_container(iter, DBUS_TYPE_VARIANT, "av", &variant);
    dbus_message_iter_open_container(&variant, DBUS_TYPE_ARRAY, "v", &array);
    for (const Variant& item : list) AppendVariant(item, &array);
    dbus_message_iter_close_container(&variant, &array);
    dbus_message_iter_close_container(iter, &variant);
}

// Reads the value at `iter` without moving it.
Variant ReadValue(DBusMessageIter* iter);

// Called only on an array whose first element is a struct, so the do-while reads at least one
// entry; a continue still reaches the condition.
Variant ReadMap(DBusMessageIter* array) {
    MapVariant map;
    do {
        DBusMessageIter entry;
        dbus_message_iter_recurse(array, &entry);
        // Only structs led by a string key are map entries.
        if (dbus_message_iter_get_arg_type(&entry) != DBUS_TYPE_STRING) continue;
        const char* key = nullptr;
        dbus_message_iter_get_basic(&entry, &key);
        dbus_message_iter_next(&entry);
        Variant value = ReadValue(&entry);
        // try_emplace keeps an existing key, so for entries ("a", 1) then ("a", 2) the map holds a
        // = 1; empty values are left out.
        if (!value.IsEmpty()) map.try_emplace(map.end(), key, std::move(value));
    } while (dbus_message_iter_next(array));
    return Variant(std::move(map));
}

Variant ReadArray(DBusMessageIter* iter) {
    DBusMessageIter array;
    dbus_message_iter_recurse(iter, &array);
    // The first element's type decides: structs make a map, anything else, an empty array
    // included, a list.
    if (dbus_message_iter_get_arg_type(&array) == DBUS_TYPE_STRUCT) return ReadMap(&array);
    VectorVariant list;
    while (dbus_message_iter_get_arg_type(&array) != DBUS_TYPE_INVALID) {
        Variant item = ReadValue(&array);
        if (!item.IsEmpty()) list.push_back(std::move(item));
        dbus_message_iter_next(&array);
    }
    return Variant(std::move(list));
}

Variant ReadValue(DBusMessageIter* iter) {
    switch (dbus_message_iter_get_arg_type(iter)) {
    case DBUS_TYPE_STRING: {
        const char* text = nullptr;
        dbus_message_iter_get_basic(iter, &text);
        // The text is copied, since the pointer libdbus hands out belongs to the message.
        return Variant(std::string(text));
    }
    case DBUS_TYPE_INT64: {
        dbus_int64_t number = 0;
        dbus_message_iter_get_basic(iter, &number);
        return Variant(static_cast<long long>(number));
    }
    case DBUS_TYPE_DOUBLE: {
        double number = 0;
        dbus_message_iter_get_basic(iter, &number);
        return Variant(number);
    }
    case DBUS_TYPE_VARIANT: {
        DBusMessageIter content;
        dbus_message_iter_recurse(iter, &content);
        return ReadValue(&content);
    }
    case DBUS_TYPE_ARRAY:
        return ReadArray(iter);
    default:
        return Variant();
    }
}

bool HasNul(const std::string& text) { return text.find('\0') != std::string::npos; }

// Looks into texts and into every list item and every map key and value, at any depth.
bool HoldsNul(const Variant& value) {
    if (value.IsString()) return HasNul(value.get_unchecked<std::string>());
    if (value.IsVector()) {
        const auto& list = value.get_unchecked<VectorVariant>();
        return std::any_of(list.begin(), list.end(), HoldsNul);
    }
    if (value.IsMap()) {
        const auto& map = value.get_unchecked<MapVariant>();
        return std::any_of(map.begin(), map.end(), [](const auto& entry) {
            return HasNul(entry.first) || HoldsNul(entry.second);
        });
    }
    return false;
}

}  // namespace

std::optional<std::string> KeyWithNulText(const Variant& request) {
    if (!request.IsMap()) return std::nullopt;
    for (const auto& [key, value] : request.get_unchecked<MapVariant>()) {
        // Only the top-level key is reported, even when the NUL sits deep inside its value.
        if (HasNul(key) || HoldsNul(value)) return key;
    }
    return std::nullopt;
}

bool AppendValidString(DBusMessageIter* iter, const char* text) {
    if (IsValidUtf8(std::string_view(text))) return dbus_message_iter_append_basic(iter, DBUS_TYPE_STRING, &text);
    // libdbus copies the text into the message, so the repaired string only needs to outlive the
    // append call.
    const std::string repaired = RepairUtf8(text);
    const char* valid = repaired.c_str();
    return dbus_message_iter_append_basic(iter, DBUS_TYPE_STRING, &valid);
}

void AppendVariant(const Variant& value, DBusMessageIter* iter) {
    if (value.IsMap()) {
        AppendMap(value.get_unchecked<MapVariant>(), iter);
    } else if (value.IsVector()) {
        AppendList(value.get_unchecked<VectorVariant>(), iter);
    } else if (value.IsString()) {
        DBusMessageIter variant;
        dbus_message_iter_open_container(iter, DBUS_TYPE_VARIANT, "s", &variant);
        AppendValidString(&variant, value.get_unchecked<std::string>().c_str());
        dbus_message_iter_close_container(iter, &variant);
    } else if (value.IsInteger()) {
        const dbus_int64_t number = value.get_unchecked<long long>();
        AppendBasicVariant(iter, "x", DBUS_TYPE_INT64, &number);
    } else if (value.IsDouble()) {
        const double number = value.get_unchecked<double>();
        AppendBasicVariant(iter, "d", DBUS_TYPE_DOUBLE, &number);
    }
    // Empty: no wire form.
}

void AppendVariant(const Variant& value, BusMessage& message) {
    // With no message created yet there is no iterator to write at, so nothing is appended.
    if (message.Raw() != nullptr) AppendVariant(value, message.Iterator());
}

Variant ReadVariant(DBusMessageIter* iter) {
    Variant value = ReadValue(iter);
    // ReadValue leaves the iterator in place, so only basic types are stepped past here; a VARIANT
    // or ARRAY stays for the caller.
    switch (dbus_message_iter_get_arg_type(iter)) {
    case DBUS_TYPE_STRING:
    case DBUS_TYPE_INT64:
    case DBUS_TYPE_DOUBLE:
        dbus_message_iter_next(iter);
        break;
    default:
        break;
    }
    return value;
}

Variant ReadVariant(const ReplyMessage& message) {
    if (message.GetArgType() == DBUS_TYPE_INVALID) return Variant();
    // Reading from a copy leaves the message's own iterator on the same argument.
    DBusMessageIter current = message.Position();
    return ReadValue(&current);
}
