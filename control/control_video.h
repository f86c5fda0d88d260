/*
 * Declares the handlers for the video commands: listing codecs, formats and sources, and setting a
 * source's static and dynamic configuration.
 */
#pragma once
// helmd's commands: video sources, formats and codecs.

#include "control/command_part.h"

class VideoPart : public CommandPart {
public:
    using CommandPart::CommandPart;

    Variant GetVideoCodecList(const Variant& request);
    Variant GetVideoFormatList(const Variant& request);
    Variant GetVideoSourceList(const Variant& request);
    Variant SetStaticVideoConfiguration(const Variant& request);
    Variant SetDynamicVideoConfiguration(const Variant& request);
};
