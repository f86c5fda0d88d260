/*
 * Serialises upgrades under one mutex. Claim reserves the upgrade, and Drop or Start releases that
 * claim. The upgrade then stays under way until a non-blocking waitpid collects the script that
 * Start launched.
 */
#include "control/firmware_upgrade.h"

#include <sys/wait.h>

#include <cerrno>

#include "common/program_exec.h"

bool FirmwareUpgrade::Claim() {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (UnderWayLocked()) return false;
    claimed_ = true;
    return true;
}

void FirmwareUpgrade::Drop() {
    const std::lock_guard<std::mutex> lock(mutex_);
    claimed_ = false;
}

void FirmwareUpgrade::Start(const std::string& script) {
    const std::lock_guard<std::mutex> lock(mutex_);
    claimed_ = false;
    script_ = vorn::StartProgram({"nohup", script});
}

bool FirmwareUpgrade::UnderWay() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return UnderWayLocked();
}

bool FirmwareUpgrade::UnderWayLocked() {
    if (script_ > 0) {
        pid_t collected;
        do {
            // With WNOHANG this call returns 0 while the script still runs, so asking never blocks
            // the command; the loop retries only an interrupted call.
            collected = waitpid(script_, nullptr, WNOHANG);
        } while (collected < 0 && errno == EINTR);
        // Any other error is a script some other wait collected: ended too.
        if (collected != 0) script_ = 0;
    }
    return claimed_ || script_ > 0;
}
