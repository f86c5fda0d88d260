#pragma once
// Bus connections lent to threads that call other daemons. A caller waits
// on a connection of its own for its reply, so the reply wakes the caller
// alone; on a shared connection it would first wake the thread that reads
// that connection, which then hands it over. One connection per caller at a
// time; a connection given back is kept for the next call, one that lost
// the bus is dropped.

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "common/dbus/bus_connection.h"

class CallerConnections {
public:
    // One connection, held for one call.
    class Lease {
    public:
        Lease(CallerConnections& pool, std::unique_ptr<BusConnection> connection)
            : pool_(&pool), connection_(std::move(connection)) {}
        ~Lease();
        Lease(Lease&& other) noexcept = default;
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        Lease& operator=(Lease&&) = delete;

        BusConnection& operator*() const { return *connection_; }
        BusConnection* operator->() const { return connection_.get(); }

    private:
        CallerConnections* pool_;
        std::unique_ptr<BusConnection> connection_;
    };

    CallerConnections() = default;
    CallerConnections(const CallerConnections&) = delete;
    CallerConnections& operator=(const CallerConnections&) = delete;

    // An idle connection, or a new one; nothing when the bus cannot be reached.
    std::optional<Lease> Borrow();

private:
    void GiveBack(std::unique_ptr<BusConnection> connection);

    std::mutex mutex_;
    std::vector<std::unique_ptr<BusConnection>> idle_;
};
