#pragma once
// The firmware upgrade under way, if any. From the command that accepts an
// image until the upgrade script it starts has ended, the image at the
// staging name and the script's folder are that upgrade's: the script may
// read them at any moment while it runs, so no other upgrade begins meanwhile.
// The script is helmd's own child: its pid names no other process before
// helmd has collected its end.

#include <sys/types.h>

#include <mutex>
#include <string>

class FirmwareUpgrade {
public:
    FirmwareUpgrade() = default;
    FirmwareUpgrade(const FirmwareUpgrade&) = delete;
    FirmwareUpgrade& operator=(const FirmwareUpgrade&) = delete;

    // Takes the upgrade for the command that asks; false while another one
    // is under way.
    bool Claim();
    // The command that claimed it starts no upgrade after all.
    void Drop();
    // Starts the claimed upgrade's script under nohup, its input and output
    // on the null device. Raises as ExecProgram when it cannot start; the
    // upgrade is over then.
    void Start(const std::string& script);
    // Whether an upgrade is under way; collects the end of its script.
    bool UnderWay();

private:
    bool UnderWayLocked();

    std::mutex mutex_;
    bool claimed_ = false;  // accepted, its script not started yet
    pid_t script_ = 0;      // its script, while helmd has not collected its end
};
