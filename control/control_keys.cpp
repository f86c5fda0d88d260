#include "control/pending.h"

VORN_PENDING_COMMAND(CommandGetKeyState)

void Helmd::KeyTask(std::shared_future<void> stop) { stop.wait(); }
void Helmd::InternalKeyHandler(const Variant&) {}
void Helmd::SetKeyDefaultConfig(long long) {}
