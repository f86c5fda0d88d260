// "bufferization": the board's buffering stage in front of the recorder.
#pragma once

#include <gst/base/gstbasetransform.h>

G_BEGIN_DECLS

#define GST_TYPE_VORN_BUFFERIZATION (gst_vorn_bufferization_get_type())
G_DECLARE_FINAL_TYPE(GstVornBufferization, gst_vorn_bufferization, GST, VORN_BUFFERIZATION, GstBaseTransform)

GST_ELEMENT_REGISTER_DECLARE(bufferization);

G_END_DECLS
