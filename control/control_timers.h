/*
 * Declares the four recording-timer command handlers; each takes the request as a Variant and
 * returns its reply as a Variant.
 */
#pragma once
// helmd's commands: recording timers.

#include "control/command_part.h"

class TimersPart : public CommandPart {
public:
    using CommandPart::CommandPart;

    Variant GetTimerList(const Variant& request);
    Variant AddTimer(const Variant& request);
    Variant DeleteTimer(const Variant& request);
    Variant SetTimersEnable(const Variant& request);
};
