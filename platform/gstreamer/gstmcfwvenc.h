// "mcfwvenc": the board's hardware video encoder.
#pragma once

#include <gst/gst.h>

G_BEGIN_DECLS

#define GST_TYPE_VORN_MCFW_VENC (gst_vorn_mcfw_venc_get_type())
G_DECLARE_FINAL_TYPE(GstVornMcfwVenc, gst_vorn_mcfw_venc, GST, VORN_MCFW_VENC, GstBin)

#define GST_TYPE_VORN_MCFW_VENC_FORMAT (gst_vorn_mcfw_venc_format_get_type())
GType gst_vorn_mcfw_venc_format_get_type(void);

// Each getter returns this element's registered GType for the named setting, following the GLib
// get_type convention of registering on first call.
#define GST_TYPE_VORN_MCFW_VENC_HEADERS (gst_vorn_mcfw_venc_headers_get_type())
GType gst_vorn_mcfw_venc_headers_get_type(void);

// Declares the registration hook for the element factory named mcfwvenc, which plugin
// initialisation calls through GST_ELEMENT_REGISTER.
GST_ELEMENT_REGISTER_DECLARE(mcfwvenc);

G_END_DECLS
