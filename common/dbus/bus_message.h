#pragma once
// The two sides of a D-Bus message: BusMessage is an outgoing signal, method
// call or method return being filled; ReplyMessage is a received message
// being read. Both own their DBusMessage reference.

#include <cstdint>
#include <string>

#include "common/dbus/dbus_handles.h"

class ReplyMessage;

class BusMessage {
public:
    enum Kind : int { kNone = 0, kSignal = 1, kMethodCall = 2, kMethodReturn = 3 };

    BusMessage() noexcept;
    BusMessage(const BusMessage&) = delete;
    BusMessage& operator=(const BusMessage&) = delete;

    // A message is created once; false when this object already holds a
    // signal or call, when a name is not a valid D-Bus name (libdbus would
    // abort) or when libdbus cannot create it.
    bool NewSignal(const std::string& path, const std::string& interface, const std::string& member);
    // With auto-start, so that the bus may start the destination.
    bool NewMethodCall(const std::string& destination, const std::string& path, const std::string& interface,
                       const std::string& method);
    bool NewMethodCall(const char* destination, const char* path, const char* interface, const char* method);
    // The return of a received call; false when the call cannot be answered.
    bool NewMethodReturn(const ReplyMessage& call);

    // Raw basic arguments for the few bodies that are not one Variant. Strings
    // that are not valid UTF-8 are repaired (U+FFFD); a container type, or no
    // message yet, gives false.
    bool Append(int type, const void* value);
    bool AppendString(const char* value);
    bool AppendString(const std::string& value);
    bool AppendByte(unsigned char value);
    bool AppendDouble(double value);
    bool AppendUint32(uint32_t value);
    bool AppendInt64(int64_t value);

    int GetKind() const noexcept { return kind_; }
    DBusMessage* Raw() const noexcept { return message_.get(); }
    // The append iterator at the end of the body (valid once a message exists).
    DBusMessageIter* Iterator() noexcept { return &iterator_; }

private:
    DBusMessageIter iterator_;  // first, so the object can stand for its iterator
    int kind_ = kNone;
    DBusMessagePtr message_;
};

class ReplyMessage {
public:
    ReplyMessage() noexcept;
    // Takes over the caller's reference; null is allowed.
    explicit ReplyMessage(DBusMessage* message) noexcept;
    ReplyMessage(ReplyMessage&& other) noexcept;
    ReplyMessage& operator=(ReplyMessage&& other) noexcept;
    ReplyMessage(const ReplyMessage&) = delete;
    ReplyMessage& operator=(const ReplyMessage&) = delete;

    bool IsValid() const noexcept { return message_ != nullptr; }
    bool IsSignal(const std::string& interface, const std::string& member) const noexcept;
    bool IsMethodCall(const std::string& interface, const std::string& member) const noexcept;
    bool IsError() const noexcept;
    std::string GetMember() const;
    std::string GetInterface() const;
    std::string GetPath() const;

    // The D-Bus type of the current argument; DBUS_TYPE_INVALID when no
    // message is held or no argument is left.
    int GetArgType() const noexcept;

    // Typed reads of the current argument: false, without moving, when no
    // message is held, no argument is left or the argument has another type;
    // otherwise the value is stored and the iterator advances.
    bool Get(int type, void* value) noexcept;
    bool GetString(const char*& value) noexcept;
    bool GetUint32(uint32_t& value) noexcept;
    bool GetInt64(int64_t& value) noexcept;
    bool GetByte(unsigned char& value) noexcept;
    bool GetDouble(double& value) noexcept;
    // The guarded forms for a text ("s") and a 32-bit unsigned integer ("u").
    bool GetBasic(std::string& value);
    bool GetBasic(uint32_t& value) noexcept { return GetUint32(value); }

    DBusMessage* Raw() const noexcept { return message_.get(); }
    // The read iterator, standing on the current argument.
    DBusMessageIter* Iterator() noexcept { return &iterator_; }
    // A copy of the read iterator, for reading ahead without moving.
    DBusMessageIter Position() const noexcept { return iterator_; }

private:
    bool HasType(int type, const std::string& interface, const std::string& member) const noexcept;

    DBusMessagePtr message_;
    bool hasMore_ = false;
    DBusMessageIter iterator_;
};
