// keeperd: the supervisor.
#include "common/daemon/daemon_frame.h"
#include "watchdog/keeperd.h"

int main() {
    // Static, so both lambdas reach it without capturing; destroyed after main returns.
    static vorn::KeeperDaemon daemon;
    return RunDaemon(SOURCE_WATCHDOG, [] { return daemon.Run(); }, [] { daemon.Stop(); });
}
