// "mcfwcapture": live source of the NV12 frames of one analogue video input,
// taken without copying from the platform's capture framework, optionally
// with the current time burnt into the picture.
#pragma once

#include <gst/base/gstpushsrc.h>
#include <gst/gst.h>

G_BEGIN_DECLS

#define GST_TYPE_MCFW_CAPTURE (gst_mcfw_capture_get_type())
#define GST_MCFW_CAPTURE(obj) (G_TYPE_CHECK_INSTANCE_CAST((obj), GST_TYPE_MCFW_CAPTURE, GstMcfwCapture))

typedef struct _GstMcfwCapture {
  GstPushSrc parent;

  gboolean silent;
  guint channel_id;
  gint framerate_num;
  gint framerate_den;
  gboolean use_pal;
  gboolean use_nsf;
  gboolean overlay;
  GTimeZone* timezone;  // owned; guarded by the object lock

  guint64 first_timestamp;  // ns; GST_CLOCK_TIME_NONE until the first frame
  guint64 last_pts;         // ns; GST_CLOCK_TIME_NONE until the first frame
  gint unlocked;            // atomic: set by unlock, cleared by unlock_stop
  gint timed_out;           // streaming thread only

  // The framework's capture time is 32-bit milliseconds and wraps after
  // about 49.7 days; it is extended to 64 bits across wraps.
  guint32 last_capture_ms;
  guint64 capture_ms_base;
  gboolean size_mismatch_logged;
} GstMcfwCapture;

typedef struct _GstMcfwCaptureClass {
  GstPushSrcClass parent_class;
} GstMcfwCaptureClass;

GType gst_mcfw_capture_get_type(void);

G_END_DECLS
