/*
 * Holds each stream's buffers in a queue trimmed to a window of buffer time until recording is
 * synced, then writes them through per-stream segmentators. Start() ends the waiting: when both
 * queue heads lie within half a window it lines the audio up with the first queued video key
 * frame, otherwise it flushes the audio and starts the video at a key frame, waiting for one if
 * none is queued. Once synced, each pushed buffer first drains its queue and is then written
 * directly. Segmentators are made lazily through the subclass's factories and share one placement,
 * which is replaced whenever both are dropped.
 */
#include "bufferizator.h"

#include <cstdlib>

namespace segmentation {

// Integer division: a window of 5 s gives a half window of 2.5 s, and any odd nanosecond is
// dropped.
Bufferizator::Bufferizator(unsigned long long window) : window_(window), half_window_(window / 2) {}

Bufferizator::~Bufferizator() = default;

void Bufferizator::EnableVideo() {
  std::lock_guard lock(video_lock_);
  video_enabled_ = true;
}

void Bufferizator::EnableAudio() {
  std::lock_guard lock(audio_lock_);
  audio_enabled_ = true;
}

void Bufferizator::DisableVideo() {
  std::lock_guard lock(video_lock_);
  video_enabled_ = false;
}

void Bufferizator::DisableAudio() {
  std::lock_guard lock(audio_lock_);
  audio_enabled_ = false;
}

void Bufferizator::Clear(BufferQueue& queue) {
  while (!queue.empty()) queue.pop();
}

// A buffer is popped only after its write succeeds, so on failure it stays at the front and a
// later call writes it again. A null segmentator leaves the queue as it is.
bool Bufferizator::PushQueue(SegmentatorPtr& segmentator, BufferQueue& queue) {
  if (!segmentator) return false;
  while (!queue.empty()) {
    if (!segmentator->Write(*queue.front())) return false;
    queue.pop();
  }
  return true;
}

// A null result from the factory leaves the slot empty, and the next call tries again.
void Bufferizator::MakeVideoSegmentatorWhenMissing() {
  if (video_segmentator_) return;
  video_segmentator_ = MakeVideoSegmentator();
  if (!video_segmentator_) return;
  video_segmentator_->UseParameterSets(&video_parameter_sets_);
  video_segmentator_->UsePlacement(placement_);
}

void Bufferizator::MakeAudioSegmentatorWhenMissing() {
  if (audio_segmentator_) return;
  audio_segmentator_ = MakeAudioSegmentator();
  if (audio_segmentator_) audio_segmentator_->UsePlacement(placement_);
}

// Both segmentators are gone here, so the new placement reaches segmentators only when they are
// made again.
void Bufferizator::ResetSegmentators() {
  video_segmentator_.reset();
  audio_segmentator_.reset();
  placement_ = std::make_shared<ChunkPlacement>();
}

bool Bufferizator::PushVideoQueue() {
  if (video_queue_.empty()) return true;
  MakeVideoSegmentatorWhenMissing();
  return PushQueue(video_segmentator_, video_queue_);
}

bool Bufferizator::PushAudioQueue() {
  if (audio_queue_.empty()) return true;
  MakeAudioSegmentatorWhenMissing();
  return PushQueue(audio_segmentator_, audio_queue_);
}

bool Bufferizator::PushBufferInQueue(std::unique_ptr<Buffer> buffer, BufferQueue& queue,
                                     SegmentatorPtr& segmentator) {
  // When the queue cannot be drained, the buffer is queued below instead of written.
  if (synced_ && segmentator && PushQueue(segmentator, queue)) return segmentator->Write(*buffer);
  // Keep only what lies within the window behind the newest buffer's end.
  while (!queue.empty() && buffer->pts + buffer->duration - queue.front()->pts > window_) queue.pop();
  queue.push(std::move(buffer));
  return true;
}

bool Bufferizator::PushAudioBuffer(std::unique_ptr<Buffer> buffer) {
  std::lock_guard lock(audio_lock_);
  if (!audio_enabled_) return true;
  MakeAudioSegmentatorWhenMissing();
  return PushBufferInQueue(std::move(buffer), audio_queue_, audio_segmentator_);
}

bool Bufferizator::PushVideoBuffer(std::unique_ptr<Buffer> buffer) {
  std::unique_lock lock(video_lock_);
  if (!video_enabled_) return true;
  // Parameter sets are learned from every key frame, even before sync or while a key frame is
  // awaited.
  if (buffer->key) video_parameter_sets_.Learn(*buffer);
  if (waiting_for_key_ && buffer->key) {
    // The awaited key frame: queue it and start from it. Start() takes the
    // audio lock first, so the video lock is given up before.
    waiting_for_key_ = false;
    if (!PushBufferInQueue(std::move(buffer), video_queue_, video_segmentator_)) return false;
    lock.unlock();
    return Start();
  }
  MakeVideoSegmentatorWhenMissing();
  return PushBufferInQueue(std::move(buffer), video_queue_, video_segmentator_);
}

bool Bufferizator::PushVideoHeader(std::unique_ptr<Buffer> buffer) {
  {
    std::lock_guard lock(video_lock_);
    video_parameter_sets_.Learn(*buffer);
    if (!ParameterSets::CarriesPicture(*buffer)) return true;
  }
  return PushVideoBuffer(std::move(buffer));
}

// Leaves the queue starting at a key frame; false when there is none, in which case the queue ends
// up empty.
bool Bufferizator::DropNotKeyVideoBuffers() {
  while (!video_queue_.empty() && !video_queue_.front()->key) video_queue_.pop();
  return !video_queue_.empty();
}

bool Bufferizator::CanSync() const {
  if (video_queue_.empty() || audio_queue_.empty() || !audio_enabled_ || !video_enabled_) return false;
  // Only the low 32 bits of the timestamps are compared. Example: video at 1.000 s and audio at
  // 0.980 s give a distance of 20 ms, which syncs when the window is larger than 40 ms.
  const auto video_pts = static_cast<std::uint32_t>(video_queue_.front()->pts);
  const auto audio_pts = static_cast<std::uint32_t>(audio_queue_.front()->pts);
  const auto difference = static_cast<std::int32_t>(video_pts - audio_pts);
  const auto distance = static_cast<std::uint64_t>(std::llabs(static_cast<long long>(difference)));
  return distance < half_window_;
}

// Reached only from Start() after CanSync(), so both queues hold buffers on entry.
bool Bufferizator::StartAligned() {
  if (!DropNotKeyVideoBuffers()) {
    waiting_for_key_ = true;
    return true;
  }
  const std::uint64_t key_pts = video_queue_.front()->pts;
  // Audio begins only after the key frame, so writing waits for a later key frame.
  if (audio_queue_.front()->pts > key_pts) {
    waiting_for_key_ = true;
    return true;
  }
  while (!audio_queue_.empty()) {
    Buffer& audio = *audio_queue_.front();
    if (audio.pts > key_pts || audio.pts + audio.duration <= key_pts) {
      audio_queue_.pop();
      continue;
    }
    // The audio buffer overlaps the key frame: cut off what came before it,
    // in whole units.
    synced_ = true;
    // Example: 320 bytes over 20 ms give 62 500 ns per byte. A key frame 5 ms into the buffer
    // skips 80 bytes, which is already a multiple of a 2-byte unit. That leaves 240 bytes starting
    // 5 ms later and lasting 15 ms.
    const double ns_per_byte = static_cast<double>(audio.duration) / static_cast<double>(audio.size);
    auto skip = static_cast<std::uint64_t>(static_cast<double>(key_pts - audio.pts) / ns_per_byte);
    if (audio.unit > 1) skip -= skip % audio.unit;
    const double delta = static_cast<double>(skip) * ns_per_byte;
    audio.data += skip;
    audio.size -= skip;
    audio.pts = static_cast<std::uint64_t>(static_cast<double>(audio.pts) + delta);
    audio.duration = static_cast<std::uint64_t>(static_cast<double>(audio.duration) - delta);
    MakeAudioSegmentatorWhenMissing();
    // Without a segmentator the cut buffer stays queued for the next flush.
    if (audio_segmentator_) {
      audio_segmentator_->Write(audio);
      audio_queue_.pop();
    }
    // Both queues are pushed even when the audio push fails.
    const bool audio_written = PushAudioQueue();
    const bool video_written = PushVideoQueue();
    return audio_written && video_written;
  }
  // No audio overlaps the key frame, so every audio buffer was dropped and recording starts with
  // video alone.
  synced_ = true;
  return PushVideoQueue();
}

bool Bufferizator::Start() {
  std::lock_guard audio_lock(audio_lock_);
  std::lock_guard video_lock(video_lock_);
  if (CanSync()) return StartAligned();
  // The audio is written unaligned. If no key frame is queued, the next key frame that arrives
  // calls Start() again.
  bool result = audio_enabled_ ? PushAudioQueue() : true;
  if (!video_enabled_) {
    synced_ = true;
  } else if (DropNotKeyVideoBuffers()) {
    const bool video_written = PushVideoQueue();
    result = result && video_written;
    synced_ = true;
  } else {
    waiting_for_key_ = true;
  }
  return result;
}

// The enabled flags stay as they are; queued pre-record buffers are discarded.
void Bufferizator::Stop() {
  std::lock_guard audio_lock(audio_lock_);
  std::lock_guard video_lock(video_lock_);
  Clear(audio_queue_);
  Clear(video_queue_);
  synced_ = false;
  waiting_for_key_ = false;
  ResetSegmentators();
}

void Bufferizator::ChangeMountPoint(const std::string& path) {
  std::lock_guard audio_lock(audio_lock_);
  std::lock_guard video_lock(video_lock_);
  if (audio_segmentator_) audio_segmentator_->SetMountPoint(path);
  if (video_segmentator_) video_segmentator_->SetMountPoint(path);
}

void Bufferizator::ChangeMountPointClear() {
  std::lock_guard audio_lock(audio_lock_);
  std::lock_guard video_lock(video_lock_);
  ResetSegmentators();
}

void Bufferizator::LeaveMountPoint(const std::string& path) {
  std::lock_guard audio_lock(audio_lock_);
  std::lock_guard video_lock(video_lock_);
  placement_->Leave(path);
  if (audio_segmentator_) audio_segmentator_->EndChunkOnLeftMedium();
  if (video_segmentator_) video_segmentator_->EndChunkOnLeftMedium();
}

}  // namespace segmentation
