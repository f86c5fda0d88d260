#pragma once
// The end of a daemon's waits for a database file. A daemon that stops sets
// a deadline for a file it must not wait on for long (config.db, which
// another program may hold): from then on no wait of the process for that
// file, for its lock or in SQLite's busy handler, lasts past the deadline,
// whatever the holder does; past it each access tries once without waiting.
// Waits for other files keep their own limits.

#include <chrono>
#include <string>

// Any thread; a later deadline for the same path replaces the earlier one.
void EndDatabaseWaitsBy(const std::string& path, std::chrono::steady_clock::time_point deadline);

// `wait` cut to what is left before the path's deadline (zero once it has
// passed); `wait` itself while the process set none for the path. A
// negative `wait` stands for no limit.
std::chrono::milliseconds LimitDatabaseWait(const std::string& path, std::chrono::milliseconds wait);
