// Video sources, formats and codecs.

#include "control/control_video.h"

#include "control/pending.h"

VORN_PENDING_COMMAND(VideoPart, GetVideoCodecList)
VORN_PENDING_COMMAND(VideoPart, GetVideoFormatList)
VORN_PENDING_COMMAND(VideoPart, GetVideoSourceList)
VORN_PENDING_COMMAND(VideoPart, SetStaticVideoConfiguration)
VORN_PENDING_COMMAND(VideoPart, SetDynamicVideoConfiguration)
