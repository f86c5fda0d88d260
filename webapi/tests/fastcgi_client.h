#pragma once
// A FastCGI client straight to webd's port, as the web server talks to it.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <string>

namespace webd_test {

// A FastCGI client straight to webd's port, sending exactly these
// parameters and this body (the web server is left out, so nothing is
// checked or filled in): what webd wrote back, headers and all.
inline std::string FastCgiExchange(int port, const std::map<std::string, std::string>& params, const std::string& body = {}) {
    const auto record = [](unsigned char type, const std::string& content) {
        std::string bytes{1, static_cast<char>(type), 0, 1, static_cast<char>(content.size() >> 8),
                          static_cast<char>(content.size() & 0xff), 0, 0};
        return bytes + content;
    };
    const auto length = [](size_t size) {
        if (size < 128) return std::string(1, static_cast<char>(size));
        return std::string{static_cast<char>(0x80 | (size >> 24)), static_cast<char>(size >> 16),
                           static_cast<char>(size >> 8), static_cast<char>(size)};
    };
    std::string pairs;
    for (const auto& [name, value] : params) pairs += length(name.size()) + length(value.size()) + name + value;
    std::string request = record(1, std::string{0, 1, 0, 0, 0, 0, 0, 0});  // responder, close after
    for (size_t i = 0; i < pairs.size(); i += 65535) request += record(4, pairs.substr(i, 65535));
    request += record(4, "");
    for (size_t i = 0; i < body.size(); i += 65535) request += record(5, body.substr(i, 65535));
    request += record(5, "");

    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string received;
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
        send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
        char buffer[65536];
        for (ssize_t got; (got = recv(fd, buffer, sizeof(buffer), 0)) > 0;) received.append(buffer, got);
    }
    close(fd);
    // The STDOUT records' content.
    std::string out;
    for (size_t at = 0; at + 8 <= received.size();) {
        const auto type = static_cast<unsigned char>(received[at + 1]);
        const size_t size = (static_cast<unsigned char>(received[at + 4]) << 8) | static_cast<unsigned char>(received[at + 5]);
        const size_t padding = static_cast<unsigned char>(received[at + 6]);
        if (type == 6) out += received.substr(at + 8, size);
        at += 8 + size + padding;
    }
    return out;
}

}  // namespace webd_test
