// A stand-in for helmd, for the agent's tests of the groups whose commands
// helmd does not serve yet. It owns com.quorsel.helmd, answers the method
// "command" from a JSON fixture and records every request.
//   agentd_helmd_standin FIXTURE LOG
// The fixture is read anew for every request, so a test can change what the
// stand-in answers between two requests:
//   {"users": {"admin": "bexor"},              logins that succeed
//    "replies": {"get_x": {...},               the reply of a command (the
//                                              success code is added)
//                "get_y": {"by": "record_channel_id",
//                          "values": {"0": {...}, "1": {...}}}},
//    "refuse": [{"act": "set_x", "when": {"max_duration": 100},
//                "code": 32796, "message": "max_duration"}]}
// A login answers the session "s-<login>"; any other command needs a session
// beginning with "s-" (else LOGIN, as helmd answers). Commands without a
// reply succeed with nothing but their code; unknown ones answer NO_FUNCTION.
// Each request is appended to LOG as one JSON line. Prints "ready" once the
// name is owned.
#include <csignal>
#include <fstream>
#include <iostream>
#include <sstream>

#include "common/constants.h"
#include "common/dbus/bus_connection.h"
#include "common/dbus/dbus_wire.h"
#include "common/errors.h"
#include "snmp/tests/json_variant.h"

namespace {

using agentd_test::FromJson;

volatile std::sig_atomic_t stopped = 0;

Json::Value ReadFixture(const std::string& path) {
    std::ifstream file(path);
    Json::Value fixture;
    Json::CharReaderBuilder builder;
    std::string errors;
    if (!Json::parseFromStream(builder, file, &fixture, &errors)) std::cerr << "fixture: " << errors << std::endl;
    return fixture;
}

std::string Text(const Variant& value) {
    if (value.is<std::string>()) return value.get<std::string>();
    if (value.is<long long>()) return std::to_string(value.get<long long>());
    return VariantToText(value);
}

MapVariant Reply(const Json::Value& fixture, const MapVariant& request) {
    const std::string act = request.count(kAct) != 0 && request.at(kAct).is<std::string>() ? request.at(kAct).get<std::string>() : "";
    const auto id = CommandIdByName.find(act);
    if (id == CommandIdByName.end()) return ErrorDetails(NO_FUNCTION, act).get<MapVariant>();
    const long long success = kReplyFlag + id->second;

    if (act == "login") {
        const Json::Value& users = fixture["users"];
        const std::string login = Text(GetFieldOr(kUserLogin, request, ""));
        if (users.isMember(login) && users[login].asString() == Text(GetFieldOr(kUserPassword, request, ""))) {
            return MapVariant{{kReturnCode, success}, {kSession, "s-" + login}, {kLastSession, ""}};
        }
        return ErrorDetails(LOGIN).get<MapVariant>();
    }
    const std::string session = Text(GetFieldOr(kSession, request, ""));
    if (session.rfind("s-", 0) != 0) return ErrorDetails(LOGIN, VariantToText(request)).get<MapVariant>();

    for (const auto& rule : fixture["refuse"]) {
        if (rule["act"].asString() != act) continue;
        bool matches = true;
        for (const auto& key : rule["when"].getMemberNames()) {
            matches = matches && request.count(key) != 0 && request.at(key) == FromJson(rule["when"][key]);
        }
        if (matches) return ErrorDetails(rule["code"].asInt64(), rule["message"].asString()).get<MapVariant>();
    }

    MapVariant reply{{kReturnCode, success}};
    Json::Value answer = fixture["replies"][act];
    if (answer.isMember("by")) {
        answer = answer["values"][Text(GetFieldOr(answer["by"].asString(), request, ""))];
    }
    if (answer.isObject()) {
        const Variant values = FromJson(answer);
        for (const auto& [key, value] : values.get<MapVariant>()) reply.emplace(key, value);
    }
    return reply;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    std::signal(SIGTERM, [](int) { stopped = 1; });
    BusConnection bus;
    bus.Connect();
    if (bus.RequestName(kHelmdBusName) != 0) return 1;
    std::cout << "ready" << std::endl;
    while (!stopped) {
        bus.Wait(200);
        for (ReplyMessage call = bus.PopMessage(); call.IsValid(); call = bus.PopMessage()) {
            if (!call.IsMethodCall(kCommandInterface, kCommand)) continue;
            const Variant request = ReadVariant(call);
            std::ofstream(argv[2], std::ios::app) << agentd_test::JsonLine(request) << "\n";
            const MapVariant reply = request.is<MapVariant>() ? Reply(ReadFixture(argv[1]), request.get<MapVariant>())
                                                             : ErrorDetails(UNKNOWN).get<MapVariant>();
            BusMessage answer;
            if (!answer.NewMethodReturn(call)) continue;
            AppendVariant(reply, answer);
            bus.SendReply(answer);
        }
    }
    return 0;
}
