// Record channels and live streams (the recording triggers are in control_triggers.cpp).

#include "control/control_channels.h"

#include "control/pending.h"

VORN_PENDING_COMMAND(ChannelsPart, GetRecordChannelList)
VORN_PENDING_COMMAND(ChannelsPart, GetRecordChannelState)
VORN_PENDING_COMMAND(ChannelsPart, GetRecordChannelLevel)
VORN_PENDING_COMMAND(ChannelsPart, StopRecordChannel)
VORN_PENDING_COMMAND(ChannelsPart, StartRecordChannel)
VORN_PENDING_COMMAND(ChannelsPart, EnableRecordChannel)
VORN_PENDING_COMMAND(ChannelsPart, DisableRecordChannel)
VORN_PENDING_COMMAND(ChannelsPart, SetRecordChannelConfiguration)
VORN_PENDING_COMMAND(ChannelsPart, GetStreamList)
VORN_PENDING_COMMAND(ChannelsPart, GetStreamTypeList)
VORN_PENDING_COMMAND(ChannelsPart, StopStream)
VORN_PENDING_COMMAND(ChannelsPart, StartStream)
VORN_PENDING_COMMAND(ChannelsPart, GetRTSPSessions)
