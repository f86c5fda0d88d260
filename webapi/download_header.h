#pragma once
// The header block of a download.

#include <cstdint>
#include <optional>
#include <string>

namespace vorn {

// The file name as it may stand in a quoted header value: control
// characters, quotes, backslashes and "/" become "_", so a name can neither
// add a header line nor name a directory.
std::string SafeDownloadName(const std::string& name);

// Content-type, Content-Disposition with the quoted safe name, the length
// when it is known, and the empty line.
std::string DownloadHeader(const std::string& contentType, const std::string& fileName,
                           std::optional<uint64_t> contentLength);

}  // namespace vorn
