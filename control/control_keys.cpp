#include "control/pending.h"

VORN_PENDING_COMMAND(CommandGetKeyState)
