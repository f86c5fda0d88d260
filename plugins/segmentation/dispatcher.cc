/*
 * Holds the recording state behind state_lock_ and serialises each storage and record operation
 * under lock_. Each operation changes the state first and then drives the pre-record buffer
 * through the virtual ChangeMountPoint, StopRecord, StartRecord and LeaveMedium. Every parameter
 * replacement or update bumps that stream's generation. FileDispatcher binds those virtuals to
 * Bufferizator, builds each segmentator from one snapshot, and remembers a generation whose set
 * was refused.
 */
#include "dispatcher.h"

#include <exception>

namespace segmentation {

SegmentatorParameters Dispatcher::GetVideoParameters() const {
  std::lock_guard state(state_lock_);
  return state_.video.parameters;
}

SegmentatorParameters Dispatcher::GetAudioParameters() const {
  std::lock_guard state(state_lock_);
  return state_.audio.parameters;
}

// One locked read, so recordable and generation match the parameters returned; separate getter
// calls could straddle an update.
Dispatcher::StreamSnapshot Dispatcher::GetVideoSnapshot() const {
  std::lock_guard state(state_lock_);
  return {state_.video.parameters, state_.video.generation,
          state_.mount_point_available && state_.record_enable};
}

Dispatcher::StreamSnapshot Dispatcher::GetAudioSnapshot() const {
  std::lock_guard state(state_lock_);
  return {state_.audio.parameters, state_.audio.generation,
          state_.mount_point_available && state_.record_enable};
}

std::string Dispatcher::GetMountPoint() const {
  std::lock_guard state(state_lock_);
  return state_.mount_point;
}

bool Dispatcher::GetRecordEnable() const {
  std::lock_guard state(state_lock_);
  return state_.record_enable;
}

bool Dispatcher::GetMountPointAvailable() const {
  std::lock_guard state(state_lock_);
  return state_.mount_point_available;
}

// The checks run in this order. For example, with /a current and available, a file closing on /b
// ends the record, and so does one on /a after MediumFull("/a") or while a restart is closing
// files.
bool Dispatcher::EndsRecording(const std::string& file_path) const {
  std::lock_guard state(state_lock_);
  if (state_.restarting) return true;
  if (!state_.mount_point_available) return true;
  if (state_.mount_point != file_path) return true;
  if (state_.full_mount_point == file_path) return true;
  return !state_.record_enable;
}

// Takes only state_lock_ and releases it before OnMediumFull, so it can run under a stream lock
// without meeting lock_.
void Dispatcher::MediumFull(const std::string& path) {
  {
    std::lock_guard state(state_lock_);
    state_.full_mount_point = path;
  }
  OnMediumFull(path);
}

// Bumping both generations lets a set refused before be tried again with the new duration.
void Dispatcher::SetDuration(int seconds) {
  std::lock_guard operation(lock_);
  std::lock_guard state(state_lock_);
  for (Stream* stream : {&state_.video, &state_.audio}) {
    stream->parameters.duration = static_cast<std::uint32_t>(seconds);
    ++stream->generation;
  }
}

// Clearing full_mount_point is how a storage event ends the full state: files closing here no
// longer end the record for that reason.
void Dispatcher::ApplyMountPoint(const std::string& path) {
  std::lock_guard state(state_lock_);
  state_.mount_point_available = true;
  state_.mount_point = path;
  state_.full_mount_point.clear();
  state_.video.parameters.mount_point = path;
  state_.audio.parameters.mount_point = path;
}

void Dispatcher::SetMountPoint(const std::string& path) {
  std::lock_guard operation(lock_);
  ApplyMountPoint(path);
  ChangeMountPoint();
}

void Dispatcher::SetMountPointIf(const std::string& test, const std::string& path) {
  std::lock_guard operation(lock_);
  bool elsewhere = false;
  {
    std::lock_guard state(state_lock_);
    elsewhere = state_.mount_point_available && state_.mount_point != test;
  }
  // state_lock_ is a leaf lock, so the decision is taken under it and acted on only after it is
  // released.
  if (elsewhere) {
    // The next chunk already goes elsewhere (chosen after test came back
    // from its own format, or after room was made on it), and stays there;
    // a chunk still open on test must not hold up the work that takes test
    // out of service.
    LeaveMedium(test);
    return;
  }
  // The new mount point is applied first; then every open chunk closes as the end of the old
  // record; then the buffer moves, and recording starts again only if it is enabled.
  ApplyMountPoint(path);
  StopRecordForRestart();
  ChangeMountPoint();
  if (GetRecordEnable()) StartRecord();
}

void Dispatcher::SetMountPointClear() {
  std::lock_guard operation(lock_);
  {
    std::lock_guard state(state_lock_);
    // mount_point itself is kept, but with available false, EndsRecording answers true for every
    // closing file and no snapshot is recordable.
    state_.mount_point_available = false;
    state_.full_mount_point.clear();
  }
  ChangeMountPoint();
}

void Dispatcher::SetMountPointClearIf(const std::string& test) {
  std::lock_guard operation(lock_);
  bool current = false;
  {
    std::lock_guard state(state_lock_);
    current = state_.mount_point == test;
    if (current) {
      state_.mount_point_available = false;
      state_.full_mount_point.clear();
    }
  }
  if (current) {
    ChangeMountPoint();
    return;
  }
  // The next chunk already goes elsewhere, but the open one still lies on
  // the medium being left (one pulled out, say).
  LeaveMedium(test);
}

void Dispatcher::StopRecordForRestart() {
  // The recording starts again from its first chunk, which begins a new
  // record: every chunk that closes now ends the old one, on whichever
  // medium it lies (the new mount point may be the same).
  {
    // Set before StopRecord, whose closing files call FileClosed and EndsRecording, and cleared
    // only after StopRecord returns.
    std::lock_guard state(state_lock_);
    state_.restarting = true;
  }
  StopRecord();
  std::lock_guard state(state_lock_);
  state_.restarting = false;
}

void Dispatcher::ReplaceParameters(Stream State::*stream, const SegmentatorParameters& parameters) {
  {
    std::lock_guard operation(lock_);
    std::lock_guard state(state_lock_);
    (state_.*stream).parameters = parameters;
    ++(state_.*stream).generation;
  }
  // lock_ is already released here, because SetMountPoint takes it again and std::mutex is not
  // recursive.
  if (!parameters.mount_point.empty()) SetMountPoint(parameters.mount_point);
}

void Dispatcher::SetVideoParameters(const SegmentatorParameters& parameters) {
  ReplaceParameters(&State::video, parameters);
}

void Dispatcher::SetAudioParameters(const SegmentatorParameters& parameters) {
  ReplaceParameters(&State::audio, parameters);
}

void Dispatcher::UpdateParameters(Stream State::*stream,
                                  const std::function<void(SegmentatorParameters&)>& change) {
  // Only state_lock_ is held, so change runs under it and must not call back into the dispatcher.
  std::lock_guard state(state_lock_);
  Stream& target = state_.*stream;
  const std::string mount_point = target.parameters.mount_point;
  change(target.parameters);
  target.parameters.mount_point = mount_point;
  ++target.generation;
}

void Dispatcher::UpdateVideoParameters(const std::function<void(SegmentatorParameters&)>& change) {
  UpdateParameters(&State::video, change);
}

void Dispatcher::UpdateAudioParameters(const std::function<void(SegmentatorParameters&)>& change) {
  UpdateParameters(&State::audio, change);
}

void Dispatcher::SetRecordEnable() {
  std::lock_guard operation(lock_);
  {
    std::lock_guard state(state_lock_);
    state_.record_enable = true;
  }
  StartRecord();
}

void Dispatcher::SetRecordDisable() {
  std::lock_guard operation(lock_);
  {
    std::lock_guard state(state_lock_);
    state_.record_enable = false;
  }
  StopRecord();
}

FileDispatcher::FileDispatcher(unsigned long long window) : Bufferizator(window) {}

FileDispatcher::~FileDispatcher() { Stop(); }

void FileDispatcher::StartRecord() { Start(); }

void FileDispatcher::StopRecord() { Stop(); }

void FileDispatcher::LeaveMedium(const std::string& path) { LeaveMountPoint(path); }

void FileDispatcher::ChangeMountPoint() {
  // Every caller holds lock_, and the mount point fields change only under lock_, so these two
  // reads agree.
  if (GetMountPointAvailable()) {
    Bufferizator::ChangeMountPoint(GetMountPoint());
  } else {
    ChangeMountPointClear();
  }
}

template <class Segmentator>
Bufferizator::SegmentatorPtr FileDispatcher::MakeSegmentator(const StreamSnapshot& stream,
                                                             std::uint64_t& rejected_generation) {
  if (!stream.recordable) return nullptr;
  // A rejected parameter set stays rejected, and reported once, until the
  // stream parameters change.
  if (rejected_generation == stream.generation + 1) return nullptr;
  // A constructor that throws a std::exception marks this generation refused and is reported once;
  // other exceptions pass through.
  try {
    return std::make_unique<Segmentator>(stream.parameters, this);
  } catch (const std::exception& error) {
    rejected_generation = stream.generation + 1;
    Error(std::string(error.what()) + " (" + stream.parameters.extension + "): not recorded");
    return nullptr;
  }
}

Bufferizator::SegmentatorPtr FileDispatcher::MakeVideoSegmentator() {
  return MakeSegmentator<VideoSegmentatorEmitter>(GetVideoSnapshot(), rejected_video_generation_);
}

Bufferizator::SegmentatorPtr FileDispatcher::MakeAudioSegmentator() {
  return MakeSegmentator<AudioSegmentatorEmitter>(GetAudioSnapshot(), rejected_audio_generation_);
}

}  // namespace segmentation
