#pragma once
// Test helpers for the media pipeline on a simulated board: the board's
// configuration rows, element lookup in a pipeline and flow counters on pads.

#include <gst/gst.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "common/constants.h"
#include "common/errors.h"
#include "common/testing/board_root.h"
#include "common/testing/wait.h"

namespace vorn::test {

inline void SetRows(const std::string& table, const std::string& assignments, const std::string& where = "") {
    Sql(kConfigDatabasePath, "UPDATE " + table + " SET " + assignments + (where.empty() ? "" : " WHERE " + where) + ";");
}

// Both record channels of the factory configuration enabled, video and audio
// recorded at the factory formats.
inline void EnableFactoryChannels() {
    SetRows(kRecordChannelList, "record_channel_enable=1");
    SetRows(kVideoSourceList, "video_enable=1, video_codec='h264', video_framerate=25, video_format_id=0");
    SetRows(kAudioSourceList, "audio_enable=1, audio_format_id=11");
}

// The bounded wait of every suite, under the name these tests have used.
using ::WaitUntil;

// The element of that name anywhere in the bin, with a reference; null when none.
inline GstElement* FindElement(GstElement* bin, const std::string& name) {
    return gst_bin_get_by_name(GST_BIN(bin), name.c_str());
}

inline bool ElementExists(GstElement* bin, const std::string& name) {
    GstElement* element = FindElement(bin, name);
    if (element != nullptr) gst_object_unref(element);
    return element != nullptr;
}

// The name of the element's parent, "" when it has none.
inline std::string ParentName(GstElement* bin, const std::string& name) {
    GstElement* element = FindElement(bin, name);
    if (element == nullptr) return "";
    GstObject* parent = gst_object_get_parent(GST_OBJECT(element));
    std::string parentName;
    if (parent != nullptr) {
        gchar* text = gst_object_get_name(parent);
        parentName = text;
        g_free(text);
        gst_object_unref(parent);
    }
    gst_object_unref(element);
    return parentName;
}

inline std::string DotDump(GstElement* pipeline) {
    gchar* dot = gst_debug_bin_to_dot_data(GST_BIN(pipeline), GST_DEBUG_GRAPH_SHOW_ALL);
    std::string text = dot;
    g_free(dot);
    return text;
}

// A probe of the test's own on an element's pad (`data` goes to its
// callback), removed when it goes.
class ScopedProbe {
public:
    ScopedProbe(GstElement* bin, const std::string& element, const std::string& pad, GstPadProbeType mask,
                GstPadProbeCallback callback, gpointer data = nullptr) {
        GstElement* found = FindElement(bin, element);
        if (found == nullptr) return;
        pad_ = gst_element_get_static_pad(found, pad.c_str());
        gst_object_unref(found);
        if (pad_ != nullptr) id_ = gst_pad_add_probe(pad_, mask, callback, data, nullptr);
    }
    ~ScopedProbe() {
        if (pad_ == nullptr) return;
        gst_pad_remove_probe(pad_, id_);
        gst_object_unref(pad_);
    }
    ScopedProbe(const ScopedProbe&) = delete;
    ScopedProbe& operator=(const ScopedProbe&) = delete;
    bool Attached() const { return id_ != 0; }

private:
    GstPad* pad_ = nullptr;
    gulong id_ = 0;
};

// The return code and message of the error triple that `action` throws;
// {0, ""} when it throws none.
inline std::pair<long long, std::string> ErrorOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const ThrowType& error) {
        const Variant& details = std::get<1>(error);
        return {GetInt64Field(kReturnCode, details, 0, INT64_MAX, WHERE),
                HasField(kReturnMessage, details) ? GetStringField(kReturnMessage, details, WHERE) : ""};
    }
    return {0, ""};
}

// Counts what passes a pad from now on, until destroyed, and reads the
// pad's negotiated caps.
class PadFlow {
public:
    PadFlow(GstElement* bin, const std::string& element, const std::string& pad) {
        GstElement* found = FindElement(bin, element);
        if (found == nullptr) return;
        pad_ = gst_element_get_static_pad(found, pad.c_str());
        gst_object_unref(found);
        if (pad_ == nullptr) return;
        id_ = gst_pad_add_probe(pad_, static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER |
                                                                    GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM),
                                Count, this, nullptr);
    }
    ~PadFlow() {
        if (pad_ != nullptr) {
            gst_pad_remove_probe(pad_, id_);
            gst_object_unref(pad_);
        }
    }
    PadFlow(const PadFlow&) = delete;
    PadFlow& operator=(const PadFlow&) = delete;

    bool Attached() const { return pad_ != nullptr; }
    int Buffers() const { return buffers_.load(); }
    int Eos() const { return eos_.load(); }
    // The first structure's name of the pad's current caps ("" when none).
    std::string CapsName() const {
        GstCaps* caps = pad_ != nullptr ? gst_pad_get_current_caps(pad_) : nullptr;
        std::string name = caps != nullptr ? gst_structure_get_name(gst_caps_get_structure(caps, 0)) : "";
        if (caps != nullptr) gst_caps_unref(caps);
        return name;
    }
    // The current caps' value of `field` as text ("" when none).
    std::string CapsField(const std::string& field) const {
        GstCaps* caps = pad_ != nullptr ? gst_pad_get_current_caps(pad_) : nullptr;
        std::string value;
        if (caps != nullptr && !gst_caps_is_empty(caps)) {
            const GValue* v = gst_structure_get_value(gst_caps_get_structure(caps, 0), field.c_str());
            if (v != nullptr) {
                gchar* text = gst_value_serialize(v);
                value = text != nullptr ? text : "";
                g_free(text);
            }
        }
        if (caps != nullptr) gst_caps_unref(caps);
        return value;
    }

private:
    static GstPadProbeReturn Count(GstPad*, GstPadProbeInfo* info, gpointer data) {
        auto* self = static_cast<PadFlow*>(data);
        if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER) {
            ++self->buffers_;
        } else if (GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info)) {
            if (GST_EVENT_TYPE(event) == GST_EVENT_EOS) ++self->eos_;
        }
        return GST_PAD_PROBE_OK;
    }

    GstPad* pad_ = nullptr;
    gulong id_ = 0;
    std::atomic<int> buffers_{0};
    std::atomic<int> eos_{0};
};

}  // namespace vorn::test
