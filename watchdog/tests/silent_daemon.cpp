// A daemon that hangs on the bus: owns "com.quorsel." + its program name (so
// it can stand in for any of the supervised daemons) and never answers a
// call, nor sends a heartbeat. SIGTERM ends it.
#include <unistd.h>

#include <string>

#include "common/dbus/bus_connection.h"

int main(int, char** argv) {
    const std::string program = argv[0];
    BusConnection bus;
    if (bus.Connect() != 0) return 1;
    if (bus.RequestName("com.quorsel." + program.substr(program.find_last_of('/') + 1)) != 0) return 1;
    for (;;) pause();
}
