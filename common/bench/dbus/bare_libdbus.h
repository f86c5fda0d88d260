/*
 * Lets the benchmarks exchange an a(sv) body over bare libdbus. BareWrite builds that body from
 * key/text/number items and BareRead parses it back into BareValue records. BareServer claims a
 * bus name on a private system-bus connection and pumps it on its own thread, answering matching
 * calls in a method return; Start must succeed before there is a thread for Stop to join.
 * RoundTrip is the client side: it sends one call and blocks for the parsed reply.
 * RerunOnPrivateBus replaces the process with a wrapper that runs it again with a bus.
 */
#pragma once
// A client and an echo server written on bare libdbus, the yardstick the
// benchmarks measure the system's own D-Bus code against: the server answers
// every call of `member` with the a(sv) body it received.

#include <dbus/dbus.h>
#include <unistd.h>

#include <cstdio>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace bare_dbus {

// The request: five texts and five integers, as a command map looks.
struct Entry {
    const char* key;
    const char* text;  // null for an integer
    // Used only when text is null; BareWrite then sends it as an int64 variant.
    long long number;
};
// BareWrite turns each entry into one (sv) struct, in this order.
inline const Entry kRequest[] = {
    {"act", "get_record_channel_state", 0},
    {"count", nullptr, 10},
    {"export_type", "avi", 0},
    {"ip", "192.168.2.10", 0},
    {"offset", nullptr, 0},
    {"record_channel_id", nullptr, 3},
    {"session", "0123456789abcdef0123456789abcdef", 0},
    {"storage_slot_id", nullptr, 1},
    {"timestamp", nullptr, 1700000000},
    {"user_login", "admin", 0},
};


// One parsed entry. type holds the variant's D-Bus type code, and only the matching text or number
// is filled; the other stays zero from value-initialisation.
struct BareValue {
    const char* key;
    int type;
    const char* text;
    dbus_int64_t number;
};

// Reads the a(sv) body into `values`; false when it is not one.
inline bool BareRead(DBusMessage* message, std::vector<BareValue>& values) {
    // Every false return comes before the loop, so on failure values is left empty.
    values.clear();
    DBusMessageIter body, variant, array;
    // Expects one top-level variant wrapping the array, the layout BareWrite produces, not a bare
    // array argument.
    if (!dbus_message_iter_init(message, &body) || dbus_message_iter_get_arg_type(&body) != DBUS_TYPE_VARIANT) {
        return false;
    }
    dbus_message_iter_recurse(&body, &variant);
    if (dbus_message_iter_get_arg_type(&variant) != DBUS_TYPE_ARRAY) return false;
    dbus_message_iter_recurse(&variant, &array);
    // Iteration ends at the array's end, where the argument type is no longer a struct.
    while (dbus_message_iter_get_arg_type(&array) == DBUS_TYPE_STRUCT) {
        DBusMessageIter entry, value;
        BareValue item{};
        dbus_message_iter_recurse(&array, &entry);
        dbus_message_iter_get_basic(&entry, &item.key);
        dbus_message_iter_next(&entry);
        dbus_message_iter_recurse(&entry, &value);
        // Types other than string and int64 are kept with their type code but no value; the server
        // drops them.
        item.type = dbus_message_iter_get_arg_type(&value);
        if (item.type == DBUS_TYPE_STRING) dbus_message_iter_get_basic(&value, &item.text);
        if (item.type == DBUS_TYPE_INT64) dbus_message_iter_get_basic(&value, &item.number);
        values.push_back(item);
        dbus_message_iter_next(&array);
    }
    return true;
}

// Values may be any range whose items have key, text and number members, so both Entry and
// Outgoing fit. Containers are closed innermost first to finish each nested signature.
template <class Values>
void BareWrite(DBusMessage* message, const Values& values) {
    DBusMessageIter body, variant, array;
    dbus_message_iter_init_append(message, &body);
    dbus_message_iter_open_container(&body, DBUS_TYPE_VARIANT, "a(sv)", &variant);
    dbus_message_iter_open_container(&variant, DBUS_TYPE_ARRAY, "(sv)", &array);
    for (const auto& item : values) {
        DBusMessageIter entry, value;
        dbus_message_iter_open_container(&array, DBUS_TYPE_STRUCT, nullptr, &entry);
        dbus_message_iter_append_basic(&entry, DBUS_TYPE_STRING, &item.key);
        if (item.text != nullptr) {
            dbus_message_iter_open_container(&entry, DBUS_TYPE_VARIANT, "s", &value);
            dbus_message_iter_append_basic(&value, DBUS_TYPE_STRING, &item.text);
        } else {
            // append_basic reads through a pointer of the exact D-Bus type, so the number is
            // copied into a dbus_int64_t first.
            const dbus_int64_t number = item.number;
            dbus_message_iter_open_container(&entry, DBUS_TYPE_VARIANT, "x", &value);
            dbus_message_iter_append_basic(&value, DBUS_TYPE_INT64, &number);
        }
        dbus_message_iter_close_container(&entry, &value);
        dbus_message_iter_close_container(&array, &entry);
    }
    dbus_message_iter_close_container(&variant, &array);
    dbus_message_iter_close_container(&body, &variant);
}

// A private connection is not the shared one dbus_bus_get returns, so closing it touches nothing
// else. Errors are discarded and show only as null. Turning off exit-on-disconnect stops a lost
// bus from ending the benchmark process.
inline DBusConnection* BareConnect() {
    DBusError error;
    dbus_error_init(&error);
    DBusConnection* connection = dbus_bus_get_private(DBUS_BUS_SYSTEM, &error);
    dbus_error_free(&error);
    if (connection) dbus_connection_set_exit_on_disconnect(connection, FALSE);
    return connection;
}

// libdbus requires a private connection to be closed before its last reference is dropped.
inline void BareClose(DBusConnection* connection) {
    dbus_connection_close(connection);
    dbus_connection_unref(connection);
}

class BareServer {
public:
    BareServer(const char* name, const char* interface, const char* member)
        : name_(name), interface_(interface), member_(member) {}

    // Any answer other than primary owner, such as being queued, fails. The connection then stays
    // open until Stop, and no thread starts.
    bool Start() {
        connection_ = BareConnect();
        if (connection_ == nullptr) return false;
        DBusError error;
        dbus_error_init(&error);
        const int answer = dbus_bus_request_name(connection_, name_, DBUS_NAME_FLAG_REPLACE_EXISTING, &error);
        dbus_error_free(&error);
        if (answer != DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER) return false;
        thread_ = std::thread([this] { Run(); });
        return true;
    }
    // Run checks stop_ at least every 100 ms, which bounds how long the join waits.
    void Stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (connection_) BareClose(connection_);
    }

private:
    struct Outgoing {
        const char* key;
        const char* text;
        dbus_int64_t number;
    };

    void Run() {
        std::vector<BareValue> values;
        std::vector<Outgoing> reply;
        while (!stop_) {
            // Waits up to 100 ms for I/O, then drains every queued message before checking stop_
            // again.
            dbus_connection_read_write(connection_, 100);
            while (DBusMessage* message = dbus_connection_pop_message(connection_)) {
                // Signals, other members and bodies that fail to parse are released without a
                // reply.
                if (dbus_message_is_method_call(message, interface_, member_) && BareRead(message, values)) {
                    reply.clear();
                    for (const BareValue& value : values) {
                        if (value.type == DBUS_TYPE_STRING || value.type == DBUS_TYPE_INT64) {
                            reply.push_back({value.key, value.type == DBUS_TYPE_STRING ? value.text : nullptr,
                                             value.number});
                        }
                    }
                    DBusMessage* answer = dbus_message_new_method_return(message);
                    BareWrite(answer, reply);
                    dbus_connection_send(connection_, answer, nullptr);
                    // Flushing sends the reply now rather than at the next read_write, which would
                    // add up to 100 ms to the client's wait.
                    dbus_connection_flush(connection_);
                    dbus_message_unref(answer);
                }
                dbus_message_unref(message);
            }
        }
    }

    // Kept as raw pointers, so the strings must outlive the server.
    const char* name_;
    const char* interface_;
    const char* member_;
    DBusConnection* connection_ = nullptr;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};


// One call of `member` on `name` carrying `values`; false on any failure.
template <class Values>
bool RoundTrip(DBusConnection* client, const char* name, const char* interface, const char* member,
               const Values& values, std::vector<BareValue>& answer, int timeoutMs) {
    DBusMessage* call = dbus_message_new_method_call(name, "/", interface, member);
    BareWrite(call, values);
    DBusError error;
    dbus_error_init(&error);
    // Blocks for up to timeoutMs. On a timeout or an error reply, reply is null and the error
    // detail is freed unread.
    DBusMessage* reply = dbus_connection_send_with_reply_and_block(client, call, timeoutMs, &error);
    dbus_message_unref(call);
    const bool read = reply != nullptr && BareRead(reply, answer);
    dbus_error_free(&error);
    if (reply) dbus_message_unref(reply);
    return read;
}

// A benchmark started without a bus runs itself again under the private-bus
// wrapper, which provides one. Returns only when that fails.
inline int RerunOnPrivateBus(const char* wrapper, int argc, char** argv) {
    // argv becomes the wrapper, this executable, then the original arguments without argv[0]. The
    // buffer is zero-filled and readlink is given one byte less, because readlink does not write a
    // terminator. execv returns only on failure.
    std::vector<char*> args{const_cast<char*>(wrapper)};
    char self[4096] = {};
    if (readlink("/proc/self/exe", self, sizeof(self) - 1) <= 0) return 1;
    args.push_back(self);
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    execv(args[0], args.data());
    std::perror("with-private-bus");
    return 1;
}

}  // namespace bare_dbus
