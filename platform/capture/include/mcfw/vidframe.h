/* Capture framework: GStreamer frame objects and the frame meta.
 *
 * A consumer that takes a frame from a queue turns its descriptor into a
 * reference-counted frame object; dropping the last reference hands the
 * frame back to the framework.  Buffers that carry captured frames carry a
 * GstMcfwVidFrameMeta that describes them to the encoders.
 */
#ifndef MCFW_VIDFRAME_H
#define MCFW_VIDFRAME_H

#include <gst/gst.h>

#include "mcfw/capture.h"

G_BEGIN_DECLS

/* Frame kind of the analogue inputs' NV12 frames. */
#define MCFW_FRAME_KIND_NV12 0x3000001Bu

/* Bytes the caller allocates (g_slice_alloc) for one frame object. */
#define MCFW_VID_FRAME_SIZE 136

typedef struct {
  GstMiniObject mini_object;
  guint32 kind;
  McfwFrameDesc desc;
  CaptureContext *context;
  gpointer framework; /* private: the pool the frame returns to */
} GstMcfwVidFrame;

GType gst_mcfw_vid_frame_get_type(void);
#define GST_TYPE_MCFW_VID_FRAME (gst_mcfw_vid_frame_get_type())

/* Makes `block` (MCFW_VID_FRAME_SIZE bytes from g_slice_alloc) a frame
 * object holding the frame of `desc`, with one reference.  When the last
 * reference goes, the frame returns to the framework and the block is freed
 * with g_slice_free1.  NULL (and nothing done) when `desc` names no frame of
 * the framework. */
GstMcfwVidFrame *gst_mcfw_vid_frame_init(gpointer block, guint32 kind, CaptureContext *ctx,
                                         const McfwFrameDesc *desc);

/* GDestroyNotify for memory that wraps a frame's data: drops the frame
 * object's reference. */
void mcfw_vid_frame_memory_notify(gpointer frame);

/* Frame meta. */
typedef struct {
  GstMeta meta;
  guint32 kind;         /* MCFW_FRAME_KIND_NV12 */
  guint32 channel;      /* capture channel */
  guint32 frame_number; /* per channel, from 0 at capture creation */
  guint32 timestamp_ms; /* capture time in milliseconds (wraps at 2^32) */
  guint32 width;        /* pixels; also the line stride of both planes */
  guint32 height;       /* lines */
} GstMcfwVidFrameMeta;

GType gst_mcfw_vid_frame_meta_api_get_type(void);
#define GST_MCFW_VID_FRAME_META_API_TYPE (gst_mcfw_vid_frame_meta_api_get_type())
const GstMetaInfo *gst_mcfw_vid_frame_meta_get_info(void);

GstMcfwVidFrameMeta *gst_buffer_add_mcfw_vid_frame_meta(GstBuffer *buffer, guint32 kind,
                                                        const McfwFrameDesc *desc);
#define gst_buffer_get_mcfw_vid_frame_meta(b) \
  ((GstMcfwVidFrameMeta *)gst_buffer_get_meta((b), GST_MCFW_VID_FRAME_META_API_TYPE))

G_END_DECLS

#endif /* MCFW_VIDFRAME_H */
