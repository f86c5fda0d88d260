// A helmd that stays silent (it would answer after two minutes): the client
// gets DBUS_GET_RESPONSE after 65 s, a client behind it is served only then,
// and no command reaches helmd after its client was answered. Waits out the
// 65 s time-out once (about 70 s).
// Many clients behind a slow command all wait their turn (about 40 s).
#include <future>
#include <iostream>
#include <map>
#include <sstream>

#include "gateway_fixture.h"

using namespace webd_test;

namespace {

using Clock = std::chrono::steady_clock;

long long SinceBoot(Clock::time_point moment) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(moment.time_since_epoch()).count();
}

TEST(SilentHelmd, TheClientGetsTheTimeOutAndNothingIsSentBehindItsBack) {
    LayOutBoard();
    LogSocket log;
    BusClient client;
    HelmdStandin helmd;
    ASSERT_TRUE(helmd.Ready());
    Webd webd(client);
    ASSERT_TRUE(webd.Ready());
    Nginx nginx(webd.Port());
    ASSERT_TRUE(nginx.Ready());

    const auto start = Clock::now();
    auto silent = std::async(std::launch::async, [&] {
        HttpAnswer answer = Curl(nginx.Url("/api?act=help&delay_ms=120000&n=silent"));
        return std::make_pair(answer, Clock::now());
    });
    ASSERT_TRUE(WaitUntil([&] { return helmd.Calls().size() == 1; }, std::chrono::seconds(5)));
    auto behind = std::async(std::launch::async, [&] {
        HttpAnswer answer = Curl(nginx.Url("/api?act=help&n=behind"));
        return std::make_pair(answer, Clock::now());
    });

    const auto [silentAnswer, silentAnswered] = silent.get();
    const auto waited = silentAnswered - start;
    std::cout << "time-out after " << std::chrono::duration_cast<std::chrono::milliseconds>(waited).count() << " ms\n";
    EXPECT_GE(waited, std::chrono::seconds(64));
    EXPECT_LE(waited, std::chrono::seconds(95)) << "the gateway's 65 s, not helmd's two minutes";
    EXPECT_EQ(silentAnswer.httpStatus, 200) << "nginx waits longer than webd";
    const Json::Value document = silentAnswer.Json();
    EXPECT_EQ(document["return_code"].asInt(), 32779);
    EXPECT_EQ(document["message"].asString().rfind("act=help delay_ms=120000 ip=127.0.0.1 n=silent ", 0), 0u)
        << document["message"].asString();

    const auto [behindAnswer, behindAnswered] = behind.get();
    EXPECT_EQ(behindAnswer.Json()["request"]["n"], "behind");

    // One command in flight at a time, each sent while its client waited.
    const auto calls = helmd.Calls();
    ASSERT_EQ(calls.size(), 2u);
    for (const auto& call : calls) EXPECT_EQ(call.inFlight, call.request.find("silent") != std::string::npos ? 1 : 2);
    EXPECT_GE(calls[1].receivedMs, calls[0].receivedMs + 60000) << "the second only after the first's time-out";
    EXPECT_LE(calls[1].receivedMs, SinceBoot(behindAnswered));
}

// Clients that come while a slow command holds the gateway wait their turn,
// each on a FastCGI connection of its own: every one is answered, none with
// a 5xx. The command takes longer than nginx goes on retrying a connection
// the gateway does not take (its last try comes 31 s after the first).
TEST(SlowHelmd, ManyClientsBehindASlowCommandAreAllAnsweredInTurn) {
    constexpr int kClients = 49;
    constexpr int kRequestsEach = 3;  // one after the other, over the client's kept connection
    LayOutBoard();
    LogSocket log;
    BusClient client;
    Road road(client);
    ASSERT_TRUE(road.Ready());

    auto slow = std::async(std::launch::async, [&] { return Curl(road.nginx.Url("/api?act=help&delay_ms=40000")); });
    ASSERT_TRUE(WaitUntil([&] { return road.helmd.Calls().size() == 1; }, std::chrono::seconds(10)));
    std::vector<std::unique_ptr<Child>> clients;
    for (int i = 0; i < kClients; ++i) {
        std::vector<std::string> argv{"curl", "-s", "-w", "%{http_code}\n", "--max-time", "200"};
        for (int j = 0; j < kRequestsEach; ++j) {
            argv.insert(argv.end(), {"-o", "/dev/null", road.nginx.Url("/api?act=help&n=" + std::to_string(i))});
        }
        clients.push_back(std::make_unique<Child>(argv));
    }
    std::map<int, int> statuses;  // HTTP status: answers
    for (auto& curl : clients) {
        std::istringstream codes(curl->Finish().out);
        for (int code; codes >> code;) ++statuses[code];
    }
    EXPECT_EQ(statuses, (std::map<int, int>{{200, kClients * kRequestsEach}}));
    EXPECT_TRUE(slow.get().Json()["success"].asBool());

    // Still one command at a time.
    const auto calls = road.helmd.Calls();
    EXPECT_EQ(calls.size(), static_cast<size_t>(1 + kClients * kRequestsEach));
    for (const auto& call : calls) EXPECT_EQ(call.inFlight, 1) << call.request;
}

}  // namespace
