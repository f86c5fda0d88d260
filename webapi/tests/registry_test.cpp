// The download registry and the writer every export goes through.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include "common/constants.h"
#include "common/errors.h"
#include "common/testing/variant_printer.h"
#include "exchange_doubles.h"
#include "webapi/export_registry.h"
#include "webapi/fastcgi_writer.h"

using namespace vorn;
using webd_test::MemoryOutput;

namespace {

// Reads the calling thread's scheduling policy, so tests can see FastCGIWriter move the test
// thread to SCHED_IDLE and back.
int ThreadPolicy() {
    int policy = -1;
    sched_param param{};
    pthread_getschedparam(pthread_self(), &policy, &param);
    return policy;
}

// The details of the error triple the action raises.
Variant RaisedDetails(const std::function<void()>& action) {
    // Returns the second element of the caught error triple. When the action throws nothing, it
    // returns an empty Variant, so a missing error shows as a mismatch in the comparison.
    try {
        action();
    } catch (const ThrowType& error) {
        return std::get<1>(error);
    }
    return Variant();
}

TEST(ExportRegistry, TwoDownloadsAtMostAndOnePerSession) {
    ExportRegistry registry;
    std::string refusal;
    // Register's result converts to true on success, and later tests dereference it as a ticket.
    // On refusal it fills refusal with each entry's chunk id, total size and sent size.
    ASSERT_TRUE(registry.Register("a", 1, 100, refusal));
    EXPECT_FALSE(registry.Register("a", 2, 100, refusal)) << "a second one of the same session";
    EXPECT_EQ(refusal, "export_info.size: 1 chunk_id : 1 total_size : 100 send_size : 0");
    ASSERT_TRUE(registry.Register("b", 2, 200, refusal));
    EXPECT_FALSE(registry.Register("c", 3, 300, refusal));
    EXPECT_EQ(refusal,
              "export_info.size: 2 chunk_id : 1 total_size : 100 send_size : 0 chunk_id : 2 total_size : 200 "
              "send_size : 0");
    EXPECT_EQ(refusal.find(" a "), std::string::npos) << "no session in the log text";
    // Erasing a's entry frees one of the two places, so c is then accepted.
    registry.Erase("a");
    EXPECT_TRUE(registry.Register("c", 3, 300, refusal));
}

TEST(ExportRegistry, ListsOnlyTheCallersOwnDownload) {
    ExportRegistry registry;
    std::string refusal;
    const auto ticket = registry.Register("mine", 7, 1000, refusal);
    registry.Register("theirs", 8, 2000, refusal);
    uint64_t total = 0;
    // AddSent needs the ticket from Register and adds to that entry's sent count, which List
    // reports as chunk_send_size.
    registry.AddSent("mine", *ticket, 300, total);
    EXPECT_EQ(registry.List("mine"), (std::vector<std::map<std::string, std::string>>{
                                         {{"session", "mine"}, {"chunk_id", "7"}, {"chunk_total_size", "1000"},
                                          {"chunk_send_size", "300"}}}));
    EXPECT_TRUE(registry.List("nobody").empty());
    EXPECT_TRUE(registry.List("").empty());
}

TEST(ExportRegistry, AFinishedDownloadLeavesALaterOneOfItsSessionAlone) {
    ExportRegistry registry;
    std::string refusal;
    const auto first = registry.Register("s", 1, 10, refusal);
    registry.Erase("s");  // stop_chunk_export
    const auto second = registry.Register("s", 2, 20, refusal);
    ASSERT_TRUE(second);
    // Finishing with the stale first ticket must leave the same session's second download
    // registered, so entries are matched by ticket as well as by session.
    registry.Finish("s", *first);
    EXPECT_EQ(registry.Size(), 1u);
    uint64_t total = 0;
    EXPECT_FALSE(registry.AddSent("s", *first, 1, total)) << "the stopped download stays stopped";
    EXPECT_TRUE(registry.AddSent("s", *second, 1, total));
}

TEST(FastCGIWriter, CountsWhatItSendsAndUnregistersAtTheEnd) {
    ExportRegistry registry;
    MemoryOutput out;
    {
        // Registers session s for chunk 5 with a total of 6. Leaving the scope flushes once and
        // removes the entry.
        FastCGIWriter writer(out, registry, "s", 5, 6);
        writer.Write("abc", 3);
        EXPECT_EQ(registry.List("s").at(0).at("chunk_send_size"), "3");
        writer.Write("def", 3);
    }
    EXPECT_EQ(out.text, "abcdef");
    EXPECT_EQ(out.flushes, 1);
    EXPECT_EQ(registry.Size(), 0u);
}

TEST(FastCGIWriter, RunsTheThreadAtIdlePriorityWhileItExists) {
    ExportRegistry registry;
    MemoryOutput out;
    ASSERT_EQ(ThreadPolicy(), SCHED_OTHER);
    {
        // An empty session still lowers the thread to SCHED_IDLE, and the destructor restores
        // SCHED_OTHER.
        FastCGIWriter writer(out, registry, "", 1, 0);
        EXPECT_EQ(ThreadPolicy(), SCHED_IDLE);
    }
    EXPECT_EQ(ThreadPolicy(), SCHED_OTHER);
}

TEST(FastCGIWriter, ARefusedDownloadAnswers429AndChangesNothing) {
    ExportRegistry registry;
    std::string refusal;
    registry.Register("a", 1, 10, refusal);
    registry.Register("b", 2, 10, refusal);
    MemoryOutput out;
    // Two sessions are already registered, so the constructor for c throws after writing the 429
    // answer. It leaves both the thread policy and the registry unchanged.
    const Variant details = RaisedDetails([&] { FastCGIWriter writer(out, registry, "c", 3, 10); });
    EXPECT_EQ(GetFieldOr(kReturnCode, details, Variant()), Variant(static_cast<long long>(FAST_CGI_EXPORT)));
    EXPECT_EQ(out.text,
              "Status: 429 Too Many Requests\r\nContent-type: application/json\r\n\r\n"
              "{\"message\":\"To many export files\"}\n");
    EXPECT_EQ(ThreadPolicy(), SCHED_OTHER);
    EXPECT_EQ(registry.Size(), 2u);
}

TEST(FastCGIWriter, UnregisteredWritersAreNeverRefused) {
    ExportRegistry registry;
    std::string refusal;
    registry.Register("a", 1, 10, refusal);
    registry.Register("b", 2, 10, refusal);
    MemoryOutput out;
    // Writers with an empty session are not registered and do not count toward the limit of two,
    // so the size stays 2.
    FastCGIWriter first(out, registry, "", 3, 10);
    FastCGIWriter second(out, registry, "", 4, 10);
    first.Write("x", 1);
    EXPECT_EQ(registry.Size(), 2u);
}

TEST(FastCGIWriter, StopsOnceItsEntryIsErased) {
    ExportRegistry registry;
    MemoryOutput out;
    FastCGIWriter writer(out, registry, "s", 1, 100);
    writer.Write("abc", 3);
    // Once the entry is gone, the next Write throws "Export is stopped" and writes nothing.
    registry.Erase("s");
    EXPECT_EQ(RaisedDetails([&] { writer.Write("def", 3); }), ErrorDetails(FAST_CGI_EXPORT, "Export is stopped"));
    EXPECT_EQ(out.text, "abc");
}

TEST(FastCGIWriter, ReportsAConnectionThatRefusesTheBytes) {
    ExportRegistry registry;
    MemoryOutput out(4);
    FastCGIWriter registered(out, registry, "s", 1, 100);
    registered.Write("abc", 3);
    // A registered writer's failure message adds the offset already sent and the declared total.
    // An unregistered writer's message gives only the code and the size.
    EXPECT_EQ(RaisedDetails([&] { registered.Write("def", 3); }),
              ErrorDetails(FAST_CGI_EXPORT, "Export error. Code: -32 Size: 3 Offset: 3 Total: 100"));
    FastCGIWriter plain(out, registry, "", 1, 100);
    EXPECT_EQ(RaisedDetails([&] { plain.Write("xy", 2); }), ErrorDetails(FAST_CGI_EXPORT, "Export error. Code: -32 Size: 2"));
}

}  // namespace
