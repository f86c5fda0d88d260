#include "control/pending.h"

VORN_PENDING_COMMAND(CommandReboot)
VORN_PENDING_COMMAND(CommandSetLedTest)
VORN_PENDING_COMMAND(CommandGetDocumentation)
VORN_PENDING_COMMAND(CommandUpgradeFirmware)

void Helmd::DelayedReboot(const Variant&) {}
