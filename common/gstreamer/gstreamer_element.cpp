/*
 * Wraps GStreamer elements so that each object's place in its parent bin follows the wrapper's
 * lifetime. The base wrapper parses a launch description into an element and adds it to the
 * parent. It hands out pad wrappers, which it keeps in pads_ and looks up by name. On destruction
 * it sets the element to NULL, drops the pads and removes the element. BinElement creates a paused
 * bin, moves the children's elements from the parent into it, and moves them back before it goes.
 * PipelineElement holds a top-level pipeline on the monotonic system clock and nulls element_ so
 * the base destructor leaves it alone.
 */
#include "common/gstreamer/gstreamer_element.h"

#include <algorithm>

#include "common/errors.h"

namespace {

constexpr GstClockTime kStateChangeWait = GST_SECOND;

}  // namespace

GstreamerElement::GstreamerElement(const std::string& description, GstElement* parent) : parent_(parent) {
    static const std::string kWhere = "GstreamerElement::GstreamerElement(const string&, GstElement*)";
    GError* error = nullptr;
    // The parser can return an element and still set an error; both cases count as failure here.
    GstElement* element = gst_parse_launch(description.c_str(), &error);
    if (element == nullptr || error != nullptr) {
        const std::string message = description + ": " + (error != nullptr ? error->message : "no element");
        if (error != nullptr) g_error_free(error);
        // The element may hold a floating reference; sinking it first makes the unref free it.
        if (element != nullptr) gst_object_unref(gst_object_ref_sink(element));
        ThrowError(SOURCE_BUSINESS, ErrorDetails(GST_CREATE, message), kWhere);
    }
    if (!gst_bin_add(GST_BIN(parent_), element)) {
        gst_object_unref(gst_object_ref_sink(element));
        ThrowError(SOURCE_BUSINESS, ErrorDetails(GST_ADD, description), kWhere);
    }
    // element_ is set only once the element is in the bin.
    element_ = element;
}

// Pads go before the element leaves the bin, so request pads are released while it still exists.
// Without a parent or element, as after PipelineElement's destructor, only the pads are dropped.
GstreamerElement::~GstreamerElement() {
    if (parent_ != nullptr && element_ != nullptr) {
        SetState(GST_STATE_NULL);
        DestroyPads();
        gst_bin_remove(GST_BIN(parent_), element_);
    } else {
        DestroyPads();
    }
}

// An asynchronous change waits up to kStateChangeWait; a timeout or failure returns false.
bool GstreamerElement::SetState(GstState state) {
    switch (gst_element_set_state(element_, state)) {
    case GST_STATE_CHANGE_SUCCESS:
    case GST_STATE_CHANGE_NO_PREROLL:
        return true;
    case GST_STATE_CHANGE_ASYNC: {
        const GstStateChangeReturn result = gst_element_get_state(element_, nullptr, nullptr, kStateChangeWait);
        return result == GST_STATE_CHANGE_SUCCESS || result == GST_STATE_CHANGE_NO_PREROLL;
    }
    default:
        return false;
    }
}

GstreamerPad* GstreamerElement::FindPad(const std::string& name) const {
    const auto found =
        std::find_if(pads_.begin(), pads_.end(), [&name](const auto& pad) { return pad->GetName() == name; });
    return found == pads_.end() ? nullptr : found->get();
}

// A failed lookup throws std::exception inside the pad constructor, and this turns it into null
// with nothing stored.
GstreamerPad* GstreamerElement::GetStaticPad(const std::string& name) {
    if (GstreamerPad* kept = FindPad(name)) return kept;
    try {
        pads_.push_back(std::make_unique<GstreamerStaticPad>(element_, name));
    } catch (const std::exception&) {
        return nullptr;
    }
    return pads_.back().get();
}

// A name already kept returns its wrapper whatever the template is. A constructor failure
// propagates and nothing is stored.
GstreamerPad* GstreamerElement::GetRequestPad(const std::string& templateName, const std::string& name) {
    if (GstreamerPad* kept = FindPad(name)) return kept;
    pads_.push_back(std::make_unique<GstreamerDynamicPad>(element_, templateName, name));
    return pads_.back().get();
}

// Erasing the wrapper removes its probe and releases its pad. A null or unknown pointer matches
// nothing, so an unknown name is harmless.
void GstreamerElement::RemovePad(GstreamerPad* pad) {
    const auto found =
        std::find_if(pads_.begin(), pads_.end(), [pad](const auto& kept) { return kept.get() == pad; });
    if (found != pads_.end()) pads_.erase(found);
}

void GstreamerElement::RemovePad(const std::string& name) { RemovePad(FindPad(name)); }

std::vector<std::string> GstreamerElement::GetPadNames() const {
    std::vector<std::string> names;
    for (const auto& pad : pads_) names.push_back(pad->GetName());
    return names;
}

BinElement::BinElement(const std::string& name, GstElement* parent, const std::vector<GstreamerElement*>& children)
    : children_(children) {
    static const std::string kWhere =
        "BinElement::BinElement(const string&, GstElement*, const std::vector<GstreamerElement*>&)";
    parent_ = parent;
    GstElement* bin = gst_bin_new(name.c_str());
    if (bin == nullptr) ThrowError(SOURCE_BUSINESS, ErrorDetails(GST_CREATE, name), kWhere);
    if (!gst_bin_add(GST_BIN(parent_), bin)) {
        gst_object_unref(gst_object_ref_sink(bin));
        ThrowError(SOURCE_BUSINESS, ErrorDetails(GST_ADD, name), kWhere);
    }
    element_ = bin;
    // If this throws, the base destructor still runs. With element_ null it then only drops pads,
    // so the bin is not removed twice.
    if (!SetState(GST_STATE_PAUSED)) {
        gst_element_set_state(bin, GST_STATE_NULL);
        gst_bin_remove(GST_BIN(parent_), bin);
        element_ = nullptr;
        ThrowError(SOURCE_BUSINESS, ErrorDetails(GST_ADD, name), kWhere);
    }
    for (GstreamerElement* child : children_) {
        if (child == nullptr) continue;
        // The extra reference keeps the child alive between leaving the parent, which drops the
        // parent's reference, and joining the bin.
        GstElement* childElement = GST_ELEMENT(gst_object_ref(child->GetElement()));
        child->SetState(GST_STATE_PAUSED);
        gst_bin_remove(GST_BIN(parent_), childElement);
        gst_bin_add(GST_BIN(element_), childElement);
        gst_object_unref(childElement);
    }
}

// Children go back to the parent before the base destructor sets the bin to NULL and removes it,
// so they are not destroyed with the bin.
BinElement::~BinElement() {
    if (element_ == nullptr) return;
    for (GstreamerElement* child : children_) {
        if (child == nullptr) continue;
        GstElement* childElement = GST_ELEMENT(gst_object_ref(child->GetElement()));
        gst_bin_remove(GST_BIN(element_), childElement);
        gst_bin_add(GST_BIN(parent_), childElement);
        gst_object_unref(childElement);
    }
}

PipelineElement::PipelineElement(const std::string& name) {
    GstElement* pipeline = gst_pipeline_new(name.c_str());
    if (pipeline == nullptr) {
        ThrowError(SOURCE_BUSINESS, ErrorDetails(GST_CREATE, "Error pipeline"),
                   "PipelineElement::PipelineElement(const string&)");
    }
    // The wrapper holds the pipeline's only reference, which its destructor releases.
    element_ = GST_ELEMENT(gst_object_ref_sink(pipeline));
    GstClock* clock = gst_system_clock_obtain();
    // The system clock is the process's shared instance, so this clock type applies to all of its
    // users.
    g_object_set(clock, "clock-type", GST_CLOCK_TYPE_MONOTONIC, nullptr);
    gst_pipeline_use_clock(GST_PIPELINE(element_), clock);
    gst_object_unref(clock);
}

// element_ is nulled so the base destructor only drops pads.
PipelineElement::~PipelineElement() {
    SetState(GST_STATE_NULL);
    DestroyPads();
    gst_object_unref(element_);
    element_ = nullptr;
}
