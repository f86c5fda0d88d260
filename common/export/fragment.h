#pragma once
// One recorded data file opened for an export.

#include <cstdint>
#include <memory>
#include <string>

#include "common/unique_fd.h"

namespace Export {

class Writer;

// Throws std::runtime_error "<what>: <strerror> (<errno>)", cut to 1023 characters.
[[noreturn]] void ThrowFileError(const char* what, int error);

// A recorded file opened read-only, with the reads an export makes of it.
class FileHandle {
public:
    // Opens read-only; "File open error: ..." on failure.
    explicit FileHandle(const std::string& path);

    // Size in bytes of the open file.
    int64_t Size() const;
    // Reads exactly size bytes at offset; "File read error: ..." when the file
    // ends first or the read fails.
    void ReadAt(uint64_t offset, void* data, size_t size) const;

private:
    UniqueFd fd_;
};

// A recorded data file: its size (1 to 2^31 - 1 bytes) and reads of byte
// ranges. Reads go through one window of consecutive bytes, so that the many
// small ranges of an export (video frames, audio blocks) cost about one read
// call per window rather than one per range.
class Fragment {
public:
    static constexpr uint32_t kWindowSize = 64 * 1024;

    // "File open error: ..." or "Invalid size of data file.".
    explicit Fragment(const std::string& path);
    virtual ~Fragment();
    Fragment(const Fragment&) = delete;
    Fragment& operator=(const Fragment&) = delete;

    uint32_t GetSize() const { return size_; }
    // Copies size bytes from offset to the writer. The range must be non-empty
    // and inside the file, else "Internal error: invalid parameters for
    // Fragment::Write().".
    void Write(uint32_t offset, uint32_t size, Writer& writer);

protected:
    bool IsValidRange(uint32_t offset, uint32_t size) const;
    // The size bytes at offset (size at most kWindowSize), valid until the
    // next read of this fragment.
    const uint8_t* Read(uint32_t offset, uint32_t size);

private:
    // Loads the window with the bytes from offset on.
    void Fill(uint32_t offset);

    FileHandle file_;
    uint32_t size_;
    std::unique_ptr<uint8_t[]> window_;
    uint32_t windowOffset_ = 0;
    uint32_t windowLength_ = 0;
};

} // namespace Export
