/*
 * Implements the shared branch helpers: making elements inside the channel's bin, closing and
 * reopening static pads with a blocking probe, the end-of-stream drain at teardown, and the
 * overrun counter for leaky queues. DrainBranch works together with a probe on the recorder pad
 * that fulfils the caller's promise, so it takes the future before it sends anything. QueueDrops
 * is driven by the queue's "overrun" signal on streaming threads. Its running total is atomic,
 * while the count not yet reported and the time of the last report sit under a mutex.
 */
#include "media/channels/branch_support.h"

#include <syslog.h>

#include <future>

#include "common/errors.h"
#include "common/logging.h"

namespace vorn {

std::unique_ptr<GstreamerElement> MakeBranchElement(const std::string& description, GstreamerElement* bin) {
    return std::make_unique<GstreamerElement>(description, bin->GetElement());
}

void ClosePad(GstreamerElement* element, const std::string& pad) {
    // A null element does nothing, so teardown code can call this for branches that were never
    // fully built.
    if (element == nullptr) return;
    if (GstreamerPad* wrapper = element->GetStaticPad(pad)) {
        wrapper->AddProbe(GST_PAD_PROBE_TYPE_BLOCKING, DropProbe, nullptr);
    }
}

void OpenPad(GstreamerElement* element, const std::string& pad) {
    if (element == nullptr) return;
    if (GstreamerPad* wrapper = element->GetStaticPad(pad)) wrapper->RemoveProbe();
}

void DrainBranch(GstreamerElement* firstQueue, GstreamerPad* recorderPad, std::promise<void>& drained,
                 const std::string& who, std::chrono::milliseconds limit) {
    if (firstQueue == nullptr || recorderPad == nullptr) return;
    // The future is taken before the probe is added and the event sent, so a fulfilment that comes
    // at once is not lost. A promise gives out its future only once, so each promise serves one
    // drain.
    std::future<void> done = drained.get_future();
    recorderPad->AddProbe(GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, EosDropProbe, &drained);
    GstreamerPad* entry = firstQueue->GetStaticPad("sink");
    // A branch that never played (its build failed before the bin did) takes
    // no event: there is nothing to drain.
    if (entry == nullptr || !gst_pad_send_event(entry->GetPad(), gst_event_new_eos())) return;
    // A timeout is only logged: the function returns and teardown goes on, whether or not the
    // end-of-stream reached the recorder pad.
    if (done.wait_for(limit) != std::future_status::ready) {
        LogEvent(LOG_ERR, SOURCE_GSTREAMER, UNKNOWN, who);
    }
}

QueueDrops::QueueDrops(GstreamerElement* queue, int priority, std::chrono::milliseconds period)
    : queue_(GST_ELEMENT(gst_object_ref(queue->GetElement()))), priority_(priority), period_(period) {
    gchar* name = gst_element_get_name(queue_);
    name_ = name != nullptr ? name : "";
    g_free(name);
    handler_ = g_signal_connect(queue_, "overrun", G_CALLBACK(OnOverrun), this);
    // If the connection failed, handler_ stays 0, nothing is counted and the destructor does not
    // try to disconnect.
    if (handler_ == 0) LogEvent(LOG_ERR, SOURCE_GSTREAMER, UNKNOWN, "Failed to connect overrun handler of " + name_);
}

QueueDrops::~QueueDrops() {
    if (handler_ != 0) g_signal_handler_disconnect(queue_, handler_);
    std::uint64_t untold = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        untold = untold_;
    }
    // The last line reports drops that arrived inside the final period and were never told; when
    // there are none, nothing is logged.
    if (untold != 0) Report(untold, true);
    gst_object_unref(queue_);
}

void QueueDrops::OnOverrun(GstElement*, gpointer self) { static_cast<QueueDrops*>(self)->Record(); }

void QueueDrops::Record() {
    // The total is counted before the lock, so Count() sees every overrun even while the log is
    // being throttled.
    ++total_;
    std::uint64_t count = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++untold_;
        const auto now = std::chrono::steady_clock::now();
        // With a 10 s period, drops at 0 s, 3 s and 12 s are reported as 1 at 0 s, nothing at 3 s,
        // and 2 at 12 s. untold_ keeps counting between reports.
        if (reported_ && now - lastReport_ < period_) return;
        reported_ = true;
        lastReport_ = now;
        count = untold_;
        untold_ = 0;
    }
    // Logging happens after the lock is released, so a slow log never holds up another streaming
    // thread that is recording an overrun.
    Report(count, false);
}

void QueueDrops::Report(std::uint64_t count, bool last) {
    LogEvent(priority_, SOURCE_GSTREAMER, UNKNOWN,
             "queue " + name_ + " full, oldest data dropped " + std::to_string(count) + " time(s)" +
                 (last ? "" : " since the last report") + ", " + std::to_string(total_.load()) + " in all");
}

void LogLevelSamplingFailure() noexcept { ExceptionHandler(true); }

}  // namespace vorn
