// A minimal daemon on the shared frame, driven by the frame tests.
#include <csignal>
#include <cstring>
#include <future>
#include <iostream>
#include <stdexcept>
#include <utility>

#include "common/daemon/daemon_frame.h"

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    std::promise<void> stopped;
    bool refuseStop = mode == "refuse-first-stop";
    return RunDaemon(
        SOURCE_USER,
        [&] {
            if (mode == "throw") ThrowError(SOURCE_USER, ErrorDetails(DBUS_INIT, "name taken"), "run");
            std::cout << "ready" << std::endl;
            if (mode == "crash") std::raise(SIGSEGV);
            stopped.get_future().wait();
            return 0;
        },
        [&] {
            if (std::exchange(refuseStop, false)) throw std::runtime_error("stop refused");
            try {
                stopped.set_value();
            } catch (...) {
                ExceptionHandler(true);
            }
        });
}
