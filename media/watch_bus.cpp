/*
 * Watches a GStreamer pipeline's bus from a private GMainContext that a "watch_bus" thread runs,
 * so bus handlers never run on the caller's loop. Errors and warnings are logged, and errors also
 * reach the PipelineListener. Element messages are passed on with the channel taken from their
 * source element's name. A synchronous stream-status handler runs on the posting thread and gives
 * each capture source's task a VornPool, whose Push starts one SCHED_RR pthread per task and whose
 * Join joins it. The destructor quits the loop, joins the thread, and only then detaches from the
 * bus.
 */
#include "media/watch_bus.h"

#include <pthread.h>
#include <sched.h>
#include <syslog.h>

#include <memory>
#include <stdexcept>

#include "common/common_function.h"
#include "common/constants.h"
#include "common/daemon/daemon_thread.h"
#include "common/errors.h"
#include "common/gstreamer/gstreamer_element.h"
#include "common/logging.h"

namespace vorn {
namespace {

// Owns a g_free'd text.
using GText = std::unique_ptr<gchar, decltype(&g_free)>;

// Logs the debug text, then the message, of an error or a warning.
void LogProblem(GstMessage* message, void (*parse)(GstMessage*, GError**, gchar**)) {
    GError* error = nullptr;
    gchar* debug = nullptr;
    // Either out value may come back null; a message built with a null debug text gives a null
    // `debug`.
    parse(message, &error, &debug);
    // Debug text is logged before the message, so a reader sees both as two consecutive LOG_ERR
    // lines.
    if (debug != nullptr) LogEvent(LOG_ERR, SOURCE_GSTREAMER, UNKNOWN, debug);
    if (error != nullptr && error->message != nullptr) LogEvent(LOG_ERR, SOURCE_GSTREAMER, UNKNOWN, error->message);
    g_free(debug);
    if (error != nullptr) g_error_free(error);
}

// Names of the capture sources whose streaming threads run in real time.
bool IsCaptureSource(const std::string& elementName) {
    // Matches the names anywhere in the element name, not only as a prefix.
    return elementName.find(kVsrc) != std::string::npos || elementName.find(kAsrc) != std::string::npos;
}

gboolean QuitLoop(gpointer loop) {
    g_main_loop_quit(static_cast<GMainLoop*>(loop));
    // The idle source fires once and is then removed.
    return G_SOURCE_REMOVE;
}

struct PoolThreadStart {
    GstTaskPoolFunction function;
    gpointer data;
};

// Started by hand for its real-time attributes, but with the alternate
// signal stack every daemon thread has.
void* RunPoolThread(void* argument) {
    // Takes ownership of the block Push allocated; it is freed when the task function returns.
    std::unique_ptr<PoolThreadStart> start(static_cast<PoolThreadStart*>(argument));
    // The stack stays installed for the whole run of the task.
    const AlternateSignalStack stack;
    start->function(start->data);
    return nullptr;
}

}  // namespace

WatchID::WatchID(GstreamerElement* pipeline, PipelineListener* listener) {
    // A null or non-pipeline element leaves bus_ null, which the check below turns into the throw.
    if (pipeline != nullptr && GST_IS_PIPELINE(pipeline->GetElement())) {
        bus_ = gst_pipeline_get_bus(GST_PIPELINE(pipeline->GetElement()));
    }
    context_ = g_main_context_new();
    loop_ = context_ != nullptr ? g_main_loop_new(context_, FALSE) : nullptr;
    // The destructor does not run when a constructor throws, so what was already acquired is
    // released here by hand.
    if (bus_ == nullptr || loop_ == nullptr) {
        if (loop_ != nullptr) g_main_loop_unref(loop_);
        if (context_ != nullptr) g_main_context_unref(context_);
        if (bus_ != nullptr) gst_object_unref(bus_);
        ThrowError(SOURCE_GSTREAMER, ErrorDetails(GST_CREATE, "Error pipeline"), WHERE);
    }

    // Without this the bus never emits "sync-message" signals, and OnStreamStatus would never run.
    gst_bus_enable_sync_message_emission(bus_);
    // The watch goes to this watch's own context, never to the default one.
    g_main_context_push_thread_default(context_);
    gst_bus_add_signal_watch(bus_);
    // Restores the caller's thread-default context right after the watch source is attached to
    // context_.
    g_main_context_pop_thread_default(context_);
    // Handler ids are kept for disconnection in the destructor; `listener` is user data for every
    // handler, so it must outlive this watch.
    handlers_ = {
        g_signal_connect(bus_, "sync-message::stream-status", G_CALLBACK(OnStreamStatus), listener),
        g_signal_connect(bus_, "message::error", G_CALLBACK(OnBusError), listener),
        g_signal_connect(bus_, "message::warning", G_CALLBACK(OnBusWarning), listener),
        g_signal_connect(bus_, "message::eos", G_CALLBACK(OnBusEos), listener),
        g_signal_connect(bus_, "message::element", G_CALLBACK(OnBusElement), listener),
    };

    // The lambda copies the raw pointers rather than `this`; the destructor joins the thread
    // before releasing them.
    thread_ = StartThread("watch_bus", [context = context_, loop = loop_] {
        g_main_context_push_thread_default(context);
        g_main_loop_run(loop);
        g_main_context_pop_thread_default(context);
    });
}

WatchID::~WatchID() {
    // Quitting from inside the loop also works when it has not started yet.
    GSource* quit = g_idle_source_new();
    g_source_set_callback(quit, QuitLoop, loop_, nullptr);
    g_source_attach(quit, context_);
    g_source_unref(quit);
    // Joining first means no handler is running when the handlers are disconnected and the objects
    // are unreferenced below.
    thread_.join();

    for (const gulong handler : handlers_) g_signal_handler_disconnect(bus_, handler);
    gst_bus_remove_signal_watch(bus_);
    gst_bus_disable_sync_message_emission(bus_);
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
    gst_object_unref(bus_);
}

// Runs synchronously on the streaming thread that posts the message, before the task starts, so
// the pool set here is the one that creates the thread.
void OnStreamStatus(GstBus*, GstMessage* message, gpointer) {
    if (message == nullptr) return;
    GstStreamStatusType type;
    GstElement* owner = nullptr;
    gst_message_parse_stream_status(message, &type, &owner);
    const GValue* object = gst_message_get_stream_status_object(message);
    if (type != GST_STREAM_STATUS_TYPE_CREATE || object == nullptr || G_VALUE_TYPE(object) != GST_TYPE_TASK) return;
    GstObject* source = GST_MESSAGE_SRC(message);
    // Only messages whose source is a pad are handled; the element is found as the pad's parent.
    if (source == nullptr || !GST_IS_PAD(source)) return;
    GstElement* element = gst_pad_get_parent_element(GST_PAD(source));
    if (element == nullptr) return;
    const GText name(gst_element_get_name(element), g_free);
    // The name is owned by GText, so the element reference can be dropped at once.
    gst_object_unref(element);
    if (!IsCaptureSource(name.get())) return;
    if (GstTaskPool* pool = VornPool::New()) {
        // gst_task_set_pool takes its own reference, so the one from New is dropped right after.
        gst_task_set_pool(GST_TASK(g_value_get_object(object)), pool);
        gst_object_unref(pool);
    }
}

void OnBusError(GstBus*, GstMessage* message, gpointer listener) {
    if (message != nullptr) LogProblem(message, gst_message_parse_error);
    // The listener is told even when there is no message to log.
    static_cast<PipelineListener*>(listener)->OnPipelineError();
}

void OnBusWarning(GstBus*, GstMessage* message, gpointer) {
    if (message != nullptr) LogProblem(message, gst_message_parse_warning);
}

void OnBusEos(GstBus*, GstMessage*, gpointer) {}

void OnBusElement(GstBus*, GstMessage* message, gpointer listener) {
    if (message == nullptr) return;
    const GstStructure* structure = gst_message_get_structure(message);
    if (structure == nullptr) return;
    const GText text(gst_structure_to_string(structure), g_free);
    const std::string source = GST_MESSAGE_SRC_NAME(message) != nullptr ? GST_MESSAGE_SRC_NAME(message) : "";
    long long channelId;
    try {
        // "segmentation_ch_id_3" gives 3; names such as "identity0" or "ch_id_x" throw, and the
        // message is dropped.
        channelId = ParseChannelId(source);
    } catch (const std::logic_error&) {
        // Nothing tells which channel it belongs to.
        LogEvent(LOG_WARNING, SOURCE_GSTREAMER, UNKNOWN,
                 "element message without a channel from \"" + source + "\" dropped: " + text.get());
        return;
    }
    static_cast<PipelineListener*>(listener)->OnElementMessage(channelId, text.get());
}

GType VornPool::GetType() {
    static gsize type = 0;
    // g_once_init_enter lets exactly one thread register the type; the others wait and read the
    // stored value.
    if (g_once_init_enter(&type)) {
        const GType registered =
            g_type_register_static_simple(GST_TYPE_TASK_POOL, "VornPool", sizeof(GstTaskPoolClass), ClassInit,
                                          sizeof(GstTaskPool), InstanceInit, static_cast<GTypeFlags>(0));
        g_once_init_leave(&type, registered);
    }
    return type;
}

GstTaskPool* VornPool::New() {
    auto* pool = static_cast<GstTaskPool*>(g_object_new(GetType(), nullptr));
    // g_object_new returns a floating object; ref_sink turns it into one full reference, which the
    // caller must unref.
    return pool != nullptr ? GST_TASK_POOL(gst_object_ref_sink(pool)) : nullptr;
}

void VornPool::ClassInit(gpointer klass, gpointer) {
    auto* poolClass = static_cast<GstTaskPoolClass*>(klass);
    poolClass->prepare = Prepare;
    poolClass->cleanup = Cleanup;
    poolClass->push = Push;
    poolClass->join = Join;
}

void VornPool::InstanceInit(GTypeInstance*, gpointer) {}

// No shared threads exist, so there is nothing to prepare or clean up.
void VornPool::Prepare(GstTaskPool*, GError**) {}

void VornPool::Cleanup(GstTaskPool*) {}

gpointer VornPool::Push(GstTaskPool*, GstTaskPoolFunction function, gpointer data, GError** error) {
    // The heap-allocated pthread_t is the task handle; Join frees it, and so does the failure path
    // below.
    auto* id = g_new0(pthread_t, 1);
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    // Attribute failures only warn; thread creation is still tried, and any error it returns is
    // reported.
    if (const int result = pthread_attr_setschedpolicy(&attributes, SCHED_RR); result != 0) {
        g_warning("pthread_attr_setschedpolicy failed: %s", g_strerror(result));
    }
    sched_param parameters{};
    parameters.sched_priority = kPriority;
    if (const int result = pthread_attr_setschedparam(&attributes, &parameters); result != 0) {
        g_warning("pthread_attr_setschedparam failed: %s", g_strerror(result));
    }
    // Without explicit scheduling the thread would inherit its creator's policy and ignore the two
    // settings above.
    if (const int result = pthread_attr_setinheritsched(&attributes, PTHREAD_EXPLICIT_SCHED); result != 0) {
        g_warning("pthread_attr_setinheritsched failed: %s", g_strerror(result));
    }
    auto* start = new PoolThreadStart{function, data};
    // On success the new thread owns `start`; on failure it is deleted here.
    const int result = pthread_create(id, &attributes, RunPoolThread, start);
    pthread_attr_destroy(&attributes);
    if (result != 0) {
        delete start;
        g_free(id);
        g_set_error(error, G_THREAD_ERROR, G_THREAD_ERROR_AGAIN, "Возникла ошибка при создании программного потока: %s",
                    g_strerror(result));
        return nullptr;
    }
    return id;
}

void VornPool::Join(GstTaskPool*, gpointer id) {
    // Blocks until the task function has returned on that thread.
    pthread_join(*static_cast<pthread_t*>(id), nullptr);
    g_free(id);
}

}  // namespace vorn
