#pragma once
// The names the recorder gives its chunk files, and the check that a name
// read back from a slot's storage.db still has that form. storage.db lives on
// removable media, so a name from it is joined to a mount path, or handed to
// a tool, only after this check: "2024-05-01_12-30-00.h264_0",
// "2024-05-01_12-30-00_2.h264_0.index" and "2024-05-01_12-30-00.pcm16_1" pass;
// "../x", "a/b", "$(reboot)" or a name with a newline never do. The storage
// code, the control daemon's export descriptors and the download gateway all
// use this one check.

#include <string>
#include <string_view>

namespace vorn {

// True for "YYYY-MM-DD_HH-MM-SS", an optional "_N", "." and the stream's
// extension (lower-case letters, digits and inner hyphens, as in "a-law",
// optionally "_N": the recorder's pad name), optionally followed by ".index".
bool IsRecordedFileName(std::string_view name);

// The name for a log line: printable ASCII kept, every other byte written as
// "\xNN", cut after 64 characters, so a crafted name cannot forge log lines.
std::string PrintableFileName(std::string_view name);

}  // namespace vorn
