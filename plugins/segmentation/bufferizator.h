#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <queue>
#include <string>

#include "buffer.h"
#include "chunk_placement.h"
#include "parameter_sets.h"
#include "segmentators.h"

namespace segmentation {

// The pre-record buffer between the element's chain functions and the two
// segmentators. Per stream it keeps the buffers that cannot be written yet
// (within a window of buffer time), decides when writing starts, and at the
// start lines the audio up with the first video key frame.
//
// Locks are taken in the order audio, then video; a caller that holds a lock
// of its own (the dispatcher) takes it before both.
class Bufferizator {
 public:
  using BufferQueue = std::queue<std::unique_ptr<Buffer>, std::deque<std::unique_ptr<Buffer>>>;
  using SegmentatorPtr = std::unique_ptr<InterfaceSegmentator>;

  explicit Bufferizator(unsigned long long window);
  virtual ~Bufferizator();
  Bufferizator(const Bufferizator&) = delete;
  Bufferizator& operator=(const Bufferizator&) = delete;

  void EnableVideo();
  void EnableAudio();
  void DisableVideo();
  void DisableAudio();

  // Take a buffer from a chain function. The result is the write's result,
  // or true when the buffer was queued or dropped. The parameter sets that a
  // video key frame carries are kept for the chunks to come.
  bool PushVideoBuffer(std::unique_ptr<Buffer> buffer);
  bool PushAudioBuffer(std::unique_ptr<Buffer> buffer);
  // A video buffer the encoder marked as stream headers: its parameter sets
  // are kept for the chunks to come, and it is recorded only when it also
  // carries a picture.
  bool PushVideoHeader(std::unique_ptr<Buffer> buffer);

  bool Start();
  void Stop();
  // Chunks from the next on go to path; a chunk already begun by one stream
  // stays whole where it was begun.
  void ChangeMountPoint(const std::string& path);
  void ChangeMountPointClear();
  // The medium at path is left by both streams together: a chunk open there
  // ends now, and nothing more is begun there, not even the other stream's
  // part of a chunk begun there; chunks open elsewhere go on.
  void LeaveMountPoint(const std::string& path);

 protected:
  // A new segmentator for the stream, or null when none can be made now.
  // Called with a stream lock held.
  virtual SegmentatorPtr MakeVideoSegmentator() = 0;
  virtual SegmentatorPtr MakeAudioSegmentator() = 0;

 private:
  bool PushBufferInQueue(std::unique_ptr<Buffer> buffer, BufferQueue& queue, SegmentatorPtr& segmentator);
  static bool PushQueue(SegmentatorPtr& segmentator, BufferQueue& queue);
  void MakeVideoSegmentatorWhenMissing();
  void MakeAudioSegmentatorWhenMissing();
  // Ends the recording's chunks; the next recording places its chunks anew.
  // Under both locks.
  void ResetSegmentators();
  bool PushVideoQueue();
  bool PushAudioQueue();
  bool DropNotKeyVideoBuffers();
  bool CanSync() const;
  bool StartAligned();
  static void Clear(BufferQueue& queue);

  const std::uint64_t window_;
  const std::uint64_t half_window_;

  std::mutex video_lock_;
  std::mutex audio_lock_;
  ParameterSets video_parameter_sets_;  // under the video lock; outlives the segmentators
  BufferQueue video_queue_;
  BufferQueue audio_queue_;
  SegmentatorPtr video_segmentator_;
  SegmentatorPtr audio_segmentator_;
  // Shared by the two segmentators; replaced under both locks.
  std::shared_ptr<ChunkPlacement> placement_ = std::make_shared<ChunkPlacement>();
  bool synced_ = false;            // written under both locks
  bool waiting_for_key_ = false;   // always under the video lock
  bool video_enabled_ = false;
  bool audio_enabled_ = false;
};

}  // namespace segmentation
