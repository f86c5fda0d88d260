/*
 * Turns each stream's buffers into a series of chunk files. Each segmentator's Write first ends a
 * chunk whose medium was left, then drops buffers while it waits for a mount point or while a drop
 * counter set by a failure runs down. It opens a writer lazily through CreateFileWriter, whose
 * MakeWriter asks NextChunk for the counter, names and mount point. Audio counts bytes against
 * chunk_bytes_ and splits a buffer that crosses the boundary into two recursive writes. Video
 * counts frames against a budget shortened by the previous chunk's overrun, and leads a chunk's
 * first frame with the kept parameter sets.
 */
#include "segmentators.h"

#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <stdexcept>

namespace segmentation {
namespace {

constexpr std::uint64_t kNanosecondsPerSecond = 1000000000ULL;

std::string FormatTime(long time) {
  const std::time_t seconds = time;
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  // Twenty bytes hold the 19 characters of a stamp with a four-digit year, plus the terminator.
  char text[20] = {};
  std::strftime(text, sizeof text, "%F_%H-%M-%S", &utc);
  return text;
}

bool Exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

}  // namespace

std::string MakeFileName(long time, const std::string& extension) {
  return NameSeries(FormatTime(time), extension, 0).Name();
}

std::string MakeFreeFileName(const std::string& directory, long time, const std::string& extension,
                             bool with_index, int* suffix) {
  NameSeries names(FormatTime(time), extension, suffix ? *suffix : 0);
  for (int attempt = 1; attempt < NameSeries::kMaxNames; ++attempt, names.Next()) {
    const std::string path = directory + "/" + names.Name();
    if (!Exists(path) && !(with_index && Exists(path + ".index"))) break;
  }
  // Hands back the suffix reached, so a later search can resume from it.
  if (suffix) *suffix = names.Suffix();
  return names.Name();
}

InterfaceSegmentator::~InterfaceSegmentator() = default;

CreateParameters InterfaceSegmentator::NextChunk() {
  const long now = std::time(nullptr);
  // Two chunks begun in the same second share the time stamp, so the later one starts one past the
  // suffix held by the series handed to the last writer; for example, after _1 it starts at _2.
  const int first_suffix = names_ && now == last_time_ ? names_->Suffix() + 1 : 0;
  names_ = std::make_shared<NameSeries>(FormatTime(now), parameters_.extension, first_suffix);
  last_time_ = now;
  // Place may return a counter or mount point other than the one asked for; counter_ then
  // continues from the counter returned.
  if (placement_) {
    chunk_ = placement_->Place(counter_, parameters_.mount_point);
  } else {
    chunk_ = {counter_, parameters_.mount_point};
  }
  counter_ = chunk_.counter + 1;
  return {chunk_.counter, names_->Name(), chunk_.mount_point, names_};
}

bool InterfaceSegmentator::LeavesFullMedium() {
  if (!writer_ || !writer_->OutOfRoom()) return false;
  ReportMediumFull(chunk_.mount_point);
  // Both streams leave it: the other stream's chunk there ends at its next
  // buffer, and neither begins another there.
  if (placement_) placement_->Leave(chunk_.mount_point);
  // A stream already sent elsewhere goes on there with its next chunk.
  waits_for_mount_point_ = parameters_.mount_point == chunk_.mount_point;
  return true;
}

bool InterfaceSegmentator::EndChunkOnLeftMedium() {
  if (!writer_ || !placement_ || !placement_->Left(chunk_)) return false;
  if (parameters_.mount_point == chunk_.mount_point) waits_for_mount_point_ = true;
  CutChunk();
  return true;
}

AudioSegmentator::AudioSegmentator(const SegmentatorParameters& parameters)
    : InterfaceSegmentator(parameters) {
  // Bits below 8 give zero bytes per sample, so the chunk is empty and the constructor throws. For
  // 48000 Hz, 2 channels and 16 bits: 192000 bytes per second, and 10 s chunks hold 1920000 bytes.
  const std::uint64_t bytes_per_sample = parameters_.bits / 8;
  bytes_per_second_ =
      static_cast<std::uint64_t>(parameters_.rate) * parameters_.channels * bytes_per_sample;
  chunk_bytes_ = bytes_per_second_ * parameters_.duration;
  if (chunk_bytes_ == 0) throw std::logic_error("AudioSegmentator duration_in_bytes is zero");
}

std::unique_ptr<InterfaceWriterEmitter> AudioSegmentator::MakeWriter() {
  return std::make_unique<AudioWriter>(NextChunk());
}

void AudioSegmentator::CloseChunk() {
  writer_.reset();
  bytes_written_ = 0;
}

bool AudioSegmentator::Write(const Buffer& buffer) {
  EndChunkOnLeftMedium();
  if (WaitsForMountPoint()) return false;
  // The drop is counted across buffers, and the buffer that finishes the count is dropped whole,
  // even when only part of it was owed.
  if (bytes_to_drop_ > 0) {
    bytes_to_drop_ -= std::min(bytes_to_drop_, buffer.size);
    return false;
  }
  if (!writer_) {
    writer_ = CreateFileWriter();
    if (!writer_) return false;
    bytes_written_ = 0;
  }
  // This reaches 0 once a head has filled the chunk; the chunk then closes and the same buffer
  // opens the next one.
  const auto remaining = static_cast<std::int64_t>(chunk_bytes_ - bytes_written_);
  if (remaining < 1) {
    CloseChunk();
    return Write(buffer);
  }
  if (remaining >= static_cast<std::int64_t>(buffer.size)) {
    if (writer_->Write(buffer)) {
      bytes_written_ += buffer.size;
      return true;
    }
    // Only a failure other than a full medium drops a second of bytes; a full medium makes the
    // stream wait or move on instead.
    if (!LeavesFullMedium()) bytes_to_drop_ = bytes_per_second_;
    CloseChunk();
    return false;
  }
  // The buffer crosses the chunk boundary: the head fills this chunk, the
  // tail opens the next one.
  const auto head_size = static_cast<std::uint64_t>(remaining);
  // Rounded down: 1000 ns over 300 bytes gives 3 ns per byte, so a 100-byte head lasts 300 ns and
  // the tail takes the other 700 ns, with its pts right after the head.
  const std::uint64_t ns_per_byte = buffer.duration / buffer.size;
  const std::uint64_t head_duration = head_size * ns_per_byte;
  Buffer head = buffer;
  head.size = head_size;
  head.duration = head_duration;
  Buffer tail = buffer;
  tail.data = buffer.data + head_size;
  tail.size = buffer.size - head_size;
  tail.pts = buffer.pts + head_duration;
  tail.duration = buffer.duration - head_duration;
  // When the head fails, the tail is not written.
  if (!Write(head)) return false;
  return Write(tail);
}

VideoSegmentator::VideoSegmentator(const SegmentatorParameters& parameters,
                                   std::uint64_t max_chunk_bytes)
    : InterfaceSegmentator(parameters), max_chunk_bytes_(max_chunk_bytes) {
  const std::uint64_t numerator = parameters_.rate;
  const std::uint64_t denominator = parameters_.rate_denominator;
  if (numerator != 0 && denominator != 0) {
    // Rounded to whole frames: 2 s of 30000/1001 are 60 frames.
    chunk_frames_ = (numerator * parameters_.duration + denominator / 2) / denominator;
    // Rounded down to whole nanoseconds: 30000/1001 gives 33366666 ns.
    frame_duration_ = kNanosecondsPerSecond * denominator / numerator;
  }
  if (chunk_frames_ == 0) throw std::logic_error("VideoSegmentator duration_in_frames is zero");
}

std::unique_ptr<InterfaceWriterEmitter> VideoSegmentator::MakeWriter() {
  return std::make_unique<VideoFileWriter>(NextChunk());
}

void VideoSegmentator::CloseChunk() {
  writer_.reset();
  frames_written_ = 0;
  bytes_written_ = 0;
}

void VideoSegmentator::CutChunk() {
  CloseChunk();
  open_on_any_frame_ = false;
  overrun_ = 0;
}

bool VideoSegmentator::ChunkEndsBefore(const Buffer& buffer) {
  // At least one frame must be written first, so a single oversized frame still gets a chunk.
  const bool too_big = frames_written_ > 0 && bytes_written_ + buffer.size > max_chunk_bytes_;
  const bool overdue = frames_written_ >= chunk_budget_ + chunk_frames_;
  if (too_big || overdue) {
    open_on_any_frame_ = true;
    overrun_ = 0;
    return true;
  }
  if (frames_written_ < chunk_budget_ || !buffer.key) return false;
  open_on_any_frame_ = false;
  // With a budget of 60 and a key frame at 63 frames written, overrun is 3 and the next budget is
  // 57.
  overrun_ = frames_written_ - chunk_budget_;
  return true;
}

Buffer VideoSegmentator::LedByParameterSets(const Buffer& buffer) {
  // The led buffer points into first_frame_ and stays valid only until the next call.
  if (!parameter_sets_ || parameter_sets_->Empty() || ParameterSets::LeadsWithSets(buffer)) return buffer;
  first_frame_ = parameter_sets_->Bytes();
  first_frame_.insert(first_frame_.end(), buffer.data, buffer.data + buffer.size);
  Buffer led = buffer;
  led.data = first_frame_.data();
  led.size = first_frame_.size();
  return led;
}

bool VideoSegmentator::WriteFrame(const Buffer& buffer) {
  Buffer frame = buffer;
  frame.duration = frame_duration_;
  if (writer_->Write(frame)) {
    ++frames_written_;
    bytes_written_ += frame.size;
    return true;
  }
  const bool left = LeavesFullMedium();
  CutChunk();
  if (left) return false;
  // Rounds the rate up, at least 1: 30000/1001 drops 30 frames.
  frames_to_drop_ = std::max<std::uint64_t>(
      1, (static_cast<std::uint64_t>(parameters_.rate) + parameters_.rate_denominator - 1) /
             parameters_.rate_denominator);
  return false;
}

bool VideoSegmentator::Write(const Buffer& buffer) {
  EndChunkOnLeftMedium();
  if (WaitsForMountPoint()) return false;
  if (frames_to_drop_ > 0) {
    --frames_to_drop_;
    return false;
  }
  if (writer_ && ChunkEndsBefore(buffer)) CloseChunk();
  if (writer_) return WriteFrame(buffer);
  // Non-key frames while no chunk is open are skipped but count as handled.
  if (!buffer.key && !open_on_any_frame_) return true;
  writer_ = CreateFileWriter();
  if (!writer_) return false;
  // Capping the overrun at chunk_frames_ - 1 keeps the budget at 1 or more.
  chunk_budget_ = chunk_frames_ - std::min(overrun_, chunk_frames_ - 1);
  return WriteFrame(LedByParameterSets(buffer));
}

}  // namespace segmentation
