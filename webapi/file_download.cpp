// The downloads that are files: the documentation and the log archive.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <utility>
#include <vector>

#include "common/common_function.h"
#include "common/constants.h"
#include "common/devices/unique_fd.h"
#include "common/errors.h"
#include "common/paths.h"
#include "common/program_exec.h"
#include "webapi/download_header.h"
#include "webapi/export_download.h"
#include "webapi/json_replies.h"

namespace vorn {

namespace {

constexpr size_t kBlockSize = 64 * 1024;

// Opens a regular file for reading; closed handle when that fails.
UniqueFd OpenRegularFile(const std::string& path, uint64_t& size) {
    UniqueFd file(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat info {};
    if (!file.IsOpen() || fstat(file.Get(), &info) != 0 || !S_ISREG(info.st_mode)) return UniqueFd();
    size = static_cast<uint64_t>(info.st_size);
    return file;
}

// Sends the file with its header; the body ends short when the client goes.
void SendFile(const UniqueFd& file, uint64_t size, const std::string& contentType, const std::string& fileName,
              HttpOutput& out) {
    out.Write(DownloadHeader(contentType, fileName, size));
    std::unique_ptr<char[]> block(new char[kBlockSize]);
    for (;;) {
        const ssize_t got = read(file.Get(), block.get(), kBlockSize);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        if (!out.Write(block.get(), static_cast<size_t>(got))) {
            ThrowError(SOURCE_FAST_CGI, ErrorDetails(FAST_CGI_EXPORT, "Export error. Code: " + out.LastError()), WHERE);
        }
    }
}

// A directory of one log export, removed with everything in it (links are
// removed, never followed).
class ScratchDirectory {
public:
    ScratchDirectory() {
        std::string pattern = RootPath("/tmp/export_logs.XXXXXX");
        if (mkdtemp(pattern.data()) == nullptr) {
            ThrowError(SOURCE_FAST_CGI, ErrorDetails(EXEC_COMMAND, "mkdtemp " + pattern), WHERE);
        }
        path_ = pattern;
    }
    ~ScratchDirectory() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    ScratchDirectory(const ScratchDirectory&) = delete;
    ScratchDirectory& operator=(const ScratchDirectory&) = delete;
    const std::string& Path() const { return path_; }

private:
    std::string path_;
};

// What the log archive holds besides the logs: the file name and the tool
// whose output it is.
const std::pair<const char*, std::vector<std::string>> kSystemReports[] = {
    {"mount", {"mount"}},
    {"df", {"df", "-h"}},
    {"ps", {"ps", "aux"}},
    {"lsof", {"lsof"}},
    {"dmesg", {"dmesg", "--ctime", "--show-delta"}},
    {"top", {"top", "-n", "1"}},
};

[[noreturn]] void FailStep(const std::string& step, const std::error_code& error) {
    ThrowError(SOURCE_BUSINESS, ErrorDetails(EXEC_COMMAND, step + " : " + error.message()), WHERE);
}

void MakeDirectory(const std::string& path) {
    std::error_code error;
    if (!std::filesystem::create_directories(path, error) && error) FailStep("mkdir -p " + path, error);
}

void Link(const std::string& target, const std::string& path) {
    std::error_code error;
    std::filesystem::create_symlink(target, path, error);
    if (error) FailStep("ln -s " + target + " " + path, error);
}

// A report is whatever the tool printed, also when it failed or is missing:
// the archive goes out without what could not be had.
void WriteReport(const std::vector<std::string>& command, const std::string& path) {
    std::ofstream(path, std::ios::trunc) << RunProgram(command).output;
}

}  // namespace

void ExportDoc(const std::string& path, DownloadTarget target) {
    const std::string name = Basename(path);
    if (name.empty() || name == "." || name == ".." || path != kVornShareDir + name) {
        ThrowError(SOURCE_FAST_CGI, ErrorDetails(ARGUMENT, kExportName), WHERE);
    }
    uint64_t size = 0;
    const UniqueFd file = OpenRegularFile(path, size);
    if (!file.IsOpen()) {
        ResponseNotFound(target.out);
        ThrowError(SOURCE_FAST_CGI, ErrorDetails(DOC_NOT_FIND, name), WHERE);
    }
    SendFile(file, size, "application/octet-stream", name, target.out);
}

void ExportLog(const std::string& fileName, DownloadTarget target) {
    // Each export has its own directory, so parallel exports never remove
    // each other's files; the archive is complete and checked before the
    // first byte goes out.
    const ScratchDirectory scratch;
    const std::string content = scratch.Path() + "/logs";
    const std::string archive = scratch.Path() + "/logs.zip";
    MakeDirectory(content);
    Link(RootPath("/var/log"), content + "/log");
    for (const auto& [name, command] : kSystemReports) WriteReport(command, content + "/" + name);
    Link(kConfigDatabasePath, content + "/config.db");
    // 18: a file vanished or could not be read; the archive is whole without it.
    ExecProgram({"/usr/bin/zip", "--recurse-paths", "--quiet", "-9", archive, "."}, {0, 18}, {.directory = content});

    uint64_t size = 0;
    const UniqueFd file = OpenRegularFile(archive, size);
    if (!file.IsOpen()) ThrowError(SOURCE_FAST_CGI, ErrorDetails(EXEC_COMMAND, "Export logs result"), WHERE);
    SendFile(file, size, "application/zip", fileName, target.out);
}

}  // namespace vorn
