/*
 * Turns the dispatcher's file and failure callbacks into element messages posted on the element's
 * bus, each logged first in the segmentation debug category. Field names are interned once as
 * quarks and the structures are built by id. "close" also carries record_close, taken from the
 * dispatcher's state at the moment the file closes.
 */
#include "gst_file_dispatcher.h"

#include "debug_category.h"

namespace segmentation {
namespace {

// The names of the messages a chunk file brings, interned once: every
// chunk posts two messages per file.
struct FileMessageNames {
  GQuark create = g_quark_from_static_string("create");
  GQuark close = g_quark_from_static_string("close");
  GQuark counter = g_quark_from_static_string("counter");
  GQuark create_time = g_quark_from_static_string("create_time");
  GQuark duration = g_quark_from_static_string("duration");
  GQuark size = g_quark_from_static_string("size");
  GQuark file_name = g_quark_from_static_string("file_name");
  GQuark file_path = g_quark_from_static_string("file_path");
  GQuark record_close = g_quark_from_static_string("record_close");
};

// As a function-local static, the quarks are made once, on first use, even when both streams'
// threads post at the same time.
const FileMessageNames& Names() {
  static const FileMessageNames names;
  return names;
}

}  // namespace

// The message takes ownership of the structure, and posting takes the message, so nothing is freed
// here.
void GSTFileDispatcher::Post(GstStructure* structure) {
  gst_element_post_message(element_, gst_message_new_element(GST_OBJECT(element_), structure));
}

void GSTFileDispatcher::FileCreated(const FileParameters& file) {
  GST_INFO_OBJECT(element_, "create %s/%s counter %" G_GUINT64_FORMAT, file.file_path.c_str(),
                  file.file_name.c_str(), file.counter);
  const FileMessageNames& names = Names();
  // Counters and times go out as signed 64-bit fields; the varargs list of id, type and value ends
  // with 0.
  Post(gst_structure_new_id(names.create,
                            names.counter, G_TYPE_INT64, static_cast<gint64>(file.counter),
                            names.create_time, G_TYPE_INT64, static_cast<gint64>(file.create_time),
                            names.file_name, G_TYPE_STRING, file.file_name.c_str(),
                            names.file_path, G_TYPE_STRING, file.file_path.c_str(), 0));
}

void GSTFileDispatcher::FileClosed(const FileParameters& file) {
  // Read before logging so that the log and the message carry the same value, reflecting the
  // restart, mount point and record state at this close.
  const gint64 record_close = EndsRecording(file.file_path) ? 1 : 0;
  GST_INFO_OBJECT(element_, "close %s/%s counter %" G_GUINT64_FORMAT " size %" G_GUINT64_FORMAT
                  " record_close %" G_GINT64_FORMAT, file.file_path.c_str(), file.file_name.c_str(),
                  file.counter, file.size, record_close);
  const FileMessageNames& names = Names();
  Post(gst_structure_new_id(names.close,
                            names.counter, G_TYPE_INT64, static_cast<gint64>(file.counter),
                            names.duration, G_TYPE_INT64, static_cast<gint64>(file.duration),
                            names.size, G_TYPE_INT64, static_cast<gint64>(file.size),
                            names.file_name, G_TYPE_STRING, file.file_name.c_str(),
                            names.file_path, G_TYPE_STRING, file.file_path.c_str(),
                            names.record_close, G_TYPE_INT64, record_close, 0));
}

void GSTFileDispatcher::Error(const std::string& text) {
  GST_ERROR_OBJECT(element_, "%s", text.c_str());
  // gst_element_get_name returns a copy, which is freed after gst_structure_new has copied it into
  // the field.
  gchar* name = gst_element_get_name(element_);
  Post(gst_structure_new("error",
                         "message", G_TYPE_STRING, text.c_str(),
                         "element", G_TYPE_STRING, name, nullptr));
  g_free(name);
}

void GSTFileDispatcher::OnMediumFull(const std::string& path) {
  GST_WARNING_OBJECT(element_, "no room left on %s", path.c_str());
  Post(gst_structure_new("medium_full", "file_path", G_TYPE_STRING, path.c_str(), nullptr));
}

}  // namespace segmentation
