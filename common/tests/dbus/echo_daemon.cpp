// vorn_busecho [bus name]: the test daemon. Takes its name (default
// com.quorsel.busecho) on the system bus, prints "ready" once it serves, and
// runs until its method "exit" is called. Exit status 255 when it cannot
// take the name.
#include <cstdio>

#include "echo_module.h"

int main(int argc, char** argv) {
    BusConnection connection;
    EchoModule module(connection);
    const std::string error = module.Start(argc > 1 ? argv[1] : kEchoBusName);
    if (!error.empty()) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 255;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    module.Run();
    return 0;
}
