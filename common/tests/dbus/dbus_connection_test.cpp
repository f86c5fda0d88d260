#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <set>
#include <thread>

#include "bus_test_support.h"
#include "common/testing/variant_printer.h"

namespace {

using Clock = std::chrono::steady_clock;

// A time-out that a wait here runs out only when it is not ended as it should
// be: longer than any delay of a busy machine.
constexpr int kLongWaitMs = static_cast<int>(std::chrono::milliseconds(2 * kEventMargin).count());

long long MillisecondsSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

long long ServedCalls(BusConnection& client, const EchoServer& server) {
    ReplyMessage reply = CallMember(client, server.Name(), "calls");
    return GetInt64Field("calls", ReadVariant(reply), 0, 1000000, WHERE);
}

TEST(BusConnectionTest, ConnectsOnce) {
    BusConnection connection;
    EXPECT_EQ(connection.Connect(), 0);
    EXPECT_EQ(connection.Connect(), 1);
    EXPECT_EQ(connection.GetLastError(), "");
}

// libdbus reads the bus address once per process, so this runs in a fresh one.
TEST(BusConnectionDeathTest, NoBusToConnectTo) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/vorn-bus", 1);
            bool failedCleanly = false;
            {
                BusConnection connection;
                failedCleanly = connection.Connect() == 1 &&
                                connection.GetLastError().rfind("Name: org.freedesktop.DBus.Error.", 0) == 0 &&
                                !connection.Wait(0) && !connection.PopMessage().IsValid() && !connection.Wake();
            }
            std::exit(failedCleanly ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// The name is held by a connection that does not allow replacement: the
// request is queued, which is a failure without a D-Bus error.
TEST(BusConnectionTest, NameOwnedElsewhere) {
    EchoServer server;
    ASSERT_EQ(server.Error(), "");
    BusConnection other;
    EXPECT_EQ(other.RequestName(server.Name()), 1);
    EXPECT_EQ(other.GetLastError(), "");
    // The owner still answers.
    EXPECT_EQ(ServedCalls(other, server), 0);
}

TEST(BusConnectionTest, InvalidNameIsRefusedWithAnError) {
    BusConnection connection;
    EXPECT_EQ(connection.RequestName("not a bus name"), 1);
    EXPECT_NE(connection.GetLastError(), "");
}

// After a failed match the guarded operations refuse to touch the bus until
// the error is read; signals still go out.
TEST(BusConnectionTest, PendingErrorBlocksUntilRead) {
    EchoServer server;
    ASSERT_EQ(server.Error(), "");
    BusConnection listener;
    ASSERT_EQ(listener.AddMatch(kSignalInterface), 0);

    BusConnection client;
    EXPECT_EQ(client.AddMatch("bad'interface"), 1);
    EXPECT_FALSE(CallMember(client, server.Name(), "echo", 1).IsValid());
    EXPECT_EQ(client.AddMatch(kTimerInterface), 1);
    EXPECT_FALSE(client.Wait(0));

    BusMessage signal;
    ASSERT_TRUE(signal.NewSignal(kObjectPath, kSignalInterface, "echo"));
    AppendVariant(MapVariant{{"n", 1}}, signal);
    EXPECT_EQ(client.SendSignal(signal), 0);
    ReplyMessage echoed = AwaitSignal(listener, "echo_reply");
    ASSERT_TRUE(echoed.IsValid());
    EXPECT_EQ(ReadVariant(echoed), Variant(MapVariant{{"n", 1}}));

    EXPECT_NE(client.GetLastError().find("Name: org.freedesktop.DBus.Error.MatchRuleInvalid. Message: "),
              std::string::npos);
    EXPECT_EQ(client.GetLastError(), "");
    EXPECT_EQ(ServedCalls(client, server), 0);  // the refused call was never sent
    EXPECT_EQ(ReadVariant(CallMember(client, server.Name(), "echo", 1)), Variant(1));
}

// Refused by the bus at once: the error names the absent service, and it
// came before the call's own time-out.
TEST(BusConnectionTest, CallToAnAbsentName) {
    BusConnection client;
    const auto start = Clock::now();
    EXPECT_FALSE(CallMember(client, "com.quorsel.absent", "info").IsValid());
    EXPECT_LT(MillisecondsSince(start), std::chrono::milliseconds(kEventMargin).count());
    EXPECT_NE(client.GetLastError().find("org.freedesktop.DBus.Error.ServiceUnknown"), std::string::npos);
    EXPECT_EQ(client.GetLastError(), "");
}

TEST(BusConnectionTest, WakeEndsAWaitFromAnotherThread) {
    BusConnection connection;
    ASSERT_EQ(connection.Connect(), 0);
    const auto start = Clock::now();
    std::thread waker([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_TRUE(connection.Wake());
    });
    EXPECT_TRUE(connection.Wait(kLongWaitMs));
    waker.join();
    EXPECT_LT(MillisecondsSince(start), kLongWaitMs) << "the wait ran its time-out";
}

// Each wait consumes one wake-up; with none left a wait runs its time-out.
TEST(BusConnectionTest, OneWakeUpPerWait) {
    BusConnection connection;
    ASSERT_EQ(connection.Connect(), 0);
    // The bus greets a new connection with NameAcquired; take it first so
    // that no traffic ends the last wait.
    bool greeted = false;
    for (int i = 0; i < 100 && !greeted; ++i) {
        connection.Wait(100);
        for (ReplyMessage message = connection.PopMessage(); message.IsValid(); message = connection.PopMessage()) {
            greeted = greeted || message.IsSignal(DBUS_INTERFACE_DBUS, "NameAcquired");
        }
    }
    ASSERT_TRUE(greeted);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(connection.Wake());
    const auto start = Clock::now();
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(connection.Wait(kLongWaitMs));
    EXPECT_LT(MillisecondsSince(start), kLongWaitMs) << "a wait ran its time-out";
    const auto idle = Clock::now();
    EXPECT_TRUE(connection.Wait(300));
    EXPECT_GE(MillisecondsSince(idle), 250);
}

std::set<int> OpenPipes() {
    std::set<int> pipes;
    DIR* dir = opendir("/proc/self/fd");
    while (dirent* entry = readdir(dir)) {
        char target[64] = {};
        const std::string link = std::string("/proc/self/fd/") + entry->d_name;
        if (readlink(link.c_str(), target, sizeof(target) - 1) > 0 && std::string(target).rfind("pipe:", 0) == 0) {
            pipes.insert(std::atoi(entry->d_name));
        }
    }
    closedir(dir);
    return pipes;
}

// A flood of wake-ups never blocks the waker, and no child inherits the pipe.
TEST(BusConnectionTest, WakePipeIsNonBlockingAndCloseOnExec) {
    const std::set<int> before = OpenPipes();
    BusConnection connection;
    EXPECT_FALSE(connection.Wake());  // no pipe before Connect
    ASSERT_EQ(connection.Connect(), 0);
    int created = 0;
    for (int fd : OpenPipes()) {
        if (before.count(fd)) continue;
        ++created;
        EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC) << fd;
        EXPECT_TRUE(fcntl(fd, F_GETFL) & O_NONBLOCK) << fd;
    }
    EXPECT_EQ(created, 2);
    int written = 0;
    while (connection.Wake() && written < 10'000'000) ++written;
    EXPECT_LT(written, 10'000'000);  // the full pipe refuses further bytes
    EXPECT_TRUE(connection.Wait(1000));
}

TEST(BusMessageTest, FilledOnceAndSentAsItsKind) {
    BusConnection connection;
    BusMessage call;
    ASSERT_TRUE(call.NewMethodCall("com.quorsel.absent", "/", kCommandInterface.c_str(), "info"));
    EXPECT_FALSE(call.NewSignal(kObjectPath, kSignalInterface, "echo"));
    EXPECT_EQ(call.GetKind(), BusMessage::kMethodCall);
    EXPECT_EQ(dbus_message_get_type(call.Raw()), DBUS_MESSAGE_TYPE_METHOD_CALL);
    EXPECT_TRUE(dbus_message_get_auto_start(call.Raw()));
    EXPECT_EQ(connection.SendSignal(call), 1);
    EXPECT_EQ(connection.SendReply(call), 1);

    BusMessage signal;
    ASSERT_TRUE(signal.NewSignal(kObjectPath, kSignalInterface, "echo"));
    EXPECT_FALSE(connection.CallBlocking(signal, 1000).IsValid());
    EXPECT_EQ(connection.SendReply(signal), 1);
    EXPECT_EQ(connection.SendSignal(signal), 0);

    // Names libdbus would abort on are refused.
    BusMessage bad;
    EXPECT_FALSE(bad.NewSignal("no/slash", kSignalInterface, "echo"));
    BusMessage badCall;
    EXPECT_FALSE(badCall.NewMethodCall("com.quorsel.helmd", "/", "not an interface", "info"));
    EXPECT_FALSE(badCall.AppendString("x"));
}

}  // namespace
