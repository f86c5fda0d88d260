#include "control/pending.h"

// Recording triggers are not relayed by this build yet.
bool Helmd::StartTimer(ReplyMessage&) { return false; }
bool Helmd::StopTimer(ReplyMessage&) { return false; }
bool Helmd::StartAcousto(ReplyMessage&) { return false; }
bool Helmd::StopAcousto(ReplyMessage&) { return false; }
bool Helmd::StartMotion(ReplyMessage&) { return false; }
bool Helmd::StopMotion(ReplyMessage&) { return false; }
