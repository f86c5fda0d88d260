/*
 * Writes the plain-text copy. The constructor opens the file once for appending. Each Append drops
 * the "<PRI>" prefix, escapes control bytes and issues a single write of the finished line.
 */
#include "platform/logger/messages_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace syslogd {

MessagesFile::MessagesFile(const std::string& path)
    : fd_(open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640)) {
    if (!fd_.IsOpen()) throw std::runtime_error("cannot open " + path + ": " + std::strerror(errno));
}

void MessagesFile::Append(std::string_view datagram) {
    if (!datagram.empty() && datagram.front() == '<') {
        const auto close = datagram.find('>');
        // The prefix goes whenever a ">" sits within the first five bytes; the characters between
        // the brackets are not checked.
        if (close != std::string_view::npos && close <= 4) datagram.remove_prefix(close + 1);
    }
    std::string line;
    line.reserve(datagram.size() + 1);
    for (const char c : datagram) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) {
            char escaped[8];
            // Each control byte becomes "#" and three octal digits: a line feed (0x0A) gives
            // "#012" and DEL gives "#177". Bytes from 0x80 up pass through unchanged.
            std::snprintf(escaped, sizeof(escaped), "#%03o", byte);
            line += escaped;
        } else {
            line += c;
        }
    }
    line += '\n';
    // One write per line: with O_APPEND lines of concurrent writers never mix.
    [[maybe_unused]] const ssize_t written = write(fd_.Get(), line.data(), line.size());
}

}  // namespace syslogd
