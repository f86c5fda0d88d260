/*
 * Gathers the create, close and error reports of writers into one list, in the order the callbacks
 * fire. Attach points an InterfaceEmitter's three callbacks at the private Add, which appends
 * under a mutex, so callbacks from different threads append one at a time. Take, Summary and Of
 * read the list under the same lock.
 */
#pragma once

// Collects what writers report through their callbacks, in order.

#include <mutex>
#include <string>
#include <vector>

#include "writers.h"

namespace segmentation::test {

struct RecordedEvent {
  std::string kind;  // "create", "close" or "error"
  FileParameters file;
  std::string text;  // error text
};

class RecordedEvents {
 public:
  // The lambdas capture this, so this object must outlive every callback the emitter can still
  // make.
  void Attach(InterfaceEmitter& emitter) {
    emitter.SetEmitCreate([this](const FileParameters& file) { Add({"create", file, ""}); });
    emitter.SetEmitClose([this](const FileParameters& file) { Add({"close", file, ""}); });
    // An error carries no file, so its file parameters are value-initialized and only the text is
    // set.
    emitter.SetEmitError([this](const std::string& text) { Add({"error", {}, text}); });
  }

  std::vector<RecordedEvent> Take() {
    std::lock_guard lock(mutex_);
    // Moves the list out under the lock instead of copying it.
    return std::move(events_);
  }

  // "create:<name>" / "close:<name>" / "error" per event, for order checks.
  std::vector<std::string> Summary() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> lines;
    for (const auto& event : events_)
      lines.push_back(event.kind == "error" ? "error" : event.kind + ":" + event.file.file_name);
    return lines;
  }

  // Returns copies of the events of one kind, in the order recorded; a kind never recorded gives
  // an empty vector.
  std::vector<RecordedEvent> Of(const std::string& kind) {
    std::lock_guard lock(mutex_);
    std::vector<RecordedEvent> found;
    for (const auto& event : events_)
      if (event.kind == kind) found.push_back(event);
    return found;
  }

 private:
  void Add(RecordedEvent event) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
  }

  std::mutex mutex_;
  std::vector<RecordedEvent> events_;
};

}  // namespace segmentation::test
