#include "control/pending.h"

VORN_PENDING_COMMAND(CommandGetTemperatureInstantly)
VORN_PENDING_COMMAND(CommandGetTemperaturePeriod)
