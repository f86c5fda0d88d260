/*
 * Tests the wrappers for GStreamer elements, pipelines, bins and pads by building small real
 * pipelines and reading the results through the plain GStreamer API. Failed element builds are
 * caught as thrown ThrowType triples, and their details fields are checked. Pad wrappers are
 * checked for caching by name and for releasing request pads. The probe callbacks run on a
 * `fakesrc ! identity ! fakesink` pipeline that counts the buffers reaching the sink. Other tests
 * cover timestamp rebasing through appsrc/appsink, the bounded wait of an asynchronous state
 * change, how a bin takes and returns its children, and the pipeline clock. GStreamer is
 * initialised once for the suite, and WaitForEnd decides how a run ended.
 */
#include <gtest/gtest.h>
#include <gst/app/gstappsrc.h>

#include <atomic>
#include <chrono>
#include <future>
#include <iostream>

#include "common/errors.h"
#include "common/gstreamer/gstreamer_element.h"
#include "common/testing/variant_printer.h"
#include "common/testing/wait.h"
#include "end_of_stream.h"

namespace {

class GstreamerWrappers : public ::testing::Test {
protected:
    // Runs once before any test of the suite; every wrapper below needs an initialised GStreamer.
    static void SetUpTestSuite() { gst_init(nullptr, nullptr); }
};

// Returns the triple the constructor throws. If the build succeeds instead, the element is
// destroyed at the end of the try, a failure is recorded, and an empty triple is returned.
ThrowType BuildFailure(const std::string& description, GstElement* parent) {
    try {
        GstreamerElement element(description, parent);
    } catch (const ThrowType& triple) {
        return triple;
    }
    ADD_FAILURE() << description << " was built";
    return {};
}

TEST_F(GstreamerWrappers, BadDescriptionsRaiseGstCreateWithTheParserText) {
    PipelineElement pipeline("p");
    // One description names no element and the other sets a property the queue lacks; both are
    // expected to fail as GST_CREATE.
    for (const std::string description : {"nosuchelement", "queue foo=1"}) {
        const auto [source, details, where] = BuildFailure(description, pipeline.GetElement());
        EXPECT_EQ(source, SOURCE_BUSINESS);
        EXPECT_EQ(GetInt64Field("return_code", details, 0, 0xFFFF, WHERE), GST_CREATE);
        const std::string message = GetStringField("return_message", details, WHERE);
        // rfind at position 0 only matches a prefix, so the message must start with the
        // description and ": ". The next check requires parser text to follow.
        EXPECT_EQ(message.rfind(description + ": ", 0), 0u) << message;
        EXPECT_GT(message.size(), description.size() + 2);
        EXPECT_EQ(where, "GstreamerElement::GstreamerElement(const string&, GstElement*)");
    }
    // The pipeline must have no children left after the failed builds, so no half-built element
    // stays added.
    GstIterator* it = gst_bin_iterate_elements(GST_BIN(pipeline.GetElement()));
    GValue item = G_VALUE_INIT;
    EXPECT_EQ(gst_iterator_next(it, &item), GST_ITERATOR_DONE);  // nothing left behind
    gst_iterator_free(it);
}

TEST_F(GstreamerWrappers, SecondElementOfTheSameNameCannotBeAdded) {
    PipelineElement pipeline("p");
    GstreamerElement first("queue name=q", pipeline.GetElement());
    const auto [source, details, where] = BuildFailure("queue name=q", pipeline.GetElement());
    EXPECT_EQ(GetInt64Field("return_code", details, 0, 0xFFFF, WHERE), GST_ADD);
    // When the add fails, the message is the bare description, without parser text.
    EXPECT_EQ(GetStringField("return_message", details, WHERE), "queue name=q");
}

TEST_F(GstreamerWrappers, PadWrappersAreKeptByNameAndRequestPadsReleased) {
    PipelineElement pipeline("p");
    GstreamerElement tee("tee name=t", pipeline.GetElement());
    GstreamerPad* first = tee.GetRequestPad("src_%u", "src_7");
    // Request pads are kept by name: asking again returns the same wrapper and requests no new
    // pad, so only two source pads exist after the next call.
    EXPECT_EQ(tee.GetRequestPad("src_%u", "src_7"), first);
    tee.GetRequestPad("src_%u", "src_8");
    EXPECT_EQ(GST_ELEMENT(tee.GetElement())->numsrcpads, 2);
    EXPECT_EQ(tee.GetStaticPad("nosuchpad"), nullptr);
    EXPECT_NE(tee.GetStaticPad("sink"), nullptr);
    // The names list the request pads in the order they were requested, followed by the static
    // sink pad.
    EXPECT_EQ(tee.GetPadNames(), (std::vector<std::string>{"src_7", "src_8", "sink"}));
    EXPECT_THROW(tee.GetRequestPad("nosuchtemplate_%u", "x"), std::exception);

    // Removing a pad by pointer or by name releases the request pad from the tee, as numsrcpads
    // shows.
    tee.RemovePad(first);
    EXPECT_EQ(GST_ELEMENT(tee.GetElement())->numsrcpads, 1);
    tee.RemovePad("src_8");
    EXPECT_EQ(GST_ELEMENT(tee.GetElement())->numsrcpads, 0);
    tee.RemovePad("src_8");  // no longer kept: nothing happens
    EXPECT_EQ(tee.GetPadNames(), (std::vector<std::string>{"sink"}));
}

// Runs `fakesrc num-buffers=N ! identity ! fakesink` with probes on the
// identity's src pad and returns when the pipeline reached end-of-stream.
class ProbedPipeline {
public:
    // The source sends fixed 16-byte zeroed buffers. sync=false lets the sink take them without
    // waiting on the clock, and handoff signals let every buffer that arrives be counted.
    explicit ProbedPipeline(int buffers)
        : pipeline_("probed"),
          source_("fakesrc num-buffers=" + std::to_string(buffers) + " sizetype=fixed sizemax=16 filltype=zero",
                  pipeline_.GetElement()),
          identity_("identity", pipeline_.GetElement()),
          sink_("fakesink signal-handoffs=true sync=false", pipeline_.GetElement()) {
        gst_element_link_many(source_.GetElement(), identity_.GetElement(), sink_.GetElement(), nullptr);
        // The handler gets the address of `received`, so the object must outlive the pipeline's
        // streaming.
        g_signal_connect(sink_.GetElement(), "handoff", G_CALLBACK(OnHandoff), &received);
    }
    GstreamerPad* ProbedPad() { return identity_.GetStaticPad("src"); }
    GstreamerElement& Sink() { return sink_; }
    void RunToEos() {
        ASSERT_TRUE(pipeline_.SetState(GST_STATE_PLAYING));
        EXPECT_EQ(WaitForEnd(pipeline_.GetElement()), GST_MESSAGE_EOS);
    }
    std::atomic<int> received{0};
    std::vector<GstClockTime> timestamps;

private:
    // Called on the streaming thread, so the counter is atomic.
    static void OnHandoff(GstElement*, GstBuffer*, GstPad*, gpointer data) { ++*static_cast<std::atomic<int>*>(data); }
    PipelineElement pipeline_;
    GstreamerElement source_, identity_, sink_;
};

// Counts each buffer and returns GST_PAD_PROBE_OK so the buffer goes on downstream.
GstPadProbeReturn CountingProbe(GstPad*, GstPadProbeInfo*, gpointer data) {
    ++*static_cast<std::atomic<int>*>(data);
    return GST_PAD_PROBE_OK;
}

TEST_F(GstreamerWrappers, AddProbeTwiceLeavesOnlyTheSecond) {
    ProbedPipeline run(5);
    std::atomic<int> first{0}, second{0};
    // The second AddProbe on the same pad replaces the first, which therefore never runs. All 5
    // buffers still reach the sink.
    run.ProbedPad()->AddProbe(GST_PAD_PROBE_TYPE_BUFFER, CountingProbe, &first);
    run.ProbedPad()->AddProbe(GST_PAD_PROBE_TYPE_BUFFER, CountingProbe, &second);
    run.RunToEos();
    EXPECT_EQ(first, 0);
    EXPECT_EQ(second, 5);
    EXPECT_EQ(run.received, 5);
}

TEST_F(GstreamerWrappers, StreamStartProbeFiresOnceAndGoes) {
    ProbedPipeline run(3);
    std::promise<void> started;
    auto future = started.get_future();
    // StreamStartProbe receives the promise and fulfils it when it sees the stream start; the
    // future must already be ready once EOS has arrived.
    run.ProbedPad()->AddProbe(GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, StreamStartProbe, &started);
    run.RunToEos();
    EXPECT_EQ(future.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    EXPECT_EQ(run.received, 3);
}

// GStreamer's warnings of the test's thread and others, counted while it lives.
class GstreamerWarnings {
public:
    // Counts warnings in the "GStreamer" log domain. The counter is atomic because streaming
    // threads log too, and the destructor removes the handler.
    GstreamerWarnings()
        : handler_(g_log_set_handler("GStreamer", G_LOG_LEVEL_WARNING, OnWarning, &count_)) {}
    ~GstreamerWarnings() { g_log_remove_handler("GStreamer", handler_); }
    int Count() const { return count_.load(); }

private:
    static void OnWarning(const gchar*, GLogLevelFlags, const gchar*, gpointer count) {
        ++*static_cast<std::atomic<int>*>(count);
    }
    std::atomic<int> count_{0};
    guint handler_;
};

TEST_F(GstreamerWrappers, AStreamStartProbeThatRemovedItselfIsLetGoQuietly) {
    GstreamerWarnings warnings;
    ProbedPipeline run(2);
    std::promise<void> started;
    run.ProbedPad()->AddProbe(GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, StreamStartProbe, &started);
    run.RunToEos();
    // RemoveProbe after the probe has run, then adding and removing again before any event
    // arrives, must both pass without GStreamer warnings.
    run.ProbedPad()->RemoveProbe();
    run.ProbedPad()->AddProbe(GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, StreamStartProbe, &started);
    run.ProbedPad()->RemoveProbe();
    EXPECT_EQ(warnings.Count(), 0);
}

TEST_F(GstreamerWrappers, EosDropProbeDropsEverythingAndSurvivesASecondEos) {
    ProbedPipeline run(4);
    std::promise<void> drained;
    auto future = drained.get_future();
    // Watching events, buffers and buffer lists, the probe drops everything; the sink sees no
    // buffer and the promise signals that it ran.
    run.ProbedPad()->AddProbe(
        static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM | GST_PAD_PROBE_TYPE_BUFFER |
                                     GST_PAD_PROBE_TYPE_BUFFER_LIST),
        EosDropProbe, &drained);
    // The pipeline is started directly instead of through RunToEos, because the dropped EOS never
    // produces an EOS message for WaitForEnd.
    ASSERT_TRUE(gst_element_set_state(run.Sink().GetParent(), GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE);
    EXPECT_EQ(future.wait_for(kEventMargin), std::future_status::ready);
    EXPECT_EQ(run.received, 0);
    // The EOS was dropped too, so a second one is pushed by hand through the probe.
    GstPad* pad = run.ProbedPad()->GetPad();
    EXPECT_NO_THROW(gst_pad_push_event(pad, gst_event_new_eos()));
    // Stops the streaming threads before the run's wrappers are destroyed.
    gst_element_set_state(run.Sink().GetParent(), GST_STATE_NULL);
}

TEST_F(GstreamerWrappers, RebaseTimestampsProbeStartsAtZero) {
    PipelineElement pipeline("rebase");
    GstreamerElement source("appsrc name=src format=time is-live=true", pipeline.GetElement());
    GstreamerElement sink("appsink name=out sync=false", pipeline.GetElement());
    ASSERT_TRUE(gst_element_link(source.GetElement(), sink.GetElement()));
    RebaseTimestamps bases;
    // The probe sits on the appsrc source pad and keeps the first PTS in `bases` as the base.
    source.GetStaticPad("src")->AddProbe(GST_PAD_PROBE_TYPE_BUFFER, RebaseTimestampsProbe, &bases);
    // A live source: the sink completes the change once the first buffer arrives.
    ASSERT_NE(gst_element_set_state(pipeline.GetElement(), GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
    // Two buffers at 5 s and 5.04 s, each with a DTS 1 ms before its PTS.
    for (GstClockTime pts : {5 * GST_SECOND, 5 * GST_SECOND + 40 * GST_MSECOND}) {
        GstBuffer* buffer = gst_buffer_new_allocate(nullptr, 8, nullptr);
        GST_BUFFER_PTS(buffer) = pts;
        GST_BUFFER_DTS(buffer) = pts - GST_MSECOND;
        gst_app_src_push_buffer(GST_APP_SRC(source.GetElement()), buffer);
    }
    std::vector<GstClockTime> seen;
    for (int i = 0; i < 2; ++i) {
        GstSample* sample = nullptr;
        // pull-sample blocks until the appsink has a sample, or returns null at end of stream.
        g_signal_emit_by_name(sink.GetElement(), "pull-sample", &sample);
        ASSERT_NE(sample, nullptr);
        GstBuffer* buffer = gst_sample_get_buffer(sample);
        seen.push_back(GST_BUFFER_PTS(buffer));
        seen.push_back(GST_BUFFER_DTS(buffer));
        gst_sample_unref(sample);
    }
    // PTS values become 0 and 40 ms relative to the 5 s base, and each DTS comes out equal to its
    // rebased PTS.
    EXPECT_EQ(seen, (std::vector<GstClockTime>{0, 0, 40 * GST_MSECOND, 40 * GST_MSECOND}));
    EXPECT_EQ(bases.ptsBase, 5 * GST_SECOND);
}

TEST_F(GstreamerWrappers, AsyncStateChangeGivesUpAfterASecond) {
    PipelineElement pipeline("async");
    GstreamerElement source("appsrc", pipeline.GetElement());
    GstreamerElement sink("fakesink", pipeline.GetElement());
    ASSERT_TRUE(gst_element_link(source.GetElement(), sink.GetElement()));
    const auto start = std::chrono::steady_clock::now();
    // An appsrc that receives no data never prerolls, so the change to PAUSED can only end by
    // giving up, which SetState reports as false.
    EXPECT_FALSE(pipeline.SetState(GST_STATE_PAUSED));  // never prerolls without data
    // Giving up at all is what matters: without data the change never ends.
    // Not before its second, and not after a wait far past it (the margin a
    // busy machine needs); a wait for ever never comes back at all.
    const auto waited = std::chrono::steady_clock::now() - start;
    // Printed so the real wait on a given machine can be read in the test log.
    std::cout << "gave up after " << std::chrono::duration_cast<std::chrono::milliseconds>(waited).count() << " ms\n";
    EXPECT_GE(waited, std::chrono::milliseconds(900));
    EXPECT_LT(waited, kEventMargin);
}

TEST_F(GstreamerWrappers, BinTakesItsChildrenAndGivesThemBack) {
    PipelineElement pipeline("bins");
    GstreamerElement first("queue name=a", pipeline.GetElement());
    GstreamerElement second("identity name=b", pipeline.GetElement());
    auto parentOf = [](const GstreamerElement& element) {
        // gst_object_get_parent returns a new reference, hence the unref after reading the name.
        GstObject* parent = gst_object_get_parent(GST_OBJECT(element.GetElement()));
        std::string name = parent != nullptr ? GST_OBJECT_NAME(parent) : "";
        if (parent != nullptr) gst_object_unref(parent);
        return name;
    };
    {
        // The bin moves its non-null children out of the pipeline into itself and is found in
        // PAUSED right after construction.
        BinElement bin("group", pipeline.GetElement(), {&first, nullptr, &second});
        EXPECT_EQ(parentOf(first), "group");
        EXPECT_EQ(parentOf(second), "group");
        GstState state;
        gst_element_get_state(bin.GetElement(), &state, nullptr, 0);
        EXPECT_EQ(state, GST_STATE_PAUSED);
    }
    // Once the bin is destroyed, its children are back in the pipeline and the bin itself is gone
    // from it.
    EXPECT_EQ(parentOf(first), "bins");
    EXPECT_EQ(parentOf(second), "bins");
    EXPECT_EQ(gst_bin_get_by_name(GST_BIN(pipeline.GetElement()), "group"), nullptr);
}

TEST_F(GstreamerWrappers, PipelineRunsOnTheMonotonicClock) {
    PipelineElement pipeline("clocked");
    // gst_pipeline_get_clock returns a reference, released below after its type is read.
    GstClock* clock = gst_pipeline_get_clock(GST_PIPELINE(pipeline.GetElement()));
    GstClockType type;
    g_object_get(clock, "clock-type", &type, nullptr);
    EXPECT_EQ(type, GST_CLOCK_TYPE_MONOTONIC);
    gst_object_unref(clock);
}

}  // namespace
