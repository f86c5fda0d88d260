// Frame objects and frame meta of the stand-in capture framework.
#include "mcfw/vidframe.h"

#include <memory>
#include <new>

#include "frame_pool.h"

static_assert(sizeof(GstMcfwVidFrame) <= MCFW_VID_FRAME_SIZE,
              "the frame object must fit the block its consumer allocates");

GST_DEFINE_MINI_OBJECT_TYPE(GstMcfwVidFrame, gst_mcfw_vid_frame);

namespace {

using PoolRef = std::shared_ptr<mcfw::FramePool>;

// Runs when the last reference to the frame object is dropped. The slot goes back through the
// heap-held pool reference, which may be the last owner keeping the pool alive after Delete. The
// pool is deleted only after Release because Release still needs it.
void FreeFrame(GstMiniObject* object) {
  auto* frame = reinterpret_cast<GstMcfwVidFrame*>(object);
  auto* pool = static_cast<PoolRef*>(frame->framework);
  mcfw::FrameReturned(**pool, frame->desc.buffer_index);
  delete pool;
  // The block is freed as a slice of MCFW_VID_FRAME_SIZE bytes, so it must come from g_slice_alloc
  // of that size.
  g_slice_free1(MCFW_VID_FRAME_SIZE, frame);
}

void SetFields(GstMcfwVidFrameMeta* meta, guint32 kind, guint32 channel, guint32 frame_number, guint32 timestamp_ms,
               guint32 width, guint32 height) {
  meta->kind = kind;
  meta->channel = channel;
  meta->frame_number = frame_number;
  meta->timestamp_ms = timestamp_ms;
  meta->width = width;
  meta->height = height;
}

gboolean MetaInit(GstMeta* meta, gpointer, GstBuffer*) {
  SetFields(reinterpret_cast<GstMcfwVidFrameMeta*>(meta), 0, 0, 0, 0, 0, 0);
  return TRUE;
}

// Copies of a buffer describe the same frame; other transforms drop the meta.
gboolean MetaTransform(GstBuffer* dest, GstMeta* meta, GstBuffer*, GQuark type, gpointer) {
  // Other transform types return FALSE, so the destination buffer gets no meta.
  if (!GST_META_TRANSFORM_IS_COPY(type)) return FALSE;
  auto* from = reinterpret_cast<GstMcfwVidFrameMeta*>(meta);
  auto* to = reinterpret_cast<GstMcfwVidFrameMeta*>(
      gst_buffer_add_meta(dest, gst_mcfw_vid_frame_meta_get_info(), nullptr));
  if (to == nullptr) return FALSE;
  SetFields(to, from->kind, from->channel, from->frame_number, from->timestamp_ms, from->width, from->height);
  return TRUE;
}

}  // namespace

extern "C" {

GstMcfwVidFrame* gst_mcfw_vid_frame_init(gpointer block, guint32 kind, CaptureContext* ctx,
                                         const McfwFrameDesc* desc) {
  if (block == nullptr || desc == nullptr) return nullptr;
  // Take removes the entry, so each handed-out descriptor can back one frame object. Unknown or
  // already-claimed data returns null and leaves the block to the caller.
  PoolRef pool = mcfw::HandedOutFrames::Instance().Take(desc->data);
  if (!pool) return nullptr;
  auto* frame = static_cast<GstMcfwVidFrame*>(block);
  gst_mini_object_init(GST_MINI_OBJECT_CAST(frame), 0, GST_TYPE_MCFW_VID_FRAME, nullptr, nullptr, FreeFrame);
  frame->kind = kind;
  frame->desc = *desc;
  frame->context = ctx;
  // The C struct cannot hold a C++ object, so the shared pointer lives on the heap and FreeFrame
  // deletes it.
  frame->framework = new PoolRef(std::move(pool));
  return frame;
}

void mcfw_vid_frame_memory_notify(gpointer frame) {
  // Drops one reference; the last one runs FreeFrame.
  if (frame != nullptr) gst_mini_object_unref(GST_MINI_OBJECT_CAST(frame));
}

GType gst_mcfw_vid_frame_meta_api_get_type(void) {
  static GType type = 0;
  static const gchar* tags[] = {"video", nullptr};
  // g_once_init_enter lets only one thread register the API type; the others get the stored value.
  if (g_once_init_enter(&type)) {
    g_once_init_leave(&type, gst_meta_api_type_register("GstMcfwVidFrameMetaAPI", tags));
  }
  return type;
}

const GstMetaInfo* gst_mcfw_vid_frame_meta_get_info(void) {
  static const GstMetaInfo* info = nullptr;
  // Registered once, the same way, with MetaInit and MetaTransform; later calls return the same
  // info.
  if (g_once_init_enter(&info)) {
    const GstMetaInfo* registered = gst_meta_register(
        GST_MCFW_VID_FRAME_META_API_TYPE, "GstMcfwVidFrameMeta", sizeof(GstMcfwVidFrameMeta), MetaInit,
        nullptr, MetaTransform);
    g_once_init_leave(&info, registered);
  }
  return info;
}

GstMcfwVidFrameMeta* gst_buffer_add_mcfw_vid_frame_meta(GstBuffer* buffer, guint32 kind,
                                                        const McfwFrameDesc* desc) {
  if (buffer == nullptr || desc == nullptr) return nullptr;
  auto* meta = reinterpret_cast<GstMcfwVidFrameMeta*>(
      gst_buffer_add_meta(buffer, gst_mcfw_vid_frame_meta_get_info(), nullptr));
  if (meta != nullptr) {
    SetFields(meta, kind, desc->channel, desc->frame_number, desc->timestamp_ms, desc->width, desc->height);
  }
  return meta;
}

}  // extern "C"
