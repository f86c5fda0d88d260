/*
 * Builds a download's CGI header block, with the file name cleaned so that it stays inside one
 * quoted header line.
 */
#include "webapi/download_header.h"

namespace vorn {

std::string SafeDownloadName(const std::string& name) {
    std::string safe = name;
    for (char& c : safe) {
        const auto byte = static_cast<unsigned char>(c);
        // Bytes are compared as unsigned, so UTF-8 bytes of 0x80 and above pass unchanged. For
        // example, a/b"c becomes a_b_c.
        if (byte < 0x20 || byte == 0x7f || c == '"' || c == '\\' || c == '/') c = '_';
    }
    return safe;
}

std::string DownloadHeader(const std::string& contentType, const std::string& fileName,
                           std::optional<uint64_t> contentLength) {
    std::string header = "Content-type: " + contentType + "\r\nContent-Disposition: attachment; filename=\"" +
                         SafeDownloadName(fileName) + "\"\r\n";
    if (contentLength) header += "Content-Length: " + std::to_string(*contentLength) + "\r\n";
    return header + "\r\n";
}

}  // namespace vorn
