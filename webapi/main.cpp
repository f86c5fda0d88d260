// webd: the web API gateway.
#include "common/daemon/daemon_frame.h"
#include "webapi/webd.h"

int main() {
    static vorn::FastCGI daemon;
    return RunDaemon(SOURCE_FAST_CGI, [] { return daemon.Run(); }, [] { daemon.Stop(); });
}
