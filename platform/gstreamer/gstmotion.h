// "motion": the board's video activity detector.
#pragma once

#include <gst/video/gstvideofilter.h>

G_BEGIN_DECLS

#define GST_TYPE_VORN_MOTION (gst_vorn_motion_get_type())
G_DECLARE_FINAL_TYPE(GstVornMotion, gst_vorn_motion, GST, VORN_MOTION, GstVideoFilter)

GST_ELEMENT_REGISTER_DECLARE(motion);

G_END_DECLS
