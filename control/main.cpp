// helmd: the control daemon.
#include "common/daemon/daemon_frame.h"
#include "control/helmd.h"

// The first callback runs the singleton module; the second asks that same instance to stop.
int main() {
    return RunDaemon(
        SOURCE_BUSINESS, [] { return Helmd::Instance()->Run(); }, [] { Helmd::Instance()->Stop(); });
}
