// "alsasrc" stand-in: the board's sound card capture, for machines without
// the board's sound cards.
#pragma once

#include <gst/base/gstpushsrc.h>

G_BEGIN_DECLS

#define GST_TYPE_VORN_ALSA_SRC (gst_vorn_alsa_src_get_type())
G_DECLARE_FINAL_TYPE(GstVornAlsaSrc, gst_vorn_alsa_src, GST, VORN_ALSA_SRC, GstPushSrc)

GST_ELEMENT_REGISTER_DECLARE(alsasrc);

G_END_DECLS
