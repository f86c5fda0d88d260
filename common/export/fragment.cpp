/*
 * Opens recorded files read-only and copies byte ranges out of them. FileHandle wraps the
 * descriptor and turns failed or short reads into exceptions through ThrowFileError. Fragment
 * keeps the file size and one lazily allocated window buffer, which Write and Read refill through
 * Fill whenever the wanted bytes fall outside it, so that consecutive ranges mostly find their
 * bytes already loaded.
 */
#include "common/export/fragment.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

#include "common/export/writer.h"

namespace Export {

void ThrowFileError(const char* what, int error) {
    char message[1024];
    std::snprintf(message, sizeof message, "%s: %s (%d)", what, std::strerror(error), error);
    throw std::runtime_error(message);
}

// O_CLOEXEC keeps the descriptor out of processes started through exec.
FileHandle::FileHandle(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    if (!fd_.IsOpen()) ThrowFileError("File open error", errno);
}

int64_t FileHandle::Size() const {
    struct stat status;
    if (::fstat(fd_.Get(), &status) != 0) ThrowFileError("File read error", errno);
    return status.st_size;
}

void FileHandle::ReadAt(uint64_t offset, void* data, size_t size) const {
    auto* out = static_cast<uint8_t*>(data);
    // pread may return fewer bytes than asked for; the loop carries on from where it stopped, and
    // it retries a read that a signal interrupted.
    while (size > 0) {
        const ssize_t got = ::pread(fd_.Get(), out, size, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR) continue;
        // A file that ends before the range (cut short, or shrunk since it was
        // opened) is an input/output error of the export.
        if (got <= 0) ThrowFileError("File read error", got < 0 ? errno : EIO);
        out += got;
        offset += static_cast<uint64_t>(got);
        size -= static_cast<size_t>(got);
    }
}

Fragment::Fragment(const std::string& path) : file_(path) {
    const int64_t size = file_.Size();
    // The upper bound lets every offset and size in the file fit in uint32_t.
    if (size <= 0 || size > std::numeric_limits<int32_t>::max())
        throw std::runtime_error("Invalid size of data file.");
    size_ = static_cast<uint32_t>(size);
}

Fragment::~Fragment() = default;

bool Fragment::IsValidRange(uint32_t offset, uint32_t size) const {
    // The sum is taken in 64 bits: in 32 bits, offset 0xFFFFFFF0 with size 0x20 would wrap to 0x10
    // and pass.
    return size > 0 && uint64_t{offset} + size <= size_;
}

void Fragment::Write(uint32_t offset, uint32_t size, Writer& writer) {
    if (!IsValidRange(offset, size))
        throw std::runtime_error("Internal error: invalid parameters for Fragment::Write().");
    while (size > 0) {
        if (offset < windowOffset_ || offset >= windowOffset_ + windowLength_) Fill(offset);
        // With the window at 65536 holding 65536 bytes, offset 100000 and size 50000 give a piece
        // of 31072; the next pass starts at 131072, outside the window, and refills.
        const uint32_t inWindow = windowOffset_ + windowLength_ - offset;
        const uint32_t piece = std::min(size, inWindow);
        writer.Write(window_.get() + (offset - windowOffset_), piece);
        offset += piece;
        size -= piece;
    }
}

const uint8_t* Fragment::Read(uint32_t offset, uint32_t size) {
    if (offset < windowOffset_ || uint64_t{offset} + size > uint64_t{windowOffset_} + windowLength_) Fill(offset);
    return window_.get() + (offset - windowOffset_);
}

void Fragment::Fill(uint32_t offset) {
    // The buffer is allocated on first use and then kept; its bytes are left uninitialized because
    // the read overwrites them.
    if (!window_) window_ = std::make_unique_for_overwrite<uint8_t[]>(kWindowSize);
    windowLength_ = 0;  // a failed read leaves no stale window behind
    // Near the end only the rest of the file is loaded: filling a 70000-byte file at 65536 loads
    // 4464 bytes.
    const uint32_t length = std::min(kWindowSize, size_ - offset);
    file_.ReadAt(offset, window_.get(), length);
    windowOffset_ = offset;
    windowLength_ = length;
}

} // namespace Export
