#include "media/channels/branch_support.h"

#include <pthread.h>
#include <syslog.h>

#include <future>

#include "common/errors.h"
#include "common/logging.h"

namespace vorn {

std::unique_ptr<GstreamerElement> MakeBranchElement(const std::string& description, GstreamerElement* bin) {
    return std::make_unique<GstreamerElement>(description, bin->GetElement());
}

void ClosePad(GstreamerElement* element, const std::string& pad) {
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
    std::future<void> done = drained.get_future();
    recorderPad->AddProbe(GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, EosDropProbe, &drained);
    GstreamerPad* entry = firstQueue->GetStaticPad("sink");
    // A branch that never played (its build failed before the bin did) takes
    // no event: there is nothing to drain.
    if (entry == nullptr || !gst_pad_send_event(entry->GetPad(), gst_event_new_eos())) return;
    if (done.wait_for(limit) != std::future_status::ready) {
        LogEvent(LOG_ERR, SOURCE_GSTREAMER, UNKNOWN, who);
    }
}

void LogQueueOverrun(const char* kind, GstElement* queue) {
    gchar* name = gst_element_get_name(queue);
    LogEvent(LOG_DEBUG, SOURCE_GSTREAMER, UNKNOWN,
             std::string(kind) + " overrun in queue " + (name != nullptr ? name : ""));
    g_free(name);
}

void LogLevelSamplingFailure() noexcept { ExceptionHandler(true); }

void NameThisThread(const std::string& name) { pthread_setname_np(pthread_self(), name.substr(0, 15).c_str()); }

}  // namespace vorn
