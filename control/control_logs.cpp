#include "control/pending.h"

VORN_PENDING_COMMAND(CommandLog)
VORN_PENDING_COMMAND(CommandGetLog)
VORN_PENDING_COMMAND(CommandGetLogCodes)
VORN_PENDING_COMMAND(CommandGetLogUsers)
VORN_PENDING_COMMAND(CommandGetAllLogs)
