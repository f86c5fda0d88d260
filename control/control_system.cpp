// Commands that act on the device as a whole: reboot, LED test, the manual
// download and the firmware upgrade.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "common/common_function.h"
#include "common/constants.h"
#include "common/errors.h"
#include "common/program_exec.h"
#include "common/unique_fd.h"
#include "common/upload.h"
#include "control/control_time.h"

namespace {

constexpr long long kSecondsToRestart = 150;
constexpr long long kSecondsToUpgrade = 300;
constexpr auto kUpgradeDelay = std::chrono::seconds(1);
constexpr std::size_t kMaxLanguageLength = 32;

// Files the daemon hands to root's shell must not be replaceable by another
// user: owned by root or by this daemon, and writable by no one else.
bool IsOwnedByUs(const struct stat& info) { return info.st_uid == 0 || info.st_uid == geteuid(); }
bool IsWritableByOthers(const struct stat& info) { return (info.st_mode & (S_IWGRP | S_IWOTH)) != 0; }

// The staging file as the take-over left it: a regular file of ours, not a
// link or a file someone else put under the well-known name meanwhile.
bool IsStagedByUs(const std::string& path) {
    const UniqueFd file(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat info {};
    return file.IsOpen() && fstat(file.Get(), &info) == 0 && S_ISREG(info.st_mode) && IsOwnedByUs(info);
}

bool IsReadable(const std::string& path) { return UniqueFd(open(path.c_str(), O_RDONLY | O_CLOEXEC)).IsOpen(); }

// The upgrade script the test script unpacked, and the directory holding it:
// neither a link nor anything another user owns or may write, so what was
// checked is what root runs a second later.
bool IsTrustedUpgradeScript(const std::string& script) {
    const std::string directory = script.substr(0, script.rfind('/'));
    struct stat folder {}, file {};
    return lstat(directory.c_str(), &folder) == 0 && S_ISDIR(folder.st_mode) && IsOwnedByUs(folder) &&
           !IsWritableByOthers(folder) && lstat(script.c_str(), &file) == 0 && S_ISREG(file.st_mode) &&
           IsOwnedByUs(file) && !IsWritableByOthers(file);
}

// The image uploaded with this very command, made the staging file only now
// that the dispatcher has accepted its sender. Once the upgrade starts it
// stays for the upgrade script; an image whose upgrade does not start is
// removed again. No later command runs with it: each one must carry its own
// upload, which replaces it.
class StagedUpload {
public:
    explicit StagedUpload(const std::string& bodyFile) { TakeOverUpload(bodyFile, SOURCE_BUSINESS); }
    ~StagedUpload() {
        if (!kept_) unlink(kPostFilePath.c_str());
    }
    StagedUpload(const StagedUpload&) = delete;
    StagedUpload& operator=(const StagedUpload&) = delete;
    void Keep() { kept_ = true; }

private:
    bool kept_ = false;
};

// In the background, with input and output on the null device in the form
// every /bin/sh reads alike (dash takes "&>" for "&" and ">"), so the shell
// ends at once and the script outlives the daemons it stops. The shell line
// is fixed; the script's path reaches it as $0, never as shell text.
void RunFirmwareScript() {
    vorn::ExecProgram({"sh", "-c", "nohup \"$0\" </dev/null >/dev/null 2>&1 &", kFirmwareScriptPath}, {0});
}

}  // namespace

Variant TimeLogsPart::Reboot(const Variant&) {
    CallModule(kMediadBusName, kStopChannelMember, Variant());
    CallModule(kReplaydBusName, kArchiveStopMember, Variant());
    RebootSoon();
    return MapVariant{{kRestartTime, kSecondsToRestart}};
}

Variant TimeLogsPart::SetLedTest(const Variant&) {
    SendSignal(kLedTestMember, Variant());
    return Variant();
}

Variant TimeLogsPart::GetDocumentation(const Variant& request) {
    const std::string where = WHERE;
    const std::string language = GetStringField(kDocumentationLang, request, where);
    // The language becomes part of a file name the gateway sends: no path
    // separators, no dots.
    if (Utf8Length(language) > kMaxLanguageLength ||
        !CheckAllowedCharacters(language, kLatinLetters + kDigits + "_-")) {
        ThrowError(SOURCE_BUSINESS, ErrorDetails(ARGUMENT, kDocumentationLang), where);
    }
    return MapVariant{{kExportType, "doc"}, {kExportName, kVornShareDir + kDocumentationPrefix + language + ".pdf"}};
}

Variant TimeLogsPart::UpgradeFirmware(const Variant& request) {
    const std::string where = WHERE;
    if (!HasField(kUploadFile, request)) ThrowError(SOURCE_BUSINESS, ErrorDetails(ARGUMENT, kUploadFile), where);
    if (!IsReadable(kTestFirmwareScript)) ThrowError(SOURCE_BUSINESS, ErrorDetails(ARGUMENT, kTestScript), where);
    StagedUpload staged(GetStringField(kUploadFile, request, where));
    if (!IsStagedByUs(kPostFilePath)) ThrowError(SOURCE_BUSINESS, ErrorDetails(ARGUMENT, "post_file"), where);

    vorn::ExecProgram({kTestFirmwareScript, kPostFilePath}, {0});
    if (!IsTrustedUpgradeScript(kFirmwareScriptPath)) {
        ThrowError(SOURCE_BUSINESS, ErrorDetails(ARGUMENT, kUpgradeScript), where);
    }
    // The script starts a moment after the reply is out and finds the image
    // where the test script checked it.
    Defer(kUpgradeDelay, RunFirmwareScript);
    staged.Keep();
    return MapVariant{{kUpgradeTime, kSecondsToUpgrade}};
}
