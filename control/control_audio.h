/*
 * Declares AudioPart, a CommandPart with inherited constructors whose five handlers list audio
 * formats, voltages and sources and store a source's settings.
 */
#pragma once
// helmd's commands: audio sources, formats and input voltages.

#include "control/command_part.h"

class AudioPart : public CommandPart {
public:
    using CommandPart::CommandPart;

    Variant GetAudioFormatList(const Variant& request);
    Variant GetAudioVoltageList(const Variant& request);
    Variant GetAudioSourceList(const Variant& request);
    Variant SetStaticAudioConfiguration(const Variant& request);
    Variant SetDynamicAudioConfiguration(const Variant& request);
};
