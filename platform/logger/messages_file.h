#pragma once
// The plain-text copy of every received line for people reading the board's
// logs: one line per datagram, control characters written as "#ooo" (octal)
// so that a message holding a line feed stays on one line.

#include <string>
#include <string_view>

#include "common/unique_fd.h"

namespace syslogd {

class MessagesFile {
public:
    // Opens `path` for appending (created when missing); throws std::runtime_error.
    explicit MessagesFile(const std::string& path);

    // Appends the datagram without its "<PRI>" prefix; a failed write is
    // ignored (the database holds the line all the same).
    void Append(std::string_view datagram);

private:
    UniqueFd fd_;
};

}  // namespace syslogd
