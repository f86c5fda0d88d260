/*
 * Replaces a file's contents without a half-written state. The text goes into a uniquely named
 * hidden sibling, which is then given mode 0644, flushed, closed and renamed over the target. On
 * any failure the temporary file is unlinked and a std::system_error naming the target path is
 * thrown.
 */
#include "common/file_replace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "common/unique_fd.h"

namespace {

[[noreturn]] void Fail(const std::string& what, int error) {
    throw std::system_error(error, std::system_category(), what);
}

// Loops over short writes and retries on EINTR; any other error returns false and leaves errno set
// for the caller.
bool WriteWhole(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t written = write(fd, text.data() + done, text.size() - done);
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<std::size_t>(written);
    }
    return true;
}

}  // namespace

void ReplaceFileContents(const std::string& path, const std::string& text) {
    // The temporary file is a hidden sibling, so the rename stays on one file
    // system; a bare name has its sibling in the working directory.
    const auto nameStart = path.rfind('/') + 1;  // 0 without a slash
    // Example: "/etc/app.conf" gives "/etc/.app.conf.XXXXXX", and "app.conf" gives
    // ".app.conf.XXXXXX".
    const std::string pattern = path.substr(0, nameStart) + "." + path.substr(nameStart) + ".XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');

    // mkostemp replaces the X's in the buffer itself, which is why the name sits in a writable
    // vector.
    UniqueFd fd(mkostemp(name.data(), O_CLOEXEC));
    if (!fd.IsOpen()) Fail(path, errno);
    const std::string temporary(name.data());

    int error = 0;
    // Only the first failing step's errno is kept. A close error counts only when nothing failed
    // before it.
    if (fchmod(fd.Get(), 0644) != 0 || !WriteWhole(fd.Get(), text) || fsync(fd.Get()) != 0) error = errno;
    if (const int closed = fd.Close(); closed != 0 && error == 0) error = closed;
    // The rename runs only after a clean close, so the target never sees unflushed data.
    if (error == 0 && rename(temporary.c_str(), path.c_str()) != 0) error = errno;
    if (error != 0) {
        unlink(temporary.c_str());
        Fail(path, error);
    }
}
