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
constexpr auto kUpgradeCheck = std::chrono::seconds(1);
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

// One command's attempt at an upgrade. It takes the upgrade first, refused
// while another one is under way, so that it never touches that one's image
// or script; then it makes its own upload the staging file. A command that
// does not start its upgrade gives both back: no image of it stays.
class UpgradeAttempt {
public:
    UpgradeAttempt(FirmwareUpgrade& upgrade, const std::string& where) : upgrade_(upgrade) {
        if (!upgrade_.Claim()) ThrowError(SOURCE_BUSINESS, ErrorDetails(UPGRADE), where);
    }
    ~UpgradeAttempt() {
        if (started_) return;
        if (staged_) unlink(kPostFilePath.c_str());
        upgrade_.Drop();
    }
    UpgradeAttempt(const UpgradeAttempt&) = delete;
    UpgradeAttempt& operator=(const UpgradeAttempt&) = delete;

    // The image uploaded with this very command, made the staging file only
    // now that the dispatcher has accepted its sender.
    void Stage(const std::string& bodyFile) {
        TakeOverUpload(bodyFile, SOURCE_BUSINESS);
        staged_ = true;
    }
    // The upgrade starts: its image stays for its script.
    void Started() { started_ = true; }

private:
    FirmwareUpgrade& upgrade_;
    bool staged_ = false;
    bool started_ = false;
};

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
    UpgradeAttempt attempt(upgrade_, where);
    if (!IsReadable(kTestFirmwareScript)) ThrowError(SOURCE_BUSINESS, ErrorDetails(ARGUMENT, kTestScript), where);
    attempt.Stage(GetStringField(kUploadFile, request, where));
    if (!IsStagedByUs(kPostFilePath)) ThrowError(SOURCE_BUSINESS, ErrorDetails(ARGUMENT, "post_file"), where);

    vorn::ExecProgram({kTestFirmwareScript, kPostFilePath}, {0});
    if (!IsTrustedUpgradeScript(kFirmwareScriptPath)) {
        ThrowError(SOURCE_BUSINESS, ErrorDetails(ARGUMENT, kUpgradeScript), where);
    }
    // The script starts a moment after the reply is out and finds the image
    // where the test script checked it.
    Defer(kUpgradeDelay, [this] { StartUpgradeScript(); });
    attempt.Started();
    return MapVariant{{kUpgradeTime, kSecondsToUpgrade}};
}

// In the background, outliving the daemons it stops: nohup, with input and
// output on the null device. Until it ends, no other upgrade begins.
void TimeLogsPart::StartUpgradeScript() {
    upgrade_.Start(kFirmwareScriptPath);
    CollectUpgradeScript();
}

// The script's end is collected soon after it comes, not left as a zombie
// until the next upgrade asks.
void TimeLogsPart::CollectUpgradeScript() {
    if (upgrade_.UnderWay()) Defer(kUpgradeCheck, [this] { CollectUpgradeScript(); });
}
