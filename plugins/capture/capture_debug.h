// Debug category of the capture plug-in.
#pragma once

#include <gst/gst.h>

GST_DEBUG_CATEGORY_EXTERN(gst_mcfw_capture_debug);
#define GST_CAT_DEFAULT gst_mcfw_capture_debug
