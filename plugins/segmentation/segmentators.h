#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "chunk_placement.h"
#include "parameter_sets.h"
#include "writers.h"

namespace segmentation {

// The parameters of one stream, copied into every segmentator.
struct SegmentatorParameters {
  std::uint32_t rate = 0;              // audio: samples per second; video: frame rate numerator
  std::uint32_t rate_denominator = 1;  // video: frame rate denominator (30000/1001)
  std::uint32_t duration = 0;          // chunk duration in seconds
  std::uint32_t channels = 0;          // audio only
  std::uint32_t bits = 0;              // audio only, bits per sample
  std::string extension;               // the pad name, e.g. h264_3
  std::string mount_point;             // the directory new chunk files go to

  bool operator==(const SegmentatorParameters&) const = default;
};

// "%F_%H-%M-%S" of time in UTC, then "." and the extension when there is one.
std::string MakeFileName(long time, const std::string& extension);

// The name a chunk started at `time` would take (see NameSeries): the name
// MakeFileName gives, unless a file of that name (or, with_index, its
// ".index" companion) is already in the directory: then "_1", "_2", ... is
// inserted before the extension. The search starts at *suffix when it is
// given (0: the plain name) and leaves there the suffix found. Only a
// forecast: chunks take their names by creating their files.
std::string MakeFreeFileName(const std::string& directory, long time, const std::string& extension,
                             bool with_index, int* suffix = nullptr);

// Cuts one continuous stream into chunks and names their files. After a
// chunk writer refuses a buffer, the chunk is closed and the stream is
// dropped for one second of its media before the next chunk is tried, so a
// failing medium is not hammered with a new file per buffer. A medium with
// no room left gets no further chunk: it is reported full before the chunk
// closes, and the stream is dropped until a mount point is set again (unless
// it was already sent to another one).
class InterfaceSegmentator : public InterfaceWriter {
 public:
  explicit InterfaceSegmentator(const SegmentatorParameters& parameters) : parameters_(parameters) {}
  ~InterfaceSegmentator() override;

  // The mount point of chunks from the next on, unless the recording's
  // other stream already began a chunk elsewhere (see UsePlacement).
  void SetMountPoint(const std::string& mount_point) {
    parameters_.mount_point = mount_point;
    waits_for_mount_point_ = false;
  }
  // Shares where the recording's chunks lie with its other stream's
  // segmentator; without it every chunk goes to the mount point.
  void UsePlacement(std::shared_ptr<ChunkPlacement> placement) { placement_ = std::move(placement); }
  const SegmentatorParameters& GetParameters() const { return parameters_; }
  // Ends the open chunk now when its medium was left (ChunkPlacement::Leave):
  // the next chunk begins afresh where the recording goes on, and when that
  // was the medium left, the stream waits for the next mount point. True
  // when it ended the chunk. Each Write asks it first.
  bool EndChunkOnLeftMedium();
  // The stream's parameter sets, which every video chunk begins with; the
  // caller keeps them, and uses them only under the same lock, for the
  // segmentator's life. Audio has none.
  virtual void UseParameterSets(const ParameterSets* /*sets*/) {}

 protected:
  std::unique_ptr<InterfaceWriterEmitter> CreateFileWriter() { return MakeWriter(); }
  virtual std::unique_ptr<InterfaceWriterEmitter> MakeWriter() = 0;
  // The next chunk: its counter, its names from the current time (the chunk
  // writer takes the first free one when it creates the files), and its
  // mount point.
  CreateParameters NextChunk();
  // After the chunk writer refused a buffer, before the chunk closes: true,
  // with the medium reported full and left (the other stream's chunk there
  // ends too), when it had no room left.
  bool LeavesFullMedium();
  // Closes the open chunk before its end: the next one begins afresh (the
  // video at a key frame).
  virtual void CutChunk() = 0;
  // Dropping the stream since a full medium was left.
  bool WaitsForMountPoint() const { return waits_for_mount_point_; }
  // Told the mount point of a medium that had no room for a chunk's write.
  virtual void ReportMediumFull(const std::string& /*mount_point*/) {}

  SegmentatorParameters parameters_;
  std::unique_ptr<InterfaceWriterEmitter> writer_;

 private:
  bool waits_for_mount_point_ = false;
  std::uint64_t counter_ = 0;    // the counter of the next chunk
  ChunkPlacement::Chunk chunk_;  // the last chunk begun
  std::shared_ptr<ChunkPlacement> placement_;
  // The second and names of the last chunk: the next chunk of the same
  // second looks for a free name after the one it took.
  long last_time_ = -1;
  std::shared_ptr<NameSeries> names_;
};

// Measures chunks in bytes and splits a buffer that crosses the boundary.
class AudioSegmentator : public InterfaceSegmentator {
 public:
  // Throws std::logic_error when the parameters give an empty chunk.
  explicit AudioSegmentator(const SegmentatorParameters& parameters);

  bool Write(const Buffer& buffer) override;
  std::uint64_t GetChunkBytes() const { return chunk_bytes_; }

 protected:
  std::unique_ptr<InterfaceWriterEmitter> MakeWriter() override;
  void CutChunk() override { CloseChunk(); }

 private:
  void CloseChunk();

  std::uint64_t chunk_bytes_ = 0;
  std::uint64_t bytes_written_ = 0;
  std::uint64_t bytes_per_second_ = 0;
  std::uint64_t bytes_to_drop_ = 0;  // after a failure
};

// Measures chunks in frames (one buffer is one frame) and stamps every frame
// with the nominal frame duration. Every chunk is decodable on its own: it
// begins with a key frame, led by the stream's parameter sets unless the
// frame carries them. So a full chunk goes on up to the next key frame, and
// the next chunk is shorter by as much, which keeps the chunks in step with
// the stream (and with the audio chunks beside them). Frames that come while
// no chunk is open and are not key frames are skipped. Without a key frame
// for another whole chunk length a chunk ends all the same, as it does
// before its data file outgrows the index; the next chunk then begins with
// whatever frame follows, so that nothing more is lost.
class VideoSegmentator : public InterfaceSegmentator {
 public:
  // The index holds 32-bit offsets that readers take as signed: a chunk ends
  // early rather than let its data file reach 2 GiB.
  static constexpr std::uint64_t kMaxChunkBytes = 0x7FFFFFFF;

  // Throws std::logic_error when the parameters give an empty chunk.
  explicit VideoSegmentator(const SegmentatorParameters& parameters,
                            std::uint64_t max_chunk_bytes = kMaxChunkBytes);

  bool Write(const Buffer& buffer) override;
  std::uint64_t GetChunkFrames() const { return chunk_frames_; }
  std::uint64_t GetFrameDuration() const { return frame_duration_; }
  void UseParameterSets(const ParameterSets* sets) override { parameter_sets_ = sets; }

 protected:
  std::unique_ptr<InterfaceWriterEmitter> MakeWriter() override;
  void CutChunk() override;

 private:
  void CloseChunk();
  // Whether the open chunk ends before this frame; sets up the next one.
  bool ChunkEndsBefore(const Buffer& buffer);
  // The first frame of a chunk, led by the parameter sets it lacks.
  Buffer LedByParameterSets(const Buffer& buffer);
  bool WriteFrame(const Buffer& buffer);

  std::uint64_t chunk_frames_ = 0;
  std::uint64_t frames_written_ = 0;
  std::uint64_t frame_duration_ = 0;
  std::uint64_t max_chunk_bytes_;
  std::uint64_t bytes_written_ = 0;
  std::uint64_t frames_to_drop_ = 0;  // after a failure
  std::uint64_t chunk_budget_ = 0;    // frames of the open chunk before it waits for a key frame
  std::uint64_t overrun_ = 0;         // frames the last chunk ran past its budget
  bool open_on_any_frame_ = false;    // the last chunk ended without a key frame
  const ParameterSets* parameter_sets_ = nullptr;
  std::vector<std::uint8_t> first_frame_;  // parameter sets and key frame
};

}  // namespace segmentation
