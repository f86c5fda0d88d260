/*
 * Turns the board's audio-current and video-sync probes into log events. Each pass compares every
 * source's probe result with the state it kept from the last pass and logs only the changes. The
 * settings the probes use are read from config.db.
 */
#include "media/media_state.h"

#include <syslog.h>

#include <string>

#include "common/bootloader.h"
#include "common/constants.h"
#include "common/database/database_lock.h"
#include "common/errors.h"
#include "common/logging.h"

namespace vorn {
namespace {

// The probes get the hardware revision and one config.db row, looked up by the given id column.
ProbeSettingsSource BoardSettings() {
    return {[] { return GetHardwareRevision(); },
            [](const std::string& table, const std::string& idColumn, std::int64_t id) {
                return MakeLockDatabase(kConfigDatabasePath)
                    ->GetCommand(table, {}, {WhereEqual(idColumn, id)}, 1, kDatabaseTimeout);
            }};
}

// Only the two out-of-range states get their own codes; any other state is logged with OK, as a
// return to range.
int AudioCode(AUDIO_CURRENT_STATE state) {
    switch (state) {
        case AUDIO_CURRENT_HIGH: return AUDIO_HIGH;
        case AUDIO_CURRENT_LOW: return AUDIO_LOW;
        default: return OK;
    }
}

}  // namespace

MediaStateWatch::Probes MediaStateWatch::BoardProbes() {
    return {[](std::int64_t id) { return AudioStateEnable(id, BoardSettings()); },
            [](std::int64_t id) { return VideoStateEnable(id, BoardSettings()); }};
}

MediaStateWatch::MediaStateWatch(Probes probes) : probes_(std::move(probes)) {}

void MediaStateWatch::Pass() {
    for (int source = 0; source < kSources; ++source) {
        try {
            const auto [state, current] = probes_.audio(source);
            if (state != audio_[source]) {
                LogEvent(LOG_NOTICE, SOURCE_GSTREAMER, AudioCode(state),
                         "Channel " + std::to_string(source + 1) + ": " + std::to_string(current) + " µA");
                audio_[source] = state;
            }
        } catch (...) {
            // The failing source keeps its old state, so its next pass compares against that, and
            // the other sources are still probed.
            ExceptionHandler(true);
        }
    }
    for (int source = 0; source < kSources; ++source) {
        try {
            const VIDEO_SYNC_STATE state = probes_.video(source);
            if (state != video_[source]) {
                // Only the loss is news; the return to sync is not logged.
                if (state == VIDEO_SYNC_LOST) {
                    LogEvent(LOG_NOTICE, SOURCE_GSTREAMER, VIDEO_SYNC_OFF, "Channel " + std::to_string(source + 1));
                }
                // Kept even for a return to sync, so that the next loss differs from it and is
                // logged.
                video_[source] = state;
            }
        } catch (...) {
            ExceptionHandler(true);
        }
    }
}

}  // namespace vorn
