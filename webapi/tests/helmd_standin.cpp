// Plays helmd for the gateway's tests: owns "com.quorsel.helmd" on the test's
// bus and answers "command" like helmd would, without its rules.
//
// - The reply to a command is the JSON object in $HELMD_STANDIN_DIR/<name>.json
//   when that file exists, <name> being the request's "reply" or else its
//   "act"; a text value "$request.<key>" in it stands for the request's value
//   of that key. Without a file: {"return_code": 0x10003, "request": the
//   request} (help's code, with the request echoed in its kinds).
// - A request with "delay_ms" is answered that much later; other calls are
//   served meanwhile, so a second command sent before the first one's reply
//   is seen as an overlap.
// - A request with "hold" is answered once a call of "release" comes.
// - Every call is recorded in $HELMD_STANDIN_LOG as one line:
//   "<received, ms of the steady clock> <in flight, this one included> <request in log form>".
// Prints "ready" once the name is owned; SIGTERM ends it.
#include <json/json.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <list>
#include <sstream>

#include "common/constants.h"
#include "common/dbus/bus_connection.h"
#include "common/dbus/dbus_wire.h"
#include "common/errors.h"
#include "webapi/json_convert.h"

namespace {

using Clock = std::chrono::steady_clock;

volatile std::sig_atomic_t stopped = 0;

Variant ReplyFor(const Variant& request) {
    const char* dir = std::getenv("HELMD_STANDIN_DIR");
    const Variant name = GetFieldOr("reply", request, GetFieldOr(kAct, request, Variant("")));
    if (dir != nullptr && name.IsString()) {
        std::ifstream file(std::string(dir) + "/" + name.get<std::string>() + ".json");
        Json::Value root;
        if (file && Json::Reader().parse(file, root)) {
            Variant reply = vorn::JsonToVariant(root);
            const std::string marker = "$request.";
            for (auto& [key, value] : reply.get<MapVariant>()) {
                if (value.IsString() && value.get<std::string>().rfind(marker, 0) == 0) {
                    value = GetFieldOr(value.get<std::string>().substr(marker.size()), request, Variant(""));
                }
            }
            return reply;
        }
    }
    return MapVariant{{kReturnCode, 0x10000LL + OK_API_GET_HELP}, {"request", request}};
}

long long DelayOf(const Variant& request) {
    const Variant delay = GetFieldOr("delay_ms", request, Variant(0LL));
    if (delay.IsInteger()) return delay.get<long long>();
    if (delay.IsString()) return std::atoll(delay.get<std::string>().c_str());
    return 0;
}

Clock::time_point DueOf(const Variant& request) {
    if (GetFieldOr("hold", request, Variant()).valid()) return Clock::time_point::max();
    return Clock::now() + std::chrono::milliseconds(DelayOf(request));
}

struct Pending {
    Clock::time_point due;
    ReplyMessage call;
    Variant reply;
};

}  // namespace

int main(int argc, char** argv) {
    std::signal(SIGTERM, [](int) { stopped = 1; });
    BusConnection bus;
    bus.Connect();
    if (bus.RequestName(argc > 1 ? argv[1] : kHelmdBusName) != 0) return 1;
    std::cout << "ready" << std::endl;
    const char* logPath = std::getenv("HELMD_STANDIN_LOG");
    std::list<Pending> pending;

    while (!stopped) {
        bus.Wait(5);
        for (ReplyMessage call = bus.PopMessage(); call.IsValid(); call = bus.PopMessage()) {
            if (dbus_message_get_type(call.Raw()) != DBUS_MESSAGE_TYPE_METHOD_CALL) continue;
            if (call.GetMember() == "release") {
                for (Pending& item : pending) item.due = std::min(item.due, Clock::now());
            }
            if (call.GetMember() != kCommand) {
                BusMessage reply;
                if (reply.NewMethodReturn(call)) {
                    AppendVariant(ErrorDetails(OK, "helmd, ver=5.2.557"), reply);
                    bus.SendReply(reply);
                }
                continue;
            }
            const Variant request = ReadVariant(call);
            if (logPath != nullptr) {
                const auto ms =
                    std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
                std::ofstream(logPath, std::ios::app)
                    << ms << " " << pending.size() + 1 << " " << VariantToText(request) << "\n";
            }
            pending.push_back({DueOf(request), std::move(call), ReplyFor(request)});
        }
        for (auto item = pending.begin(); item != pending.end();) {
            if (item->due > Clock::now()) {
                ++item;
                continue;
            }
            BusMessage reply;
            if (reply.NewMethodReturn(item->call)) {
                AppendVariant(item->reply, reply);
                bus.SendReply(reply);
            }
            item = pending.erase(item);
        }
    }
    return 0;
}
