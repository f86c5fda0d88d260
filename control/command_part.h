#pragma once
// A group of helmd's commands by concern (users, time and logs, device,
// timers, channels, storage, archive and export, video, audio, network). The
// command catalog (common/commands.def) binds every command to a handler of
// its group; a group reaches the bus and the "dbus" thread only through the
// operations below.

#include <chrono>
#include <functional>
#include <string>

#include "common/database/variant.h"

class Helmd;

class CommandPart {
public:
    explicit CommandPart(Helmd& module) : module_(module) {}
    virtual ~CommandPart() = default;
    CommandPart(const CommandPart&) = delete;
    CommandPart& operator=(const CommandPart&) = delete;

    // Broadcasts on the signal interface. Any thread.
    void SendSignal(const std::string& member, const Variant& body);
    // A method call to another daemon: its reply, or an error map. Any thread.
    Variant CallModule(const std::string& destination, const std::string& member, const Variant& argument);
    // Runs `task` on the "dbus" thread; when a command handler posts it, once
    // that command's reply has gone out. `delay` later than that, when given.
    void Defer(std::function<void()> task);
    void Defer(std::chrono::milliseconds delay, std::function<void()> task);
    // The "reboot" signal, a moment after the current command's reply.
    void RebootSoon();

protected:
    Helmd& module_;
};

// Appends the elements of a list value to `rows`; any other value adds nothing.
VectorVariant& AppendVectorVariant(VectorVariant& rows, const Variant& value);
// The rows of a database read: none, one row map or a list of them.
VectorVariant RowsOf(const Variant& result);
