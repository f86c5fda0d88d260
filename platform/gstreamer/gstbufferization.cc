// The board's element keeps encoded data in a DMA ring of "buffering_time"
// seconds in front of the recorder. On a development machine there is no
// such ring: the element passes every buffer and event straight through,
// so the custom storage and record events reach the recorder in order with
// the data, and sticky events (stream-start, caps, segment) at once.

#include "gstbufferization.h"

GST_DEBUG_CATEGORY_STATIC(gst_vorn_bufferization_debug);
#define GST_CAT_DEFAULT gst_vorn_bufferization_debug

namespace {

constexpr gint kDefaultBufferingTime = 5;

enum { PROP_0, PROP_BUFFERING_TIME };

GstStaticPadTemplate sink_template = GST_STATIC_PAD_TEMPLATE("sink", GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS_ANY);
GstStaticPadTemplate src_template = GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS_ANY);

}  // namespace

struct _GstVornBufferization {
  GstBaseTransform parent;
  gint buffering_time;
};

G_DEFINE_TYPE(GstVornBufferization, gst_vorn_bufferization, GST_TYPE_BASE_TRANSFORM)
GST_ELEMENT_REGISTER_DEFINE(bufferization, "bufferization", GST_RANK_NONE, GST_TYPE_VORN_BUFFERIZATION)

static void gst_vorn_bufferization_set_property(GObject* object, guint id, const GValue* value, GParamSpec* pspec) {
  auto* self = GST_VORN_BUFFERIZATION(object);
  switch (id) {
    case PROP_BUFFERING_TIME:
      GST_OBJECT_LOCK(self);
      self->buffering_time = g_value_get_int(value);
      GST_OBJECT_UNLOCK(self);
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
  }
}

static void gst_vorn_bufferization_get_property(GObject* object, guint id, GValue* value, GParamSpec* pspec) {
  auto* self = GST_VORN_BUFFERIZATION(object);
  switch (id) {
    case PROP_BUFFERING_TIME:
      GST_OBJECT_LOCK(self);
      g_value_set_int(value, self->buffering_time);
      GST_OBJECT_UNLOCK(self);
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
  }
}

static void gst_vorn_bufferization_class_init(GstVornBufferizationClass* klass) {
  auto* gobject_class = G_OBJECT_CLASS(klass);
  auto* element_class = GST_ELEMENT_CLASS(klass);
  gobject_class->set_property = gst_vorn_bufferization_set_property;
  gobject_class->get_property = gst_vorn_bufferization_get_property;

  g_object_class_install_property(
      gobject_class, PROP_BUFFERING_TIME,
      g_param_spec_int("buffering_time", "Buffering time",
                       "Depth of the board's buffer ring in seconds (kept for the pipeline; data passes at once)", 0,
                       G_MAXINT, kDefaultBufferingTime,
                       static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_NICK | G_PARAM_STATIC_BLURB)));

  gst_element_class_add_static_pad_template(element_class, &sink_template);
  gst_element_class_add_static_pad_template(element_class, &src_template);
  gst_element_class_set_static_metadata(element_class, "Recording buffer (board stand-in)", "Filter",
                                        "Passes data and events in order towards the recorder", "Vorn recorder team");
  GST_DEBUG_CATEGORY_INIT(gst_vorn_bufferization_debug, "bufferization", 0, "board buffering stage stand-in");
}

static void gst_vorn_bufferization_init(GstVornBufferization* self) {
  self->buffering_time = kDefaultBufferingTime;
  gst_base_transform_set_passthrough(GST_BASE_TRANSFORM(self), TRUE);
}
