// "synchronization": the board's audio and video synchroniser of a channel.
#pragma once

#include <gst/gst.h>

G_BEGIN_DECLS

#define GST_TYPE_VORN_SYNCHRONIZATION (gst_vorn_synchronization_get_type())
G_DECLARE_FINAL_TYPE(GstVornSynchronization, gst_vorn_synchronization, GST, VORN_SYNCHRONIZATION, GstElement)

GST_ELEMENT_REGISTER_DECLARE(synchronization);

G_END_DECLS
