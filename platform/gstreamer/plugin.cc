// Stand-ins for the GStreamer elements of the board's platform that the
// media pipelines use, for development machines and tests.

#include <gst/gst.h>

#include "gstacousto.h"
#include "gstalsasrcstandin.h"
#include "gstbufferization.h"
#include "gstmcfwvenc.h"
#include "gstmotion.h"
#include "gstrtspsink.h"
#include "gstsynchronization.h"

static gboolean plugin_init(GstPlugin* plugin) {
  gboolean ok = TRUE;
  ok &= GST_ELEMENT_REGISTER(mcfwvenc, plugin);
  ok &= GST_ELEMENT_REGISTER(synchronization, plugin);
  ok &= GST_ELEMENT_REGISTER(bufferization, plugin);
  ok &= GST_ELEMENT_REGISTER(motion, plugin);
  ok &= GST_ELEMENT_REGISTER(acousto, plugin);
  ok &= GST_ELEMENT_REGISTER(rtspsink, plugin);
  ok &= GST_ELEMENT_REGISTER(alsasrc, plugin);
  return ok;
}

// Name of the package that ships the plug-in, required by GST_PLUGIN_DEFINE.
#define PACKAGE "vorn"

GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, boardstandin,
                  "Stand-ins for the board's platform elements of the media pipelines", plugin_init, "1.0",
                  "Proprietary", "vorn", "vorn")
