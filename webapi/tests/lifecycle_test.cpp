// webd as a process: its D-Bus methods, its end by "exit" or SIGTERM, a
// FastCGI port that is taken, helmd missing, and the heartbeat while a
// command is outstanding.
#include <chrono>
#include <future>

#include "common/testing/heartbeat_watch.h"
#include "common/upload.h"
#include "gateway_fixture.h"
#include "recorded_chunks.h"

using namespace webd_test;

namespace {

using Clock = std::chrono::steady_clock;

// No shared board: each test starts its own webd, and a Road where it needs one. The board layout
// is set up once for the suite, and each test gets a fresh LogSocket.
class Lifecycle : public ::testing::Test {
protected:
    static void SetUpTestSuite() { LayOutBoard(); }
    void SetUp() override { log_ = std::make_unique<LogSocket>(); }

    std::unique_ptr<LogSocket> log_;
    BusClient client_;
};

TEST_F(Lifecycle, InfoInitializationAndExit) {
    Webd webd(client_);
    ASSERT_TRUE(webd.Ready());
    // Info answers with webd's name and version, and initialization answers with webd's bus name.
    EXPECT_EQ(client_.Call(kWebdBusName, kInfoMember), ErrorDetails(OK, "webd, ver=5.2.557"));
    EXPECT_EQ(client_.Call(kWebdBusName, kInitializationMember), ErrorDetails(OK, "com.quorsel.webd"));
    EXPECT_TRUE(log_->WaitFor("OK_MODULE_STARTED|webd, ver=5.2.557"));

    // Exit is answered with OK before the process ends, and it then ends with status 0.
    EXPECT_EQ(client_.Call(kWebdBusName, kExitMember), ErrorDetails(OK));
    EXPECT_TRUE(webd.Process().Ends());
    EXPECT_EQ(webd.Stop().status, 0);
}

TEST_F(Lifecycle, SigtermEndsItWithStatusZero) {
    Webd webd(client_);
    ASSERT_TRUE(webd.Ready());
    webd.Process().Signal(SIGTERM);
    EXPECT_TRUE(webd.Process().Ends());
    EXPECT_EQ(webd.Stop().status, 0);
    EXPECT_TRUE(log_->WaitFor("OS_SIGNAL|15"));
}

TEST_F(Lifecycle, SigtermEndsEvenADownloadWhoseClientStoppedReading) {
    Road road(client_);
    ASSERT_TRUE(road.Ready());
    HelmdStandin& helmd = road.helmd;
    Webd& webd = road.webd;
    const std::string slot = StorageSlotTable.at(0).mountPath;
    const auto chunk = MakeSparseVideoChunk(slot, "2024-05-01_11-00-00.h264_2", 512, 1024 * 1024);
    helmd.SetReply("big", Json::FastWriter().write(Descriptor("raw_video", "big", slot, 1, &chunk, "h264", nullptr)));
    PacedDownload stalled(road.nginx.Port(), "/api?act=get_chunk&reply=big&session=00000000000000000000000000000001");
    ASSERT_EQ(stalled.Status(), 200);

    webd.Process().Signal(SIGTERM);
    EXPECT_TRUE(webd.Process().Ends()) << "not held by the client that stopped reading";
    EXPECT_EQ(webd.Stop().status, 0);
    stalled.ReadToEnd();
    // The client got less than Content-Length, so webd ended with the download unfinished rather
    // than waiting for it.
    EXPECT_LT(stalled.Received(), stalled.ContentLength());
}

TEST_F(Lifecycle, ATakenPortEndsItWithAFailure) {
    const int port = FreePort();
    // A listening socket on the loopback holds the port, so webd cannot bind it.
    const int holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(listen(holder, 1), 0);

    // VORN_WEBD_PORT points webd at the taken port. It must exit on its own within 15 s, with a
    // non-zero status and a SOCKET_INIT log line naming the address.
    setenv("VORN_WEBD_PORT", std::to_string(port).c_str(), 1);
    Child webd({Binary("webd")});
    ASSERT_TRUE(WaitUntil([&] { return !webd.Running(); }, std::chrono::seconds(15)));
    const Outcome outcome = webd.Finish();
    close(holder);
    EXPECT_NE(outcome.status, 0);
    EXPECT_TRUE(log_->WaitFor("SOCKET_INIT|127.0.0.1:" + std::to_string(port)));
}

TEST_F(Lifecycle, TheFastCgiPortIsOnTheLoopbackOnly) {
    Webd webd(client_);
    ASSERT_TRUE(webd.Ready());
    // The local address of every listening socket on the port.
    Child ss({"sh", "-c", "ss -H -l -t -n sport = :" + std::to_string(webd.Port()) + " | awk '{print $4}'"});
    EXPECT_EQ(ss.Finish().out, "127.0.0.1:" + std::to_string(webd.Port()) + "\n");
}

TEST_F(Lifecycle, WithoutHelmdTheClientIsAnsweredAtOnce) {
    Webd webd(client_);
    ASSERT_TRUE(webd.Ready());
    Nginx nginx(webd.Port());
    ASSERT_TRUE(nginx.Ready());
    // The bus refuses the call (ServiceUnknown) rather than letting it time out.
    const HttpAnswer answer = Curl(nginx.Url("/api?act=help&session=secret-session"));
    EXPECT_EQ(answer.httpStatus, 200);
    const Json::Value document = answer.Json();
    EXPECT_FALSE(document["success"].asBool());
    EXPECT_EQ(document["return_code"].asInt(), 32779);
    const std::string message = document["message"].asString();
    // The message starts with the command's log form, which includes the ip but not the session.
    EXPECT_EQ(message.rfind("act=help ip=127.0.0.1 ", 0), 0u) << message;
    EXPECT_NE(message.find("org.freedesktop.DBus.Error.ServiceUnknown"), std::string::npos) << message;
    EXPECT_EQ(message.find("secret-session"), std::string::npos) << "the log form hides the session";

    // Nor does the echo show where nginx stored an upload: that name is webd's own.
    const std::string image = RootPath("/tmp/image");
    WriteText(image, "an image");
    const Json::Value upload = Curl(nginx.Url("/api/upload?act=upgrade_firmware"),
                                    {"-H", "Content-Type: application/octet-stream", "--data-binary", "@" + image})
                                   .Json();
    EXPECT_EQ(upload["return_code"].asInt(), 32779) << upload;
    // An upload's error message must not show kUploadFile or the body directory.
    EXPECT_EQ(upload["message"].asString().find(kUploadFile), std::string::npos) << upload;
    EXPECT_EQ(upload["message"].asString().find(UploadBodyDirectory()), std::string::npos) << upload;
}

// webd's loop goes on while helmd holds a command: it beats again and again
// until the answer comes, and then answers the client.
TEST_F(Lifecycle, HeartbeatsGoOnWhileACommandIsOutstanding) {
    Road road(client_);
    ASSERT_TRUE(road.Ready());
    HelmdStandin& helmd = road.helmd;
    Nginx& nginx = road.nginx;
    const HeartbeatWatch heartbeats(kWebdModule);
    auto answer = std::async(std::launch::async, [&] { return Curl(nginx.Url("/api?act=help&hold=1")); });
    ASSERT_TRUE(WaitUntil([&] { return !helmd.Calls().empty(); }));
    const auto held = Clock::now();
    EXPECT_TRUE(heartbeats.WaitForBeats(2, held));
    EXPECT_NE(answer.wait_for(std::chrono::seconds(0)), std::future_status::ready) << "answered while held";
    EXPECT_EQ(client_.Call(kHelmdBusName, "release"), ErrorDetails(OK, "helmd, ver=5.2.557"));
    EXPECT_TRUE(answer.get().Json()["success"].asBool());
}

}  // namespace
