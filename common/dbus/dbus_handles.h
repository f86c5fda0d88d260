#pragma once
// Owning handles for the libdbus objects the messaging classes hold.

#include <memory>
#include <string>

#include <dbus/dbus.h>

struct DBusMessageUnref {
    void operator()(DBusMessage* message) const noexcept { dbus_message_unref(message); }
};
using DBusMessagePtr = std::unique_ptr<DBusMessage, DBusMessageUnref>;

// A DBusError that is initialised on construction and freed on destruction.
class ScopedDBusError {
public:
    ScopedDBusError() noexcept { dbus_error_init(&error_); }
    ~ScopedDBusError() { dbus_error_free(&error_); }
    ScopedDBusError(const ScopedDBusError&) = delete;
    ScopedDBusError& operator=(const ScopedDBusError&) = delete;

    DBusError* get() noexcept { return &error_; }
    bool IsSet() const noexcept { return dbus_error_is_set(&error_); }
    const char* Name() const noexcept { return error_.name; }

    // Frees a held error and takes over the one of `other`, which is left clear.
    void TakeFrom(ScopedDBusError& other) noexcept {
        dbus_error_free(&error_);
        dbus_move_error(&other.error_, &error_);
    }
    void Clear() noexcept { dbus_error_free(&error_); }

    // "Name: <name>. Message: <message>", or the empty text when clear.
    std::string Text() const {
        if (!IsSet()) return std::string();
        return std::string("Name: ") + (error_.name ? error_.name : "") + ". Message: " +
               (error_.message ? error_.message : "");
    }

private:
    DBusError error_;
};
