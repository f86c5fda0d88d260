/*
 * Lends connections from an idle stack under the mutex, connects a new one outside the lock when
 * none is idle, and takes each back when its Lease is destroyed.
 */
#include "common/dbus/caller_connections.h"

CallerConnections::Lease::~Lease() {
    // A moved-from Lease holds null and gives nothing back.
    if (connection_) pool_->GiveBack(std::move(connection_));
}

std::optional<CallerConnections::Lease> CallerConnections::Borrow() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!idle_.empty()) {
            std::unique_ptr<BusConnection> connection = std::move(idle_.back());
            idle_.pop_back();
            return std::make_optional<Lease>(*this, std::move(connection));
        }
    }
    auto connection = std::make_unique<BusConnection>();
    if (connection->Connect() != 0) return std::nullopt;
    return std::make_optional<Lease>(*this, std::move(connection));
}

void CallerConnections::GiveBack(std::unique_ptr<BusConnection> connection) {
    // A connection that lost the bus is dropped instead of kept for the next borrower.
    if (!dbus_connection_get_is_connected(connection->Raw())) return;
    std::lock_guard<std::mutex> lock(mutex_);
    idle_.push_back(std::move(connection));
}
