/*
 * Builds outgoing messages and reads incoming ones over libdbus. A BusMessage takes one of the
 * New* calls, which validate every name first and then open an append iterator; the Append* calls
 * then add basic arguments in order. A ReplyMessage owns a received message and walks its
 * arguments with a read iterator, with hasMore_ telling whether one is left. Each Get* checks the
 * current argument's type and only then reads it and moves on. Header fields are compared as plain
 * strings, so no name check inside libdbus can end the process.
 */
#include "common/dbus/bus_message.h"

#include <utility>

#include "common/dbus/dbus_utf8.h"
#include "common/dbus/dbus_wire.h"

namespace {

bool SameText(const char* actual, const std::string& expected) noexcept {
    // A missing field (null) never matches, not even an empty expected string.
    return actual != nullptr && expected == actual;
}

}  // namespace

// The iterator stays closed until a New* call opens it, and the Append calls refuse while message_
// is empty.
BusMessage::BusMessage() noexcept { dbus_message_iter_init_closed(&iterator_); }

bool BusMessage::NewSignal(const std::string& path, const std::string& interface, const std::string& member) {
    if (kind_ != kNone) return false;
    // kind_ is set before the checks, so one BusMessage accepts a single NewSignal or
    // NewMethodCall whatever its outcome; a failed call leaves the kind set and message_ empty.
    kind_ = kSignal;
    if (!dbus_validate_path(path.c_str(), nullptr) || !dbus_validate_interface(interface.c_str(), nullptr) ||
        !dbus_validate_member(member.c_str(), nullptr)) {
        return false;
    }
    message_.reset(dbus_message_new_signal(path.c_str(), interface.c_str(), member.c_str()));
    if (!message_) return false;
    dbus_message_iter_init_append(message_.get(), &iterator_);
    return true;
}

bool BusMessage::NewMethodCall(const std::string& destination, const std::string& path,
                               const std::string& interface, const std::string& method) {
    return NewMethodCall(destination.c_str(), path.c_str(), interface.c_str(), method.c_str());
}

bool BusMessage::NewMethodCall(const char* destination, const char* path, const char* interface,
                               const char* method) {
    if (kind_ != kNone) return false;
    kind_ = kMethodCall;
    if (destination == nullptr || path == nullptr || interface == nullptr || method == nullptr ||
        !dbus_validate_bus_name(destination, nullptr) || !dbus_validate_path(path, nullptr) ||
        !dbus_validate_interface(interface, nullptr) || !dbus_validate_member(method, nullptr)) {
        return false;
    }
    message_.reset(dbus_message_new_method_call(destination, path, interface, method));
    if (!message_) return false;
    // Lets the bus start the destination service when no one owns the name yet.
    dbus_message_set_auto_start(message_.get(), TRUE);
    dbus_message_iter_init_append(message_.get(), &iterator_);
    return true;
}

bool BusMessage::NewMethodReturn(const ReplyMessage& call) {
    // Unlike the other New calls, this one does not check for kNone.
    kind_ = kMethodReturn;
    // libdbus aborts on a return to a message that was never sent (serial 0).
    if (!call.IsValid() || dbus_message_get_serial(call.Raw()) == 0) return false;
    message_.reset(dbus_message_new_method_return(call.Raw()));
    if (!message_) return false;
    dbus_message_iter_init_append(message_.get(), &iterator_);
    return true;
}

bool BusMessage::Append(int type, const void* value) {
    if (!message_ || value == nullptr || !dbus_type_is_basic(type)) return false;
    if (type == DBUS_TYPE_STRING) {
        // `value` points to a const char*, the libdbus convention for string arguments; strings
        // take the AppendValidString path instead of append_basic.
        const char* text = *static_cast<const char* const*>(value);
        if (text == nullptr) return false;
        return AppendString(text);
    }
    if (type == DBUS_TYPE_OBJECT_PATH || type == DBUS_TYPE_SIGNATURE) {
        const char* text = *static_cast<const char* const*>(value);
        // A null or invalid path or signature returns false and nothing is appended.
        const bool valid = text != nullptr && (type == DBUS_TYPE_OBJECT_PATH ? dbus_validate_path(text, nullptr)
                                                                              : dbus_signature_validate(text, nullptr));
        if (!valid) return false;
    }
    return dbus_message_iter_append_basic(&iterator_, type, value);
}

bool BusMessage::AppendString(const char* value) {
    if (!message_ || value == nullptr) return false;
    return AppendValidString(&iterator_, value);
}

bool BusMessage::AppendString(const std::string& value) {
    if (!message_) return false;
    return AppendValidString(&iterator_, value.c_str());
}

bool BusMessage::AppendByte(unsigned char value) { return Append(DBUS_TYPE_BYTE, &value); }

bool BusMessage::AppendDouble(double value) { return Append(DBUS_TYPE_DOUBLE, &value); }

bool BusMessage::AppendUint32(uint32_t value) {
    // Copied into the libdbus wire type, so the pointer handed to Append refers to exactly the
    // size libdbus reads.
    const dbus_uint32_t wire = value;
    return Append(DBUS_TYPE_UINT32, &wire);
}

bool BusMessage::AppendInt64(int64_t value) {
    const dbus_int64_t wire = value;
    return Append(DBUS_TYPE_INT64, &wire);
}

ReplyMessage::ReplyMessage() noexcept { dbus_message_iter_init_closed(&iterator_); }

ReplyMessage::ReplyMessage(DBusMessage* message) noexcept : message_(message) {
    dbus_message_iter_init_closed(&iterator_);
    // hasMore_ is false for a message with no arguments, so GetArgType then reports
    // DBUS_TYPE_INVALID.
    if (message_) hasMore_ = dbus_message_iter_init(message_.get(), &iterator_);
}

// The iterator points into the message, not into this object, so it moves
// with the reference.
ReplyMessage::ReplyMessage(ReplyMessage&& other) noexcept
    : message_(std::move(other.message_)), hasMore_(std::exchange(other.hasMore_, false)),
      iterator_(other.iterator_) {
    // The source is left closed with hasMore_ false, so reads from a moved-from reply fail.
    dbus_message_iter_init_closed(&other.iterator_);
}

ReplyMessage& ReplyMessage::operator=(ReplyMessage&& other) noexcept {
    if (this != &other) {
        message_ = std::move(other.message_);
        hasMore_ = std::exchange(other.hasMore_, false);
        iterator_ = other.iterator_;
        dbus_message_iter_init_closed(&other.iterator_);
    }
    return *this;
}

// Compared by hand rather than with dbus_message_is_*, which abort the
// process on a name that is not valid.
bool ReplyMessage::HasType(int type, const std::string& interface, const std::string& member) const noexcept {
    return message_ && dbus_message_get_type(message_.get()) == type &&
           SameText(dbus_message_get_interface(message_.get()), interface) &&
           SameText(dbus_message_get_member(message_.get()), member);
}

bool ReplyMessage::IsSignal(const std::string& interface, const std::string& member) const noexcept {
    return HasType(DBUS_MESSAGE_TYPE_SIGNAL, interface, member);
}

bool ReplyMessage::IsMethodCall(const std::string& interface, const std::string& member) const noexcept {
    return HasType(DBUS_MESSAGE_TYPE_METHOD_CALL, interface, member);
}

bool ReplyMessage::IsError() const noexcept {
    return message_ && dbus_message_get_type(message_.get()) == DBUS_MESSAGE_TYPE_ERROR;
}

std::string ReplyMessage::GetMember() const {
    const char* member = message_ ? dbus_message_get_member(message_.get()) : nullptr;
    return member ? member : "";
}

std::string ReplyMessage::GetInterface() const {
    const char* interface = message_ ? dbus_message_get_interface(message_.get()) : nullptr;
    return interface ? interface : "";
}

std::string ReplyMessage::GetPath() const {
    const char* path = message_ ? dbus_message_get_path(message_.get()) : nullptr;
    return path ? path : "";
}

int ReplyMessage::GetArgType() const noexcept {
    if (!message_ || !hasMore_) return DBUS_TYPE_INVALID;
    // libdbus takes a non-const iterator even for this read-only query.
    return dbus_message_iter_get_arg_type(const_cast<DBusMessageIter*>(&iterator_));
}

bool ReplyMessage::Get(int type, void* value) noexcept {
    // A wrong type returns false without advancing. For arguments (s, u), GetUint32 first fails,
    // GetString then reads s, and GetUint32 reads u, after which hasMore_ is false.
    if (value == nullptr || !dbus_type_is_basic(type) || GetArgType() != type) return false;
    dbus_message_iter_get_basic(&iterator_, value);
    hasMore_ = dbus_message_iter_next(&iterator_);
    return true;
}

// The pointer refers into the message and stays valid only while this ReplyMessage holds it;
// GetBasic copies it into a std::string.
bool ReplyMessage::GetString(const char*& value) noexcept { return Get(DBUS_TYPE_STRING, &value); }

bool ReplyMessage::GetUint32(uint32_t& value) noexcept {
    dbus_uint32_t wire = 0;
    if (!Get(DBUS_TYPE_UINT32, &wire)) return false;
    // `value` is written only on success, so a failed read leaves the caller's variable as it was.
    value = wire;
    return true;
}

bool ReplyMessage::GetInt64(int64_t& value) noexcept {
    dbus_int64_t wire = 0;
    if (!Get(DBUS_TYPE_INT64, &wire)) return false;
    value = wire;
    return true;
}

bool ReplyMessage::GetByte(unsigned char& value) noexcept { return Get(DBUS_TYPE_BYTE, &value); }

bool ReplyMessage::GetDouble(double& value) noexcept { return Get(DBUS_TYPE_DOUBLE, &value); }

bool ReplyMessage::GetBasic(std::string& value) {
    const char* text = nullptr;
    if (!GetString(text)) return false;
    value = text;
    return true;
}
