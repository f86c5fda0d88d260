#pragma once

#include <gst/gst.h>

// The "segmentation" debug category, shared by the element's sources.
GST_DEBUG_CATEGORY_EXTERN(gst_segmentation_debug);
#define GST_CAT_DEFAULT gst_segmentation_debug
