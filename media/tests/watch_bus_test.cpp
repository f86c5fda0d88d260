// The bus watch on real pipelines: errors, warnings, element messages by
// channel, and the real-time pool of the capture sources' threads (the tests
// run as root, which may use SCHED_RR).

#include <gst/gst.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <syslog.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/gstreamer/gstreamer_element.h"
#include "common/testing/log_capture.h"
#include "media/tests/media_pipeline_fixture.h"
#include "media/tests/pipeline_messages.h"
#include "media/watch_bus.h"

namespace vorn {
namespace {

using namespace std::chrono_literals;
using test::WaitUntil;

// Members are destroyed in reverse order: the watch goes before the element and the pipeline, and
// the listener and log capture outlive them all.
class WatchBus : public ::testing::Test {
protected:
    static void SetUpTestSuite() { gst_init(nullptr, nullptr); }

    // A pipeline of `description`'s elements, watched. What an earlier call
    // built goes first, the element before the pipeline that holds it.
    void Watch(const std::string& description) {
        // Dropping the watch first joins its loop thread, so no callback runs while the old
        // element and pipeline are destroyed.
        watch_.reset();
        element_.reset();
        pipeline_ = std::make_unique<PipelineElement>("pipeline");
        element_ = std::make_unique<GstreamerElement>(description, pipeline_->GetElement());
        watch_ = std::make_unique<WatchID>(pipeline_.get(), &listener_);
    }
    // Goes out on the pipeline's bus with the element as the message source, so the channel comes
    // from the element's name.
    void Post(GstMessage* message) { gst_element_post_message(element_->GetElement(), message); }
    // Posts a marker after what the test posted and waits until the watch
    // hands it on: the bus is handled in order, so all before it was too.
    // The element's name must carry a channel.
    bool HandledSoFar() {
        const size_t before = listener_.Messages().size();
        // The marker's source is the test's element; a name without a channel would make
        // OnBusElement drop the marker, and the wait would fail.
        Post(gst_message_new_element(GST_OBJECT(element_->GetElement()), gst_structure_new_empty("marker")));
        return WaitUntil([&] { return listener_.Messages().size() > before; });
    }
    // Keeps only LOG_ERR lines; OnBusElement's LOG_WARNING lines for dropped messages are left
    // out.
    std::vector<std::string> ErrorLines() {
        std::vector<std::string> lines;
        for (const auto& [priority, line] : log_.Lines()) {
            if (priority == LOG_ERR) lines.push_back(line);
        }
        return lines;
    }

    LogCapture log_;
    test::PipelineMessages listener_;
    std::unique_ptr<PipelineElement> pipeline_;
    std::unique_ptr<GstreamerElement> element_;
    std::unique_ptr<WatchID> watch_;
};

GstMessage* Problem(GstElement* source, bool error, const char* text, const char* debug) {
    GError* failure = g_error_new_literal(GST_CORE_ERROR, GST_CORE_ERROR_FAILED, text);
    // The message copies the GError, so the local one is freed before returning.
    GstMessage* message = error ? gst_message_new_error(GST_OBJECT(source), failure, debug)
                                : gst_message_new_warning(GST_OBJECT(source), failure, debug);
    g_error_free(failure);
    return message;
}

TEST_F(WatchBus, AnErrorIsLoggedDebugTextFirstAndStopsTheDaemon) {
    Watch("identity name=vsrc_ch_id_0");
    Post(Problem(element_->GetElement(), true, "Capture failed on channel 0", "queue get failed"));
    ASSERT_TRUE(WaitUntil([this] { return listener_.errors.load() == 1; }));
    // The listener runs on the loop thread, not on the thread that posted.
    EXPECT_NE(listener_.errorThread, std::this_thread::get_id()) << "on the watch_bus thread";
    EXPECT_EQ(ErrorLines(), (std::vector<std::string>{"@GStreamer|32784|UNKNOWN|queue get failed",
                                                      "@GStreamer|32784|UNKNOWN|Capture failed on channel 0"}));
}

TEST_F(WatchBus, AWarningIsOnlyLogged) {
    Watch("identity name=streamer_ch_id_1");
    Post(Problem(element_->GetElement(), false, "port in use", "bind failed"));
    // A warning is also logged at LOG_ERR: one line for the debug text, one for the message.
    ASSERT_TRUE(WaitUntil([this] { return ErrorLines().size() == 2; }));
    EXPECT_EQ(ErrorLines(), (std::vector<std::string>{"@GStreamer|32784|UNKNOWN|bind failed",
                                                      "@GStreamer|32784|UNKNOWN|port in use"}));
    // The marker proves the warning was fully handled, so the error count below is final.
    ASSERT_TRUE(HandledSoFar());
    EXPECT_EQ(listener_.errors.load(), 0);
}

TEST_F(WatchBus, ElementMessagesGoToTheChannelOfTheirSourceName) {
    Watch("identity name=segmentation_ch_id_3");
    Post(gst_message_new_element(GST_OBJECT(element_->GetElement()),
                                 gst_structure_new("create", "counter", G_TYPE_INT64, G_GINT64_CONSTANT(7), "file_name",
                                                   G_TYPE_STRING, "2026-12-12_08-00-00.h264", nullptr)));
    // OnBusEos does nothing, so only the element message reaches the listener.
    Post(gst_message_new_eos(GST_OBJECT(element_->GetElement())));
    ASSERT_TRUE(WaitUntil([this] { return listener_.Messages().size() == 1; }));
    const auto [channel, text] = listener_.Messages().front();
    // 3 is taken from the source name "segmentation_ch_id_3".
    EXPECT_EQ(channel, 3);
    const Variant message = GstTextToVariant(text);
    EXPECT_EQ(GetStringField("act", message, WHERE), "create");
    EXPECT_EQ(GetInt64Field("counter", message, 0, 100, WHERE), 7);
    EXPECT_EQ(GetStringField("file_name", message, WHERE), "2026-12-12_08-00-00.h264");
    ASSERT_TRUE(HandledSoFar());
    EXPECT_EQ(listener_.errors.load(), 0) << "an end of stream changes nothing";
}

TEST_F(WatchBus, AnElementMessageWithoutChannelIsLoggedAndDropped) {
    // No "ch_id_" at all, nothing after it, and a non-digit after it: each is a name with no
    // channel.
    for (const char* name : {"identity0", "tee_ch_id_", "ch_id_x"}) {
        SCOPED_TRACE(name);
        Watch(std::string("identity name=") + name);
        Post(gst_message_new_element(GST_OBJECT(element_->GetElement()), gst_structure_new_empty("motion_start")));
        ASSERT_TRUE(WaitUntil([&] { return log_.Contains(std::string("without a channel from \"") + name); }));
        // Joining the loop thread here means nothing can reach the listener after the check below.
        watch_.reset();  // every message handled
        EXPECT_TRUE(listener_.Messages().empty());
    }
}

TEST_F(WatchBus, NoCallbackRunsOnceTheWatchIsGone) {
    Watch("identity name=segmentation_ch_id_0");
    watch_.reset();
    // The signal watch is gone, so neither this message nor the error below is dispatched.
    Post(gst_message_new_element(GST_OBJECT(element_->GetElement()), gst_structure_new_empty("close")));
    Post(Problem(element_->GetElement(), true, "late", nullptr));
    EXPECT_TRUE(HoldsThroughout([this] { return listener_.Messages().empty() && listener_.errors.load() == 0; }, 300ms));
}

// The scheduling of the thread that runs a source's streaming task.
struct Scheduling {
    // -1 means no handoff has been seen yet.
    std::atomic<int> policy{-1};
    std::atomic<int> priority{-1};
};

// The "handoff" signal runs on the source's streaming thread, so this records that thread's
// scheduling.
void RecordScheduling(GstElement*, GstBuffer*, GstPad*, gpointer data) {
    auto* seen = static_cast<Scheduling*>(data);
    int policy = 0;
    sched_param parameters{};
    pthread_getschedparam(pthread_self(), &policy, &parameters);
    // Priority is stored before policy, so when the wait sees a policy the priority is already
    // set.
    seen->priority = parameters.sched_priority;
    seen->policy = policy;
}

TEST_F(WatchBus, CaptureSourcesStreamOnRealTimeThreads) {
    struct Case {
        const char* source;
        int policy;
        int priority;
    };
    // "vtq" is not a capture source name, so its task keeps GStreamer's default pool and the
    // normal policy with priority 0.
    for (const Case& c : {Case{"vsrc_ch_id_0", SCHED_RR, VornPool::kPriority},
                          Case{"asrc_ch_id_1", SCHED_RR, VornPool::kPriority}, Case{"vtq_ch_id_0", SCHED_OTHER, 0}}) {
        SCOPED_TRACE(c.source);
        pipeline_ = std::make_unique<PipelineElement>("pipeline");
        // The watch must exist before PLAYING, or the stream-status message that creates the task
        // would go unhandled.
        watch_ = std::make_unique<WatchID>(pipeline_.get(), &listener_);
        GstreamerElement source(std::string("fakesrc num-buffers=3 signal-handoffs=true name=") + c.source,
                                pipeline_->GetElement());
        GstreamerElement sink("fakesink sync=false", pipeline_->GetElement());
        // Without a link the source cannot push, and no handoff would ever fire.
        ASSERT_TRUE(gst_element_link(source.GetElement(), sink.GetElement()));
        Scheduling seen;
        g_signal_connect(source.GetElement(), "handoff", G_CALLBACK(RecordScheduling), &seen);
        ASSERT_TRUE(pipeline_->SetState(GST_STATE_PLAYING));
        ASSERT_TRUE(WaitUntil([&] { return seen.policy.load() != -1; }));
        EXPECT_EQ(seen.policy.load(), c.policy);
        EXPECT_EQ(seen.priority.load(), c.priority);
        // Stopping the pipeline ends the streaming task, which is joined through the pool, before
        // `seen` and the elements go out of scope.
        pipeline_->SetState(GST_STATE_NULL);
        watch_.reset();
    }
}

TEST_F(WatchBus, ThePoolRunsEachTaskOnAThreadOfItsOwnAndJoinsIt) {
    GstTaskPool* pool = VornPool::New();
    ASSERT_NE(pool, nullptr);
    // GetType registers the type only once, so this check and New agree on the same GType.
    EXPECT_TRUE(G_TYPE_CHECK_INSTANCE_TYPE(pool, VornPool::GetType()));
    EXPECT_STREQ(G_OBJECT_TYPE_NAME(pool), "VornPool");
    std::atomic<int> runs{0};
    GError* error = nullptr;
    gpointer first = gst_task_pool_push(
        pool, [](gpointer data) { ++*static_cast<std::atomic<int>*>(data); }, &runs, &error);
    gpointer second = gst_task_pool_push(
        pool, [](gpointer data) { ++*static_cast<std::atomic<int>*>(data); }, &runs, &error);
    // Both pushes succeeded; starting a SCHED_RR thread needs the privileges the tests run with.
    ASSERT_EQ(error, nullptr);
    ASSERT_NE(first, nullptr);
    // Each push starts its own thread and returns a handle of its own.
    ASSERT_NE(first, second);
    gst_task_pool_join(pool, first);
    gst_task_pool_join(pool, second);
    // Both tasks ran to completion before their joins returned.
    EXPECT_EQ(runs.load(), 2);
    gst_object_unref(pool);
}

}  // namespace
}  // namespace vorn
