// A stand-in for another daemon on the test's bus: owns the bus name given as
// its argument, answers every method on the command interface and records
// each call as one line "member <body in log form>" in the file named by
// STANDIN_DAEMON_LOG. The reply is {"return_code": OK} unless the file
// $STANDIN_DAEMON_DIR/<member>.reply exists: its text is read as blank
// separated key=value items. Prints "ready" once the name is owned.
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>

#include "common/constants.h"
#include "common/dbus/bus_connection.h"
#include "common/dbus/dbus_wire.h"
#include "common/errors.h"

namespace {

volatile std::sig_atomic_t stopped = 0;

Variant ReplyFor(const std::string& member) {
    const char* dir = std::getenv("STANDIN_DAEMON_DIR");
    if (dir != nullptr) {
        std::ifstream file(std::string(dir) + "/" + member + ".reply");
        if (file) {
            std::stringstream text;
            text << file.rdbuf();
            return TextToVariant(text.str(), ' ');
        }
    }
    return ErrorDetails(OK);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    std::signal(SIGTERM, [](int) { stopped = 1; });
    BusConnection bus;
    bus.Connect();
    if (bus.RequestName(argv[1]) != 0) return 1;
    std::cout << "ready" << std::endl;
    const char* logPath = std::getenv("STANDIN_DAEMON_LOG");
    while (!stopped) {
        bus.Wait(200);
        for (ReplyMessage call = bus.PopMessage(); call.IsValid(); call = bus.PopMessage()) {
            if (dbus_message_get_type(call.Raw()) != DBUS_MESSAGE_TYPE_METHOD_CALL) continue;
            const std::string member = call.GetMember();
            if (logPath != nullptr) std::ofstream(logPath, std::ios::app) << member << " " << VariantToText(ReadVariant(call)) << "\n";
            BusMessage reply;
            if (!reply.NewMethodReturn(call)) continue;
            AppendVariant(ReplyFor(member), reply);
            bus.SendReply(reply);
        }
    }
    return 0;
}
