#pragma once

#include <gst/gst.h>

namespace segmentation {
class GSTFileDispatcher;
}

G_BEGIN_DECLS

#define GST_TYPE_SEGMENTATION (gst_segmentation_get_type())
#define GST_SEGMENTATION(obj) (G_TYPE_CHECK_INSTANCE_CAST((obj), GST_TYPE_SEGMENTATION, GstSegmentation))

// The "segmentation" element: request sink pads only, one per recorded
// stream; records them into chunk files on the current storage mount point.
struct GstSegmentation {
  GstElement element;
  GList* pads;  // the request pads made so far
  GMutex lock;  // guards pads and the dispatcher's replacement
  segmentation::GSTFileDispatcher* dispatcher;
};

struct GstSegmentationClass {
  GstElementClass parent_class;
};

GType gst_segmentation_get_type(void);

G_END_DECLS
