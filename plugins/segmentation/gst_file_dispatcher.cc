#include "gst_file_dispatcher.h"

#include "debug_category.h"

namespace segmentation {

void GSTFileDispatcher::Post(GstStructure* structure) {
  gst_element_post_message(element_, gst_message_new_element(GST_OBJECT(element_), structure));
}

void GSTFileDispatcher::FileCreated(const FileParameters& file) {
  GST_INFO_OBJECT(element_, "create %s/%s counter %" G_GUINT64_FORMAT, file.file_path.c_str(),
                  file.file_name.c_str(), file.counter);
  Post(gst_structure_new("create",
                         "counter", G_TYPE_INT64, static_cast<gint64>(file.counter),
                         "create_time", G_TYPE_INT64, static_cast<gint64>(file.create_time),
                         "file_name", G_TYPE_STRING, file.file_name.c_str(),
                         "file_path", G_TYPE_STRING, file.file_path.c_str(), nullptr));
}

void GSTFileDispatcher::FileClosed(const FileParameters& file) {
  const gint64 record_close = EndsRecording(file.file_path) ? 1 : 0;
  GST_INFO_OBJECT(element_, "close %s/%s counter %" G_GUINT64_FORMAT " size %" G_GUINT64_FORMAT
                  " record_close %" G_GINT64_FORMAT, file.file_path.c_str(), file.file_name.c_str(),
                  file.counter, file.size, record_close);
  Post(gst_structure_new("close",
                         "counter", G_TYPE_INT64, static_cast<gint64>(file.counter),
                         "duration", G_TYPE_INT64, static_cast<gint64>(file.duration),
                         "size", G_TYPE_INT64, static_cast<gint64>(file.size),
                         "file_name", G_TYPE_STRING, file.file_name.c_str(),
                         "file_path", G_TYPE_STRING, file.file_path.c_str(),
                         "record_close", G_TYPE_INT64, record_close, nullptr));
}

void GSTFileDispatcher::Error(const std::string& text) {
  GST_ERROR_OBJECT(element_, "%s", text.c_str());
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
