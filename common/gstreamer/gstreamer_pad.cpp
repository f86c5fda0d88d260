/*
 * Ties pad references, probes and request-pad releases to wrapper lifetimes, and provides probe
 * callbacks. PadProbe installs a probe when built and removes it when destroyed, unless the probe
 * has removed itself. A GstreamerPad keeps at most one probe. The static and request wrappers get
 * their pad in the constructor and throw std::exception when it is missing. Their destructors
 * remove the probe before releasing the pad. The callbacks fulfil a promise on stream start or end
 * of stream, drop data, or shift buffer timestamps so that the first buffer starts at zero.
 */
#include "common/gstreamer/gstreamer_pad.h"

#include <future>
#include <stdexcept>

PadProbe::PadProbe(GstPad* pad, GstPadProbeType mask, GstPadProbeCallback callback, gpointer userData)
    : pad_(pad), id_(0) {
    if (pad_ == nullptr) throw std::exception();
    id_ = gst_pad_add_probe(pad_, mask, callback, userData, nullptr);
    // An id of 0 means no probe stays installed, which is treated as failure.
    if (id_ == 0) throw std::exception();
}

PadProbe::~PadProbe() {
    if (pad_ == nullptr || id_ == 0) return;
    // A probe whose callback asked to be removed (StreamStartProbe) is gone
    // already; removing it again would only make GStreamer warn.
    GST_OBJECT_LOCK(pad_);
    // The probe list is read under the pad's object lock because a streaming thread may change it.
    const bool installed = g_hook_get(&pad_->probes, id_) != nullptr;
    GST_OBJECT_UNLOCK(pad_);
    if (installed) gst_pad_remove_probe(pad_, id_);
}

GstreamerPad::GstreamerPad(GstElement* element, const std::string& name) : element_(element), name_(name) {}

GstreamerPad::~GstreamerPad() = default;

// If installing fails, the exception propagates and the old probe stays.
void GstreamerPad::AddProbe(GstPadProbeType mask, GstPadProbeCallback callback, gpointer userData) {
    auto probe = std::make_unique<PadProbe>(pad_, mask, callback, userData);
    probe_ = std::move(probe);  // the previous probe is removed here, after the new one is in place
}

void GstreamerPad::RemoveProbe() { probe_.reset(); }

// The lookup returns a new reference or null. A throw here skips the destructor, and there is
// nothing to release.
GstreamerStaticPad::GstreamerStaticPad(GstElement* element, const std::string& name) : GstreamerPad(element, name) {
    if (element == nullptr) throw std::exception();
    SetPad(gst_element_get_static_pad(element, name.c_str()));
    if (pad_ == nullptr) throw std::exception();
}

// The probe is removed first because it uses the pad pointer that the unref gives up.
GstreamerStaticPad::~GstreamerStaticPad() {
    RemoveProbe();
    gst_object_unref(pad_);
}

GstreamerDynamicPad::GstreamerDynamicPad(GstElement* element, const std::string& templateName,
                                         const std::string& name)
    : GstreamerPad(element, name) {
    if (element == nullptr) throw std::exception();
    GstPadTemplate* padTemplate =
        gst_element_class_get_pad_template(GST_ELEMENT_GET_CLASS(element), templateName.c_str());
    if (padTemplate == nullptr) throw std::exception();
    SetPad(gst_element_request_pad(element, padTemplate, name.c_str(), nullptr));
    if (pad_ == nullptr) throw std::exception();
}

GstreamerDynamicPad::~GstreamerDynamicPad() {
    RemoveProbe();
    if (element_ != nullptr) gst_element_release_request_pad(element_, pad_);
    gst_object_unref(pad_);
}

// Only the first downstream stream-start fulfils the promise. Returning REMOVE uninstalls the
// probe, and all other data passes. The promise must outlive the probe.
GstPadProbeReturn StreamStartProbe(GstPad*, GstPadProbeInfo* info, gpointer userData) {
    if ((info->type & GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM) != 0 &&
        GST_EVENT_TYPE(GST_PAD_PROBE_INFO_EVENT(info)) == GST_EVENT_STREAM_START) {
        try {
            static_cast<std::promise<void>*>(userData)->set_value();
        } catch (const std::future_error&) {
            // Already fulfilled: nothing may leave a streaming thread.
        }
        return GST_PAD_PROBE_REMOVE;
    }
    return GST_PAD_PROBE_OK;
}

// Everything is dropped, buffers and events alike, while this probe is installed; end of stream
// also fulfils the promise.
GstPadProbeReturn EosDropProbe(GstPad*, GstPadProbeInfo* info, gpointer userData) {
    if ((info->type & GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM) != 0 &&
        GST_EVENT_TYPE(GST_PAD_PROBE_INFO_EVENT(info)) == GST_EVENT_EOS) {
        try {
            static_cast<std::promise<void>*>(userData)->set_value();
        } catch (const std::future_error&) {
            // A second end-of-stream finds the promise fulfilled; nothing may
            // leave a streaming thread.
        }
    }
    return GST_PAD_PROBE_DROP;
}

GstPadProbeReturn DropProbe(GstPad*, GstPadProbeInfo*, gpointer) { return GST_PAD_PROBE_DROP; }

// Only buffers are changed. Example: a first PTS of 5.000 s becomes 0, and a later 5.040 s becomes
// 40 ms; DTS is handled the same way with its own base.
GstPadProbeReturn RebaseTimestampsProbe(GstPad*, GstPadProbeInfo* info, gpointer userData) {
    if ((info->type & GST_PAD_PROBE_TYPE_BUFFER) == 0) return GST_PAD_PROBE_PASS;
    auto* bases = static_cast<RebaseTimestamps*>(userData);
    GstBuffer* buffer = gst_buffer_make_writable(GST_PAD_PROBE_INFO_BUFFER(info));
    // The writable buffer may be a new copy, so it is stored back to be the one passed on.
    GST_PAD_PROBE_INFO_DATA(info) = buffer;
    if (bases->ptsBase == GST_CLOCK_TIME_NONE) {
        bases->ptsBase = GST_BUFFER_PTS(buffer);
        bases->dtsBase = GST_BUFFER_DTS(buffer);
        GST_BUFFER_PTS(buffer) = 0;
        GST_BUFFER_DTS(buffer) = 0;
    } else {
        GST_BUFFER_PTS(buffer) -= bases->ptsBase;
        GST_BUFFER_DTS(buffer) -= bases->dtsBase;
    }
    return GST_PAD_PROBE_PASS;
}
