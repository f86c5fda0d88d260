#pragma once
// helmd's commands on time and time zone, the logs, reboot, the LED test, the
// manual and the firmware upgrade.

#include "control/command_part.h"
#include "control/firmware_upgrade.h"

class TimeLogsPart : public CommandPart {
public:
    using CommandPart::CommandPart;

    Variant Log(const Variant& request);
    Variant GetTimeInfo(const Variant& request);
    Variant SetTime(const Variant& request);
    Variant GetTime(const Variant& request);
    Variant GetLog(const Variant& request);
    Variant UpgradeFirmware(const Variant& request);
    Variant GetDocumentation(const Variant& request);
    Variant Reboot(const Variant& request);
    Variant SetLedTest(const Variant& request);
    Variant GetAllLogs(const Variant& request);
    Variant GetLogCodes(const Variant& request);
    Variant GetLogUsers(const Variant& request);

    // Deferred after "set_time": stops playback and recording, applies the
    // clock settings, stores them and restarts the daemons.
    void InternalTimeHandler(const Variant& request);

private:
    void StartUpgradeScript();
    void CollectUpgradeScript();

    FirmwareUpgrade upgrade_;
};
