/*
 * Holds one object of each command group, all bound to the same Helmd. The command table reaches a
 * handler as parts.<member>.<handler>, so these member names must match the catalog's part column.
 */
#pragma once
// helmd's command groups, one object each; the command catalog names them by
// these member names.

#include "control/control_archive.h"
#include "control/control_audio.h"
#include "control/control_channels.h"
#include "control/control_device.h"
#include "control/control_network.h"
#include "control/control_storage.h"
#include "control/control_time.h"
#include "control/control_timers.h"
#include "control/control_users.h"
#include "control/control_video.h"

struct CommandParts {
    // Each group gets the same module reference; members are built in declaration order, which
    // this initializer list follows.
    explicit CommandParts(Helmd& module)
        : users(module), timelogs(module), device(module), timers(module), channels(module), storage(module),
          archive(module), video(module), audio(module), network(module) {}

    UsersPart users;
    TimeLogsPart timelogs;
    DevicePart device;
    TimersPart timers;
    ChannelsPart channels;
    StoragePart storage;
    ArchivePart archive;
    VideoPart video;
    AudioPart audio;
    NetworkPart network;
};
