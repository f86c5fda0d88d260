#include "control/pending.h"

VORN_PENDING_COMMAND(CommandSetDefaultConfig)
VORN_PENDING_COMMAND(CommandSetDefaultAutotestConfig)
