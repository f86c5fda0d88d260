// Audio sources, formats and input voltages.

#include "control/control_audio.h"

#include "control/pending.h"

VORN_PENDING_COMMAND(AudioPart, GetAudioFormatList)
VORN_PENDING_COMMAND(AudioPart, GetAudioVoltageList)
VORN_PENDING_COMMAND(AudioPart, GetAudioSourceList)
VORN_PENDING_COMMAND(AudioPart, SetStaticAudioConfiguration)
VORN_PENDING_COMMAND(AudioPart, SetDynamicAudioConfiguration)
