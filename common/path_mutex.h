#pragma once
// Process-wide mutexes keyed by file path: the threads of one daemon exclude
// each other per database file or I2C bus before they take the file's flock,
// which excludes the other daemons.

#include <mutex>
#include <string>

// The mutex of a path; created on first use and never destroyed, so the
// reference stays valid for the life of the process. Thread-safe.
std::mutex& PathMutex(const std::string& path);
