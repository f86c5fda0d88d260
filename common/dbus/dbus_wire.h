#pragma once
// The D-Bus form of a Variant, the body of every message of the system: one
// VARIANT holding "s", "x", "d", a list as "av" or a map as "a(sv)" (an array
// of key and VARIANT structs, not a dictionary). An empty Variant has no wire
// form and is left out, in a body as in a list or a map.

#include <dbus/dbus.h>

#include <optional>
#include <string>

#include "common/variant.h"

class BusMessage;
class ReplyMessage;

// Appends the wire form of `value` at the append iterator `iter`. Texts that
// are not valid UTF-8 are repaired (U+FFFD) and map entries whose value is
// empty are skipped: libdbus would abort the process on either.
void AppendVariant(const Variant& value, DBusMessageIter* iter);
// Appends `value` as the body of `message` (at its append iterator).
void AppendVariant(const Variant& value, BusMessage& message);
// The same with the destination first.
inline void AppendVariant(DBusMessageIter* iter, const Variant& value) { AppendVariant(value, iter); }
inline void AppendVariant(BusMessage& message, const Variant& value) { AppendVariant(value, message); }

// Reads the value at the read iterator `iter`. A STRING, INT64 or DOUBLE is
// read and the iterator advances; a VARIANT or an ARRAY is read whole and the
// iterator stays. An array of structs is a map (the first of equal keys wins);
// any other array, an empty one included, is a list. Other D-Bus types read
// as the empty Variant, which lists and maps leave out.
Variant ReadVariant(DBusMessageIter* iter);
// The current (as a rule the first) argument of a received message; the
// message's own position does not move. Empty when there is none.
Variant ReadVariant(const ReplyMessage& message);

// A text travels only up to its first NUL byte. The key of the first entry of
// the map `request` whose key or text (also inside a list or a map) holds
// one, which a command must refuse rather than send cut; none when every
// text travels whole.
std::optional<std::string> KeyWithNulText(const Variant& request);

// Appends `text` as a basic STRING, repaired first when it is not valid UTF-8.
bool AppendValidString(DBusMessageIter* iter, const char* text);
