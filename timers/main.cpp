// clockd: the timers daemon.
#include "common/daemon/daemon_frame.h"
#include "timers/clockd.h"

int main() {
    // Static, so the captureless lambdas passed to RunDaemon can use it.
    static vorn::ClockDaemon daemon;
    return RunDaemon(SOURCE_TIMERS, [] { return daemon.Run(); }, [] { daemon.Stop(); });
}
