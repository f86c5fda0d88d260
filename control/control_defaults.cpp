#include "control/pending.h"

VORN_PENDING_COMMAND(CommandSetDefaultConfig)
VORN_PENDING_COMMAND(CommandSetDefaultAutotestConfig)

void Helmd::InternalNetworkHandler(const Variant&) {}
void Helmd::InternalDefaultKeyHandler(const Variant&) {}
