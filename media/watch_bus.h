#pragma once
// The watch over the media pipeline's bus, and the real-time task pool of the
// capture sources.
//
// A WatchID runs a GLib main loop of its own on the thread "watch_bus": bus
// errors and warnings are logged and element messages passed on by channel,
// and nothing that can wait runs there. The owner hears of them through a
// PipelineListener, whose calls must return at once (queue the work). A
// synchronous handler of stream-status messages moves the streaming threads
// of the capture sources (elements named "vsrc..." and "asrc...") onto a
// VornPool.

#include <gst/gst.h>

#include <string>
#include <thread>
#include <vector>

class GstreamerElement;

namespace vorn {

class PipelineListener {
public:
    virtual ~PipelineListener() = default;
    // An error reached the bus (already logged): the daemon must stop.
    virtual void OnPipelineError() = 0;
    // An element message of the record channel `channelId` (the number after
    // "ch_id_" in its source element's name), as its structure's text.
    virtual void OnElementMessage(long long channelId, const std::string& structureText) = 0;
};

class WatchID {
public:
    // Starts watching the pipeline's bus. GST_CREATE "Error pipeline" when the
    // pipeline has no bus or the loop cannot be made.
    WatchID(GstreamerElement* pipeline, PipelineListener* listener);
    // Quits the loop, joins its thread and takes the watch off the bus: no
    // callback runs any more once it returns.
    ~WatchID();
    WatchID(const WatchID&) = delete;
    WatchID& operator=(const WatchID&) = delete;

private:
    GstBus* bus_ = nullptr;
    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    std::vector<gulong> handlers_;
    std::thread thread_;
};

// Bus callbacks, exposed for the tests; `listener` is the PipelineListener.
void OnStreamStatus(GstBus* bus, GstMessage* message, gpointer listener);
void OnBusError(GstBus* bus, GstMessage* message, gpointer listener);
void OnBusWarning(GstBus* bus, GstMessage* message, gpointer listener);
void OnBusEos(GstBus* bus, GstMessage* message, gpointer listener);
void OnBusElement(GstBus* bus, GstMessage* message, gpointer listener);

// A GstTaskPool whose threads run with round-robin real-time scheduling,
// priority 20: one thread per task, joined when the task ends.
class VornPool {
public:
    static constexpr int kPriority = 20;

    static GType GetType();
    static GstTaskPool* New();
    static gpointer Push(GstTaskPool* pool, GstTaskPoolFunction function, gpointer data, GError** error);
    static void Join(GstTaskPool* pool, gpointer id);

private:
    static void ClassInit(gpointer klass, gpointer data);
    static void InstanceInit(GTypeInstance* instance, gpointer klass);
    static void Prepare(GstTaskPool* pool, GError** error);
    static void Cleanup(GstTaskPool* pool);
};

}  // namespace vorn
