#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>

#include "common/gstreamer/gstreamer_element.h"
#include "common/testing/wait.h"
#include "end_of_stream.h"

namespace {

// Objects created and destroyed while it lives, as the leaks tracer's activity
// checkpoints report them: by type name and address, holding no reference.
// ("get-live-objects" would hand over the reference of every object still
// alive; dropping its answer unrefs objects other threads still own, such as a
// task whose pool thread has not let go of it yet.)
class ObjectActivity {
public:
    explicit ObjectActivity(GstTracer* tracer) : tracer_(tracer) {
        g_signal_emit_by_name(tracer_, "activity-start-tracking");
    }
    ~ObjectActivity() { g_signal_emit_by_name(tracer_, "activity-stop-tracking"); }
    ObjectActivity(const ObjectActivity&) = delete;
    ObjectActivity& operator=(const ObjectActivity&) = delete;

    // Per type name, objects of `baseTypeNames` created minus objects
    // destroyed since the tracking started; types whose count did not change
    // are left out. Each checkpoint reports only what happened since the last.
    std::map<std::string, int> NetCreated(std::initializer_list<const char*> baseTypeNames) {
        GstStructure* checkpoint = nullptr;
        g_signal_emit_by_name(tracer_, "activity-get-checkpoint", &checkpoint);
        Count(checkpoint, "objects-created-list", +1, baseTypeNames, net_);
        Count(checkpoint, "objects-removed-list", -1, baseTypeNames, net_);
        gst_structure_free(checkpoint);
        std::erase_if(net_, [](const auto& entry) { return entry.second == 0; });
        return net_;
    }

    // NetCreated once it is empty, or as it stands after the kit's margin:
    // GStreamer's own pool threads (a bin's asynchronous state change) may
    // hold an element for a moment after its last owner let go.
    std::map<std::string, int> NetCreatedSettled(std::initializer_list<const char*> baseTypeNames) {
        std::map<std::string, int> net;
        WaitUntil([&] {
            net = NetCreated(baseTypeNames);
            return net.empty();
        });
        return net;
    }

private:
    static void Count(const GstStructure* checkpoint, const char* field, int step,
                      std::initializer_list<const char*> baseTypeNames, std::map<std::string, int>& net) {
        const GValue* list = gst_structure_get_value(checkpoint, field);
        for (guint i = 0; i < gst_value_list_get_size(list); ++i) {
            const GstStructure* entry = gst_value_get_structure(gst_value_list_get_value(list, i));
            const char* typeName = gst_structure_get_string(entry, "type-name");
            const GType type = g_type_from_name(typeName);
            for (const char* baseTypeName : baseTypeNames) {
                if (g_type_is_a(type, g_type_from_name(baseTypeName))) net[typeName] += step;
            }
        }
    }

    GstTracer* tracer_;
    std::map<std::string, int> net_;
};

TEST(GstreamerLeaks, WrappersReleaseEveryReference) {
    gst_init(nullptr, nullptr);
    GList* tracers = gst_tracing_get_active_tracers();
    ASSERT_NE(tracers, nullptr) << "run with GST_TRACERS=leaks";
    ObjectActivity activity(GST_TRACER(tracers->data));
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
    EXPECT_EQ(activity.NetCreatedSettled({"GstElement", "GstPad"}), (std::map<std::string, int>{}))
        << "elements or pads still alive (or destroyed twice) after the wrappers went";
    g_list_free_full(tracers, gst_object_unref);
}

}  // namespace
