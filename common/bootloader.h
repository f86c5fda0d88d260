#pragma once
// Board values kept in the boot loader's environment, outside the databases,
// so that they survive a reset of the configuration: the indication switch
// ("indication_mask", 0 = indication on), the serial number ("serialnr",
// second copy in /var/lib/vorn/serial) and the hardware revision
// ("revision"). Read with "fw_printenv", written with "fw_setenv".

#include <mutex>
#include <string>

// "fw_setenv indication_mask 0" for on, "... 1" for off; raises the error
// triple of SystemExec when the tool fails.
void SetIndicationMask(bool indicationOn);

// Whether the environment says the indication is on. Any failure (the tool
// fails, the variable is absent or not an integer) is logged and reads as on.
bool IsIndicationEnabled();

// The serial number and the hardware revision, read once and then kept. A
// value that means "not set" is never kept, so the next call asks again.
// Thread-safe: concurrent first calls run the tool once.
class BoardIdentity {
public:
    // The serial number, "0" when none is known. Falls back to the serial
    // file when the tool fails; never raises, never logs.
    std::string SerialNumber();
    // The revision, 0 when none could be read (the failure is logged).
    int HardwareRevision();

private:
    std::mutex serialMutex_;
    std::string serial_;
    std::mutex revisionMutex_;
    int revision_ = 0;
};

// The process-wide values (one BoardIdentity for the life of the process).
std::string GetSerialNumber();
int GetHardwareRevision();
