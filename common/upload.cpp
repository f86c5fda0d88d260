/*
 * Checks and takes over the body file a web server stored for an upload. OpenUploadBody is the
 * single gate: it refuses a name that is not absolute or whose resolved parent is not below
 * UploadBodyDirectory, then opens it without following a final link and refuses anything but a
 * regular file. CheckUploadBody runs only that gate. TakeOverUpload copies the open body into a
 * fresh temporary beside kPostFilePath, syncs it and renames it over that path, and unlinks the
 * temporary if any step throws.
 */
#include "common/upload.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "common/constants.h"
#include "common/paths.h"
#include "common/unique_fd.h"

namespace {

const std::string kBodyFileParam = "REQUEST_BODY_FILE";

[[noreturn]] void Refuse(ERRORS_SOURCE source, const std::string& where) {
    ThrowError(source, ErrorDetails(ARGUMENT, kBodyFileParam), where);
}

[[noreturn]] void Fail(ERRORS_SOURCE source, const std::string& what, int error, const std::string& where) {
    ThrowError(source, ErrorDetails(UNKNOWN, what + ": " + std::strerror(error)), where);
}

// True when `path` names an entry below `directory`, both resolved.
bool IsBelow(const std::string& path, const std::string& directory) {
    std::error_code error;
    const auto base = std::filesystem::canonical(directory, error);
    if (error) return false;
    // Only the parent is resolved, so a link as the last name is not followed here; O_NOFOLLOW
    // refuses it at open. With the body directory /r/body, /r/body/07/12 gives the relative path
    // 07 and passes, a file right in /r/body gives . and passes, and /r/tmp/x gives ../tmp/x and
    // fails.
    const auto parent = std::filesystem::canonical(std::filesystem::path(path).parent_path(), error);
    if (error) return false;
    const auto relative = parent.lexically_relative(base);
    return !relative.empty() && *relative.begin() != "..";
}

void CopyAll(int from, int to, ERRORS_SOURCE source, const std::string& where) {
    char block[64 * 1024];
    for (;;) {
        const ssize_t got = read(from, block, sizeof(block));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) Fail(source, "read upload", errno, where);
        if (got == 0) return;
        // write may store fewer bytes than asked, so the rest of the block is written again until
        // all of got is out.
        for (ssize_t done = 0; done < got;) {
            const ssize_t put = write(to, block + done, static_cast<size_t>(got - done));
            if (put < 0 && errno == EINTR) continue;
            if (put < 0) Fail(source, "write " + kPostFilePath, errno, where);
            done += put;
        }
    }
}

// The body, opened; refused unless it is a regular file in the body directory.
UniqueFd OpenUploadBody(const std::string& bodyFile, ERRORS_SOURCE source, const std::string& where) {
    if (bodyFile.empty() || bodyFile.front() != '/' || !IsBelow(bodyFile, UploadBodyDirectory())) Refuse(source, where);
    // O_NONBLOCK keeps open from waiting on a FIFO, which the S_ISREG test then refuses.
    UniqueFd body(open(bodyFile.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat info {};
    if (!body.IsOpen() || fstat(body.Get(), &info) != 0 || !S_ISREG(info.st_mode)) Refuse(source, where);
    return body;
}

}  // namespace

const std::string kUploadFile = "upload_file";

std::string EchoedRequestText(const Variant& request) {
    if (!request.is<MapVariant>() || !HasField(kUploadFile, request)) return VariantToText(request);
    MapVariant echoed = request.get<MapVariant>();
    echoed.erase(kUploadFile);
    return VariantToText(echoed);
}

const std::string& UploadBodyDirectory() {
    static const std::string directory = RootPath("/var/lib/nginx/body");
    return directory;
}

void CheckUploadBody(const std::string& bodyFile, ERRORS_SOURCE source) { OpenUploadBody(bodyFile, source, WHERE); }

void TakeOverUpload(const std::string& bodyFile, ERRORS_SOURCE source) {
    const std::string where = WHERE;
    const UniqueFd body = OpenUploadBody(bodyFile, source, where);
    std::string temporary = kPostFilePath + ".XXXXXX";
    // mkostemp fills in the X's in place, so temporary then names the created file for rename and
    // unlink. Because it lies beside kPostFilePath, the rename replaces that file in one step.
    const UniqueFd target(mkostemp(temporary.data(), O_CLOEXEC));
    if (!target.IsOpen()) Fail(source, "create " + temporary, errno, where);
    try {
        CopyAll(body.Get(), target.Get(), source, where);
        if (fsync(target.Get()) != 0) Fail(source, "sync " + temporary, errno, where);
        if (rename(temporary.c_str(), kPostFilePath.c_str()) != 0) {
            Fail(source, "rename to " + kPostFilePath, errno, where);
        }
    } catch (...) {
        unlink(temporary.c_str());
        throw;
    }
}
