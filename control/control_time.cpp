#include "control/pending.h"

VORN_PENDING_COMMAND(CommandGetTimeInfo)
VORN_PENDING_COMMAND(CommandSetTime)
VORN_PENDING_COMMAND(CommandGetTime)

void Helmd::InternalTimeHandler(const Variant&) {}
