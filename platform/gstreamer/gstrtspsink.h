// "rtspsink": the board's live RTSP server sink of a record channel.
#pragma once

#include <gst/gst.h>

G_BEGIN_DECLS

#define GST_TYPE_VORN_RTSP_SINK (gst_vorn_rtsp_sink_get_type())
G_DECLARE_FINAL_TYPE(GstVornRtspSink, gst_vorn_rtsp_sink, GST, VORN_RTSP_SINK, GstElement)

GST_ELEMENT_REGISTER_DECLARE(rtspsink);

G_END_DECLS
