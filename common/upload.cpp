#include "webapi/upload.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "common/constants.h"
#include "common/devices/unique_fd.h"
#include "common/errors.h"
#include "common/paths.h"

namespace vorn {

namespace {

const std::string kBodyFileParam = "REQUEST_BODY_FILE";

[[noreturn]] void Refuse(const std::string& where) {
    ThrowError(SOURCE_FAST_CGI, ErrorDetails(ARGUMENT, kBodyFileParam), where);
}

[[noreturn]] void Fail(const std::string& what, int error, const std::string& where) {
    ThrowError(SOURCE_FAST_CGI, ErrorDetails(UNKNOWN, what + ": " + std::strerror(error)), where);
}

// True when `path` names an entry below `directory`, both resolved.
bool IsBelow(const std::string& path, const std::string& directory) {
    std::error_code error;
    const auto base = std::filesystem::canonical(directory, error);
    if (error) return false;
    const auto parent = std::filesystem::canonical(std::filesystem::path(path).parent_path(), error);
    if (error) return false;
    const auto relative = parent.lexically_relative(base);
    return !relative.empty() && *relative.begin() != "..";
}

void CopyAll(int from, int to, const std::string& where) {
    char block[64 * 1024];
    for (;;) {
        const ssize_t got = read(from, block, sizeof(block));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) Fail("read upload", errno, where);
        if (got == 0) return;
        for (ssize_t done = 0; done < got;) {
            const ssize_t put = write(to, block + done, static_cast<size_t>(got - done));
            if (put < 0 && errno == EINTR) continue;
            if (put < 0) Fail("write " + kPostFilePath, errno, where);
            done += put;
        }
    }
}

}  // namespace

const std::string& UploadBodyDirectory() {
    static const std::string directory = RootPath("/var/lib/nginx/body");
    return directory;
}

void TakeOverUpload(const std::string& bodyFile) {
    const std::string where = WHERE;
    if (bodyFile.empty() || bodyFile.front() != '/' || !IsBelow(bodyFile, UploadBodyDirectory())) Refuse(where);
    const UniqueFd source(open(bodyFile.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat info {};
    if (!source.IsOpen() || fstat(source.Get(), &info) != 0 || !S_ISREG(info.st_mode)) Refuse(where);

    std::string temporary = kPostFilePath + ".XXXXXX";
    const UniqueFd target(mkostemp(temporary.data(), O_CLOEXEC));
    if (!target.IsOpen()) Fail("create " + temporary, errno, where);
    try {
        CopyAll(source.Get(), target.Get(), where);
        if (fsync(target.Get()) != 0) Fail("sync " + temporary, errno, where);
        if (rename(temporary.c_str(), kPostFilePath.c_str()) != 0) Fail("rename to " + kPostFilePath, errno, where);
    } catch (...) {
        unlink(temporary.c_str());
        throw;
    }
}

}  // namespace vorn
