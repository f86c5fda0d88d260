#pragma once
// Steps the factory configuration shares with the network apply.

#include <string>

#include "control/command_part.h"

// Asks the media daemon to stop recording and the archive playback daemon to
// stop playing. When `checked`, an answer other than OK is raised as it came,
// so that the client sees that daemon's code and message.
void StopRecordingAndPlayback(CommandPart& part, bool checked);
// Lets the media daemon decide again, from config.db, which channels record.
// Never raises: it runs on the way out of a failure.
void ResumeRecording(CommandPart& part);
// Rewrites the interface's file from its row and routes in config.db and
// brings the interface down and up again with it.
void ApplyNetwork(const std::string& name, bool withMac);
// Puts the factory copy in place of config.db, whole or not at all, under
// config.db's lock.
void InstallFactoryConfiguration();
