#pragma once
// A daemon's connection to the D-Bus system bus (DBUS_SYSTEM_BUS_ADDRESS is
// honoured), with a poll-based wait that another thread can cut short.
//
// One thread at a time uses a connection (as a rule the daemon's D-Bus loop);
// other threads hand their work to that thread and call Wake(), the one
// operation that is safe from any thread.
//
// Operations returning int give 0 for success and 1 for failure. A failed
// libdbus call leaves its error pending; while it is pending RequestName,
// AddMatch, CallBlocking, Wait and PopMessage fail without touching the bus,
// until GetLastError() takes it out.

#include <poll.h>

#include <string>

#include "common/dbus/bus_message.h"
#include "common/dbus/dbus_handles.h"
#include "common/unique_fd.h"

class BusConnection {
public:
    BusConnection() noexcept;
    // Closes the connection and the wake pipe.
    ~BusConnection();
    BusConnection(const BusConnection&) = delete;
    BusConnection& operator=(const BusConnection&) = delete;

    // Connects to the system bus: a connection of this object's own (so that
    // two objects in one process never share one), kept when the bus goes
    // away, with the watch callback and the wake pipe installed.
    // 0 when it connected now; 1 when it was connected already or failed.
    int Connect();
    // Requests the well-known name, replacing an existing owner that allows
    // it; 0 only when this connection became the primary owner. A name held
    // by another owner fails with no error pending.
    int RequestName(const std::string& name);
    // Adds the rule "type='signal',interface='<interface>'".
    int AddMatch(const std::string& interface);

    // Send a signal or a method return and flush; a message of another kind
    // is refused. SendSignal connects first when needed and does not look at
    // a pending error.
    int SendSignal(BusMessage& message);
    int SendReply(BusMessage& message);
    // Answers a received method call with a D-Bus error (for example
    // DBUS_ERROR_UNKNOWN_METHOD); nothing is sent for a call that asked for
    // no reply. 0 when sent or not wanted.
    int SendError(const ReplyMessage& call, const char* errorName, const std::string& text);
    // Sends a method call and blocks for its reply up to `timeoutMs`. An
    // invalid ReplyMessage on time-out, error reply or send failure, the
    // D-Bus error being left pending.
    ReplyMessage CallBlocking(BusMessage& message, int timeoutMs);
    // Sends a method call and waits up to `timeoutMs` on this connection for
    // its answer, a method return or an error reply, which it returns. Other
    // messages read meanwhile are dropped: for a connection that only makes
    // calls. Invalid on time-out, on a lost bus, or when the call could not
    // be sent (`sent` false).
    ReplyMessage Exchange(BusMessage& message, int timeoutMs, bool& sent);

    // Waits at most `timeoutMs` for bus traffic or a wake-up (consuming one
    // wake-up byte), then lets libdbus read and write without blocking.
    // False while an error is pending or when the connection is gone.
    bool Wait(int timeoutMs);
    // The next queued incoming message; invalid when there is none.
    ReplyMessage PopMessage();
    // Makes a running or the next Wait return at once. Any thread.
    bool Wake() noexcept;

    // "Name: <error name>. Message: <error message>" of the pending error,
    // which is then cleared; the empty text when none is pending.
    std::string GetLastError();

    bool IsConnected() const noexcept { return connection_ != nullptr; }
    DBusConnection* Raw() const noexcept { return connection_; }

private:
    static dbus_bool_t AddWatch(DBusWatch* watch, void* data);
    // Connects when needed; false when that fails or (checkError) an error is pending.
    bool Ready(bool checkError);
    int Send(BusMessage& message);

    DBusConnection* connection_ = nullptr;
    ScopedDBusError lastError_;
    pollfd pollSet_[2];  // the bus watch, the wake pipe's read end
    UniquePipe wakePipe_;
};
