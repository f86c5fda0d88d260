/*
 * Wraps a private libdbus connection to the system bus together with a wake pipe, and sleeps in
 * poll on two descriptors: the bus watch that AddWatch records in pollSet_[0] and the pipe's read
 * end in pollSet_[1]. Most operations connect on first use through Ready. A failed libdbus call is
 * kept in lastError_, which blocks later calls until GetLastError clears it. A loop calls Wait,
 * then PopMessage until it returns an invalid message. Wake, which writes a byte to the pipe, is
 * what ends a Wait early from another thread.
 */
#include "common/dbus/bus_connection.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>

#include "common/dbus/dbus_utf8.h"

BusConnection::BusConnection() noexcept {
    // poll ignores an entry with a negative fd, so until Connect and AddWatch fill these in, a
    // Wait sleeps only on the entries already set.
    pollSet_[0] = {-1, 0, 0};
    pollSet_[1] = {-1, 0, 0};
}

BusConnection::~BusConnection() {
    if (connection_ != nullptr) {
        // libdbus requires a private connection to be closed before its last reference is dropped.
        dbus_connection_close(connection_);
        dbus_connection_unref(connection_);
    }
}

int BusConnection::Connect() {
    if (connection_ != nullptr) return 1;
    lastError_.Clear();
    ScopedDBusError error;
    connection_ = dbus_bus_get_private(DBUS_BUS_SYSTEM, error.get());
    if (connection_ == nullptr) {
        lastError_.TakeFrom(error);
        return 1;
    }
    // A lost bus must not end the daemon inside libdbus.
    dbus_connection_set_exit_on_disconnect(connection_, FALSE);
    const bool watching =
        dbus_connection_set_watch_functions(connection_, &BusConnection::AddWatch, nullptr, nullptr, this, nullptr);
    // Non-blocking: a wake-up never stalls its caller, and a wait never
    // stalls on a byte another wait took. Close-on-exec: no child inherits it.
    wakePipe_ = MakePipe(O_NONBLOCK | O_CLOEXEC);
    const bool piped = wakePipe_.read.IsOpen();
    if (piped) pollSet_[1] = {wakePipe_.read.Get(), POLLIN, 0};
    return watching && piped ? 0 : 1;
}

dbus_bool_t BusConnection::AddWatch(DBusWatch* watch, void* data) {
    // A disabled watch is left out. Each enabled one overwrites slot 0, so only the last watch
    // added is polled.
    if (!dbus_watch_get_enabled(watch)) return TRUE;
    auto* self = static_cast<BusConnection*>(data);
    const unsigned int flags = dbus_watch_get_flags(watch);
    // poll reports POLLERR and POLLHUP whether they are asked for or not, so a hang-up ends a Wait
    // even for a watch with neither flag.
    short events = POLLERR | POLLHUP;
    if (flags & DBUS_WATCH_READABLE) events |= POLLIN;
    if (flags & DBUS_WATCH_WRITABLE) events |= POLLOUT;
    self->pollSet_[0] = {dbus_watch_get_unix_fd(watch), events, 0};
    return TRUE;
}

bool BusConnection::Ready(bool checkError) {
    // Connects lazily: a failed connect leaves connection_ null, so the next call that needs the
    // bus tries again.
    if (connection_ == nullptr && Connect() != 0) return false;
    return !(checkError && lastError_.IsSet());
}

int BusConnection::RequestName(const std::string& name) {
    if (!Ready(true)) return 1;
    ScopedDBusError error;
    // libdbus aborts on a name that is not valid; refuse it here instead.
    if (!dbus_validate_bus_name(name.c_str(), error.get())) {
        lastError_.TakeFrom(error);
        return 1;
    }
    const int answer = dbus_bus_request_name(connection_, name.c_str(), DBUS_NAME_FLAG_REPLACE_EXISTING, error.get());
    if (error.IsSet()) {
        lastError_.TakeFrom(error);
        return 1;
    }
    // Any other answer gives 1 with no error pending, including IN_QUEUE, EXISTS, and
    // ALREADY_OWNER for a second request of a name already held.
    return answer == DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER ? 0 : 1;
}

int BusConnection::AddMatch(const std::string& interface) {
    if (!Ready(true)) return 1;
    const std::string rule = "type='signal',interface='" + interface + "'";
    ScopedDBusError error;
    dbus_bus_add_match(connection_, rule.c_str(), error.get());
    if (error.IsSet()) {
        lastError_.TakeFrom(error);
        return 1;
    }
    return 0;
}

int BusConnection::Send(BusMessage& message) {
    if (connection_ == nullptr || message.Raw() == nullptr) return 1;
    if (!dbus_connection_send(connection_, message.Raw(), nullptr)) return 1;
    // flush blocks until the outgoing queue is written, so the message has left by the time 0 is
    // returned.
    dbus_connection_flush(connection_);
    return 0;
}

int BusConnection::SendSignal(BusMessage& message) {
    if (message.GetKind() != BusMessage::kSignal) return 1;
    // Ready(false) ignores a pending error, so signals still go out while a failed call's error
    // waits to be read.
    if (!Ready(false)) return 1;
    return Send(message);
}

int BusConnection::SendReply(BusMessage& message) {
    // No Ready here: a reply answers a call received on an existing connection, and without one
    // Send returns 1.
    if (message.GetKind() != BusMessage::kMethodReturn) return 1;
    return Send(message);
}

int BusConnection::SendError(const ReplyMessage& call, const char* errorName, const std::string& text) {
    if (connection_ == nullptr || !call.IsValid() || errorName == nullptr) return 1;
    // A call that wants no reply, or one that was never sent (serial 0), gets 0 with nothing
    // written.
    if (dbus_message_get_no_reply(call.Raw()) || dbus_message_get_serial(call.Raw()) == 0) return 0;
    if (!dbus_validate_error_name(errorName, nullptr)) return 1;
    // The text passes through RepairUtf8 before it becomes the error message.
    const DBusMessagePtr error(dbus_message_new_error(call.Raw(), errorName, RepairUtf8(text).c_str()));
    if (!error || !dbus_connection_send(connection_, error.get(), nullptr)) return 1;
    dbus_connection_flush(connection_);
    return 0;
}

ReplyMessage BusConnection::CallBlocking(BusMessage& message, int timeoutMs) {
    if (message.GetKind() != BusMessage::kMethodCall || message.Raw() == nullptr) return ReplyMessage();
    if (!Ready(true)) return ReplyMessage();
    ScopedDBusError error;
    // libdbus turns an error reply into the DBusError and returns null, so an error reply and a
    // time-out both give an invalid ReplyMessage.
    DBusMessage* reply = dbus_connection_send_with_reply_and_block(connection_, message.Raw(), timeoutMs, error.get());
    if (error.IsSet()) lastError_.TakeFrom(error);
    dbus_connection_flush(connection_);
    return ReplyMessage(reply);
}

ReplyMessage BusConnection::Exchange(BusMessage& message, int timeoutMs, bool& sent) {
    sent = false;
    if (message.GetKind() != BusMessage::kMethodCall || message.Raw() == nullptr) return ReplyMessage();
    if (!Ready(true)) return ReplyMessage();
    dbus_uint32_t serial = 0;
    if (!dbus_connection_send(connection_, message.Raw(), &serial)) return ReplyMessage();
    sent = true;
    // `sent` stays true from here even when no answer comes, so a caller can tell a call that may
    // have run from one that never left.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (true) {
        // Every queued message is popped; one whose reply serial differs is discarded when `in` is
        // reassigned.
        for (ReplyMessage in = PopMessage(); in.IsValid(); in = PopMessage()) {
            if (dbus_message_get_reply_serial(in.Raw()) == serial) return in;
        }
        // ceil rather than truncation: 0.4 ms left rounds to 1 ms and still gets a last read,
        // where truncation would give 0 and time out early.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // Writes what is queued, then sleeps in poll until the answer comes in.
        if (left.count() <= 0 || !dbus_connection_read_write(connection_, static_cast<int>(left.count()))) {
            // read_write returns false once the connection is lost.
            return ReplyMessage();
        }
    }
}

bool BusConnection::Wait(int timeoutMs) {
    if (connection_ == nullptr || lastError_.IsSet()) return false;
    // Messages libdbus already holds (read during a blocking call) are
    // traffic too: do not sleep on them.
    if (dbus_connection_get_dispatch_status(connection_) == DBUS_DISPATCH_DATA_REMAINS) timeoutMs = 0;
    pollSet_[0].revents = 0;
    pollSet_[1].revents = 0;
    const int ready = poll(pollSet_, 2, timeoutMs);
    // Only one byte is read, so each Wake ends one Wait, and bytes left over make the following
    // Waits return at once. The read is non-blocking, so it returns immediately if another thread
    // took the byte.
    if (ready > 0 && (pollSet_[1].revents & POLLIN)) {
        char byte = 0;
        [[maybe_unused]] const ssize_t got = read(wakePipe_.read.Get(), &byte, 1);
    }
    // A timeout of 0 moves queued data in and out without blocking; the result is false once the
    // connection has closed.
    return dbus_connection_read_write(connection_, 0);
}

ReplyMessage BusConnection::PopMessage() {
    if (connection_ == nullptr || lastError_.IsSet()) return ReplyMessage();
    return ReplyMessage(dbus_connection_pop_message(connection_));
}

bool BusConnection::Wake() noexcept {
    const char byte = 0;
    // When the pipe is full the non-blocking write fails and returns false instead of blocking;
    // the bytes already queued still wake the next Waits.
    return wakePipe_.write.IsOpen() && write(wakePipe_.write.Get(), &byte, 1) == 1;
}

std::string BusConnection::GetLastError() {
    // Reading the error also clears it, which unblocks the calls that check lastError_.
    std::string text = lastError_.Text();
    lastError_.Clear();
    return text;
}
