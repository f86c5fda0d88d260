#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "bufferizator.h"
#include "segmentators.h"
#include "writers.h"

namespace segmentation {

// The recording state of one element: the storage mount point, whether
// recording is enabled, and the parameters of the video and audio stream.
//
// Two locks: `lock_` serialises the operations below and is held while they
// call into the pre-record buffer (order: dispatcher, audio, video). The
// state itself sits behind `state_lock_`, a leaf lock, so that the paths that
// run under a stream lock or inside an operation (the segmentator factories,
// FileClosed) can read it without taking `lock_`.
class Dispatcher {
 public:
  Dispatcher() = default;
  virtual ~Dispatcher() = default;
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  SegmentatorParameters GetVideoParameters() const;
  SegmentatorParameters GetAudioParameters() const;
  std::string GetMountPoint() const;
  bool GetRecordEnable() const;
  bool GetMountPointAvailable() const;

  // Chunk duration of segmentators made from now on (negative values wrap to
  // the unsigned field: -1 is 4294967295 s).
  void SetDuration(int seconds);
  void SetMountPoint(const std::string& path);
  // Recording leaves the mount point test for path: with no mount point or
  // test the current one, path becomes current and recording restarts
  // there; with another current mount point, that one stays, and chunks
  // still open on test end now as in SetMountPointClearIf.
  void SetMountPointIf(const std::string& test, const std::string& path);
  void SetMountPointClear();
  // Recording leaves the mount point test: when it is the current one, as
  // SetMountPointClear; otherwise chunks still open on it end now, and each
  // stream goes on on the current mount point (a chunk already begun there
  // goes on).
  void SetMountPointClearIf(const std::string& test);
  // Replace the whole set; a set carrying a mount point also makes that
  // mount point the current one.
  void SetVideoParameters(const SegmentatorParameters& parameters);
  void SetAudioParameters(const SegmentatorParameters& parameters);
  // Change the stream description (rate, channels, bits, extension) and
  // nothing else: a caps change never brings back a cleared mount point.
  void UpdateVideoParameters(const std::function<void(SegmentatorParameters&)>& change);
  void UpdateAudioParameters(const std::function<void(SegmentatorParameters&)>& change);
  void SetRecordEnable();
  void SetRecordDisable();

  virtual void FileCreated(const FileParameters& /*file*/) {}
  virtual void FileClosed(const FileParameters& /*file*/) {}
  virtual void Error(const std::string& /*text*/) {}
  // A chunk's write found no room on the medium at path: the files that
  // close there from now on end the recording, until the next storage event
  // (the streams wait for it), and OnMediumFull is told. Safe under a stream
  // lock.
  void MediumFull(const std::string& path);

 protected:
  virtual void ChangeMountPoint() = 0;
  virtual void StopRecord() = 0;
  virtual void StartRecord() = 0;
  // The medium at path, not the current one, is left: chunks open there
  // end now, both streams' alike, and nothing more is begun there; chunks
  // open elsewhere go on.
  virtual void LeaveMedium(const std::string& path) = 0;
  virtual void OnMediumFull(const std::string& /*path*/) {}

  // The "record_close" value of a file of file_path that closes now: 1 when
  // the recording ends with it (no mount point, another mount point, a
  // medium without room, or recording disabled).
  bool EndsRecording(const std::string& file_path) const;

  // One consistent view of a stream: its parameters, a number that changes
  // whenever they change (so a rejected set is reported once), and whether
  // a segmentator may be made (mount point available, recording enabled).
  struct StreamSnapshot {
    SegmentatorParameters parameters;
    std::uint64_t generation;
    bool recordable;
  };
  StreamSnapshot GetVideoSnapshot() const;
  StreamSnapshot GetAudioSnapshot() const;

 private:
  struct Stream {
    SegmentatorParameters parameters;
    std::uint64_t generation = 0;
  };
  struct State {
    bool record_enable = false;
    bool mount_point_available = false;
    std::string mount_point;  // kept when the mount point is cleared
    std::string full_mount_point;  // reported full since the last storage event
    bool restarting = false;       // the open chunks close for a restart
    Stream video;
    Stream audio;
  };

  void ApplyMountPoint(const std::string& path);  // under lock_
  void StopRecordForRestart();                    // under lock_
  void ReplaceParameters(Stream State::*stream, const SegmentatorParameters& parameters);
  void UpdateParameters(Stream State::*stream, const std::function<void(SegmentatorParameters&)>& change);

  std::mutex lock_;
  mutable std::mutex state_lock_;
  State state_;
};

// Adds the pre-record buffer and makes segmentators while a mount point is
// available and recording is enabled.
class FileDispatcher : public Dispatcher, public Bufferizator {
 public:
  explicit FileDispatcher(unsigned long long window);
  // Closes open chunks. No "close" reaches a derived class from here: the
  // derived part is already gone.
  ~FileDispatcher() override;

 protected:
  void ChangeMountPoint() override;
  void StopRecord() override;
  void StartRecord() override;
  void LeaveMedium(const std::string& path) override;
  SegmentatorPtr MakeVideoSegmentator() override;
  SegmentatorPtr MakeAudioSegmentator() override;

 private:
  template <class Segmentator>
  SegmentatorPtr MakeSegmentator(const StreamSnapshot& stream, std::uint64_t& rejected_generation);

  // Generation of the last parameter set a segmentator refused, plus one
  // (0: none). Only touched under the stream lock of its stream.
  std::uint64_t rejected_video_generation_ = 0;
  std::uint64_t rejected_audio_generation_ = 0;
};

// A segmentator whose chunk files report to a dispatcher.
template <class Base>
class SegmentatorEmitter : public Base {
 public:
  SegmentatorEmitter(const SegmentatorParameters& parameters, Dispatcher* dispatcher)
      : Base(parameters), dispatcher_(dispatcher) {}

 protected:
  void ReportMediumFull(const std::string& mount_point) override { dispatcher_->MediumFull(mount_point); }

  std::unique_ptr<InterfaceWriterEmitter> MakeWriter() override {
    auto writer = Base::MakeWriter();
    Dispatcher* dispatcher = dispatcher_;
    writer->SetEmitClose([dispatcher](const FileParameters& file) { dispatcher->FileClosed(file); });
    writer->SetEmitCreate([dispatcher](const FileParameters& file) { dispatcher->FileCreated(file); });
    writer->SetEmitError([dispatcher](const std::string& text) { dispatcher->Error(text); });
    return writer;
  }

 private:
  Dispatcher* dispatcher_;
};

using VideoSegmentatorEmitter = SegmentatorEmitter<VideoSegmentator>;
using AudioSegmentatorEmitter = SegmentatorEmitter<AudioSegmentator>;

}  // namespace segmentation
