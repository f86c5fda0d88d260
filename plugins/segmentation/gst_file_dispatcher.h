#pragma once

#include <gst/gst.h>

#include "dispatcher.h"

namespace segmentation {

// Reports every chunk file on the pipeline bus as the element messages
// "create" and "close", failures as "error" (also logged in the
// "segmentation" debug category), and a medium without room as
// "medium_full".
class GSTFileDispatcher : public FileDispatcher {
 public:
  // The pre-record window: 5 ns of buffer time keeps the newest buffer only.
  static constexpr unsigned long long kWindow = 5;

  // The element is not referenced; it outlives its dispatcher.
  explicit GSTFileDispatcher(GstElement* element) : FileDispatcher(kWindow), element_(element) {}

  void FileCreated(const FileParameters& file) override;
  void FileClosed(const FileParameters& file) override;
  void Error(const std::string& text) override;

 protected:
  void OnMediumFull(const std::string& path) override;

 private:
  void Post(GstStructure* structure);

  GstElement* element_;
};

}  // namespace segmentation
