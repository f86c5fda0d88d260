#include "control/pending.h"

VORN_PENDING_COMMAND(CommandGetTemperatureInstantly)
VORN_PENDING_COMMAND(CommandGetTemperaturePeriod)

void Helmd::TemperatureTask(std::shared_future<void> stop) { stop.wait(); }
