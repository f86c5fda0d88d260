#include "control/pending.h"

VORN_PENDING_COMMAND(CommandGetTimerList)
VORN_PENDING_COMMAND(CommandAddTimer)
VORN_PENDING_COMMAND(CommandDeleteTimer)
VORN_PENDING_COMMAND(CommandSetTimersEnable)
