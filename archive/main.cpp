// replayd: the archive playback daemon.
#include "archive/replayd.h"
#include "common/daemon/daemon_frame.h"

int main() {
    static vorn::ArchiveModule daemon;
    return RunDaemon(SOURCE_ARCHIVE, [] { return daemon.Run(); }, [] { daemon.Stop(); });
}
