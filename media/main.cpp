// mediad: the media daemon.
#include <unistd.h>
#include <syslog.h>

#include <cerrno>

#include "common/daemon/daemon_frame.h"
#include "common/logging.h"
#include "media/mediad.h"

int main() {
    // Capture and encoding come before the other daemons' work.
    errno = 0;
    if (nice(-1) == -1 && errno != 0) {
        LogEvent(LOG_WARNING, SOURCE_GSTREAMER, UNKNOWN, "Error setting process niceness " + std::to_string(errno));
    }
    return RunDaemon(
        SOURCE_GSTREAMER, [] { return vorn::GstreamerModule::Instance()->RunModule(); },
        [] { vorn::GstreamerModule::StopInstance(); });
}
