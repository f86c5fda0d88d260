// "acousto": the board's sound activity detector.
#pragma once

#include <gst/audio/gstaudiofilter.h>

G_BEGIN_DECLS

#define GST_TYPE_VORN_ACOUSTO (gst_vorn_acousto_get_type())
G_DECLARE_FINAL_TYPE(GstVornAcousto, gst_vorn_acousto, GST, VORN_ACOUSTO, GstAudioFilter)

GST_ELEMENT_REGISTER_DECLARE(acousto);

G_END_DECLS
