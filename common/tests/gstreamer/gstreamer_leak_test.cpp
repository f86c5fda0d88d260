#include <gtest/gtest.h>

#include "common/gstreamer/gstreamer_element.h"
#include "end_of_stream.h"

namespace {

// Objects of these types that the leaks tracer still counts as alive.
int LiveObjects(GstTracer* tracer, std::initializer_list<const char*> typeNames) {
    GstStructure* info = nullptr;
    g_signal_emit_by_name(tracer, "get-live-objects", &info);
    int count = 0;
    const GValue* list = gst_structure_get_value(info, "live-objects-list");
    for (guint i = 0; i < gst_value_list_get_size(list); ++i) {
        const GstStructure* entry = gst_value_get_structure(gst_value_list_get_value(list, i));
        const GValue* object = gst_structure_get_value(entry, "object");
        if (object == nullptr || !G_VALUE_HOLDS(object, GST_TYPE_OBJECT)) continue;
        GstObject* live = GST_OBJECT(g_value_get_object(object));
        for (const char* typeName : typeNames) {
            if (g_type_is_a(G_OBJECT_TYPE(live), g_type_from_name(typeName))) ++count;
        }
    }
    gst_structure_free(info);
    return count;
}

TEST(GstreamerLeaks, WrappersReleaseEveryReference) {
    gst_init(nullptr, nullptr);
    GList* tracers = gst_tracing_get_active_tracers();
    ASSERT_NE(tracers, nullptr) << "run with GST_TRACERS=leaks";
    GstTracer* leaks = GST_TRACER(tracers->data);
    const int before = LiveObjects(leaks, {"GstElement", "GstPad"});
    {
        PipelineElement pipeline("leakcheck");
        GstreamerElement source("fakesrc num-buffers=3", pipeline.GetElement());
        GstreamerElement tee("tee", pipeline.GetElement());
        GstreamerElement queue("queue", pipeline.GetElement());
        GstreamerElement sink("fakesink", pipeline.GetElement());
        gst_element_link(source.GetElement(), tee.GetElement());
        GstreamerPad* branch = tee.GetRequestPad("src_%u", "src_0");
        gst_pad_link(branch->GetPad(), queue.GetStaticPad("sink")->GetPad());
        gst_element_link(queue.GetElement(), sink.GetElement());
        {
            BinElement bin("grouped", pipeline.GetElement(), {&queue, &sink});
        }
        // Moving elements into a bin unlinks them, so the branch is linked again.
        gst_pad_link(branch->GetPad(), queue.GetStaticPad("sink")->GetPad());
        gst_element_link(queue.GetElement(), sink.GetElement());
        pipeline.SetState(GST_STATE_PLAYING);
        EXPECT_EQ(WaitForEnd(pipeline.GetElement()), GST_MESSAGE_EOS);
        // Streaming threads end with the pipeline, before the wrappers go.
        pipeline.SetState(GST_STATE_NULL);
    }
    EXPECT_EQ(LiveObjects(leaks, {"GstElement", "GstPad"}), before);
    g_list_free_full(tracers, gst_object_unref);
}

}  // namespace
