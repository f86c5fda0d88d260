#pragma once
// Test helper: how a playing pipeline ended.

#include <gst/gst.h>

#include <chrono>

#include "common/testing/wait.h"

// The type of the first end-of-stream or error message on the pipeline's bus
// within the kit's margin; GST_MESSAGE_UNKNOWN when none came.
inline GstMessageType WaitForEnd(GstElement* pipeline) {
    GstBus* bus = gst_element_get_bus(pipeline);
    const auto ends = static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR);
    const auto margin = std::chrono::duration_cast<std::chrono::nanoseconds>(kEventMargin).count();
    GstMessage* message = gst_bus_timed_pop_filtered(bus, static_cast<GstClockTime>(margin), ends);
    gst_object_unref(bus);
    if (message == nullptr) return GST_MESSAGE_UNKNOWN;
    const GstMessageType type = GST_MESSAGE_TYPE(message);
    gst_message_unref(message);
    return type;
}
