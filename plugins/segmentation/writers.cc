/*
 * Writes recording chunks to a medium. CreateChunkFiles takes a free name and creates the data
 * file, and for video its index file, with O_EXCL. FilesystemWriter gathers buffers into blocks
 * and writes them with writev. It keeps a reserve of free space on the medium, and after a failed
 * write it cuts the file back to whole buffers. InterfaceFileWriter opens one such writer on its
 * first Write, counts size and duration only for buffers that reached the file, and reports
 * create, close and error through callbacks. AudioWriter drives one data file; VideoFileWriter
 * also queues each frame's index record until the data writer reports that frame saved.
 */
#include "writers.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <system_error>

namespace segmentation {
namespace {

// The generic category lets the code compare equal to std::errc values, which IsOutOfRoom relies
// on; the message is what followed by path.
std::system_error FileError(const char* what, const std::string& path, int error) {
  return std::system_error(error, std::generic_category(), what + path);
}

UniqueFd CreateNewFile(const std::string& path) {
  // O_EXCL makes the open fail with EEXIST on a name already taken. Callers test IsOpen and read
  // errno right after this call.
  return UniqueFd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
}

std::int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// True for the failure of a write the medium had no room for.
bool IsOutOfRoom(const std::exception& error) {
  // Exceptions that are not system_error never count as out of room.
  const auto* failure = dynamic_cast<const std::system_error*>(&error);
  return failure && failure->code() == std::errc::no_space_on_device;
}

}  // namespace

std::string NameSeries::Name() const {
  // Suffix 0 gives the bare stem: stem "cam", extension "mp4" gives "cam.mp4", and suffix 2 gives
  // "cam_2.mp4". An empty extension adds no dot.
  std::string name = suffix_ == 0 ? stem_ : stem_ + "_" + std::to_string(suffix_);
  if (!extension_.empty()) name += "." + extension_;
  return name;
}

void InterfaceEmitter::CopyCallbacksTo(InterfaceEmitter& other) const {
  other.SetEmitClose(emit_close_);
  other.SetEmitCreate(emit_create_);
  other.SetEmitError(emit_error_);
}

ChunkFiles CreateChunkFiles(const CreateParameters& parameters, bool with_index) {
  NameSeries* names = parameters.names.get();
  for (int attempt = 1;; ++attempt) {
    // Each attempt takes the series' current name, or the fixed file_name when there is no series.
    ChunkFiles files{names ? names->Name() : parameters.file_name, {}, {}};
    const std::string path = parameters.file_path + "/" + files.file_name;
    std::string failed_path = path;
    files.data = CreateNewFile(path);
    // errno is read at once, before unlink or any other call can change it.
    int error = files.data.IsOpen() ? 0 : errno;
    if (error == 0 && with_index) {
      files.index = CreateNewFile(path + ".index");
      if (!files.index.IsOpen()) {
        error = errno;
        failed_path += ".index";
        ::unlink(path.c_str());  // our own empty file: the name goes back
      }
    }
    if (error == 0) return files;
    // Only EEXIST with a series retries. Since attempt counts from 1, at most kMaxNames names are
    // tried before the last error is thrown.
    if (error != EEXIST || !names || attempt >= NameSeries::kMaxNames)
      throw FileError("Can't open ", failed_path, error);
    // The series is shared, so the caller's later chunks also start past this taken name.
    names->Next();
  }
}

FilesystemWriter::FilesystemWriter(UniqueFd file, std::string path, Holding holding, std::uint64_t kept_free)
    : path_(std::move(path)), fd_(std::move(file)), holding_(holding), kept_free_(kept_free) {
  if (!fd_.IsOpen()) throw FileError("Can't open ", path_, EBADF);
}

bool FilesystemWriter::Holds(std::uint64_t size) const {
  switch (holding_) {
    case Holding::kSmallBuffers:
      return size < kDirectBytes;
    case Holding::kGrowingBlocks:
      // The cap is min(64 KiB, saved_/2). With saved_ 0 the cap is 0, so the first frames go
      // straight out. With saved_ 40000 the cap is 20000, and from 131072 bytes saved it is a full
      // block.
      return held_.size() + size <= std::min<std::uint64_t>(kBlockBytes, saved_ / 2);
  }
  return false;
}

std::optional<std::uint64_t> FilesystemWriter::AskMediumRoom() const {
  struct statvfs medium {};
  // When fstatvfs fails the answer is empty, and LeavesKeptFree then lets the write go ahead.
  if (::fstatvfs(fd_.Get(), &medium) != 0) return std::nullopt;
  // The blocks free to the super-user, which the recorder is: the blocks
  // kept for the owner are its to take.
  return static_cast<std::uint64_t>(medium.f_bfree) * medium.f_frsize;
}

bool FilesystemWriter::LeavesKeptFree(std::uint64_t size) {
  // A zero reserve never queries the medium.
  if (kept_free_ == 0) return true;
  const auto reaches_kept_free = [&] { return *medium_room_ < written_since_answer_ + size + kept_free_; };
  // The medium is asked again when there is no answer, when the bytes since the answer plus this
  // write pass half the reserve, or when the cached answer already refuses. With a 1 MiB reserve,
  // about every 512 KiB written triggers a fresh query.
  if (!medium_room_ || written_since_answer_ + size > kept_free_ / 2 || reaches_kept_free()) {
    medium_room_ = AskMediumRoom();
    written_since_answer_ = 0;
    if (!medium_room_) return true;
  }
  // After a fresh answer written_since_answer_ is 0, so only size plus the reserve is weighed
  // against it.
  return !reaches_kept_free();
}

void FilesystemWriter::WriteOut(const std::uint8_t* data, std::uint64_t size) {
  // The held bytes go first, then the caller's data, so file order matches Write order. writev
  // only reads the const_cast data.
  iovec parts[2] = {{held_.data(), held_.size()}, {const_cast<std::uint8_t*>(data), size}};
  iovec* part = parts;
  int count = size > 0 ? 2 : 1;
  const std::uint64_t total = held_.size() + size;
  std::uint64_t left = total;
  // The check covers the whole write before any byte goes out. Since nothing reached the file,
  // KeepWholeBuffers(0) drops every held buffer.
  if (!LeavesKeptFree(total)) {
    KeepWholeBuffers(0);
    throw FileError("Can't write ", path_, ENOSPC);
  }
  while (left > 0) {
    // An empty held part is stepped over, so writev never gets a leading empty iovec.
    if (part->iov_len == 0) {
      ++part;
      --count;
      continue;
    }
    const ssize_t done = ::writev(fd_.Get(), part, count);
    if (done < 0 && errno == EINTR) continue;
    if (done <= 0) {
      // A zero-byte writev with bytes still left is reported as ENOSPC.
      const int error = done < 0 ? errno : ENOSPC;
      KeepWholeBuffers(total - left);
      throw FileError("Can't write ", path_, error);
    }
    auto written = static_cast<std::uint64_t>(done);
    left -= written;
    // This loop consumes finished iovecs and moves the base of a partly written one. With held
    // 100, data 50 and done 120, the first part empties and the second gets base+20, length 30.
    while (written > 0) {
      const std::uint64_t step = std::min<std::uint64_t>(written, part->iov_len);
      part->iov_base = static_cast<std::uint8_t*>(part->iov_base) + step;
      part->iov_len -= step;
      written -= step;
      // The count check keeps part from stepping past the last iovec.
      if (part->iov_len == 0 && count > 1) {
        ++part;
        --count;
      }
    }
  }
  saved_ += total;
  written_since_answer_ += total;
  // Only held bytes were counted in unsaved_; data passed straight through never was.
  unsaved_ -= held_.size();
  held_.clear();
  held_sizes_.clear();
}

void FilesystemWriter::KeepWholeBuffers(std::uint64_t written) {
  std::uint64_t kept = 0;
  // This keeps the prefix of held buffers that fit wholly in written. With sizes 100, 200, 50 and
  // written 250, kept is 100 and the file is cut to saved_+100.
  for (const std::uint64_t size : held_sizes_) {
    if (kept + size > written) break;
    kept += size;
  }
  // The file is only cut when a buffer was split. lseek moves the write position back to the new
  // end; if ftruncate fails, both stay.
  if (kept != written && ::ftruncate(fd_.Get(), static_cast<off_t>(saved_ + kept)) == 0)
    ::lseek(fd_.Get(), static_cast<off_t>(saved_ + kept), SEEK_SET);
  saved_ += kept;
  unsaved_ -= kept;  // what stays unsaved is lost
  held_.clear();
  held_sizes_.clear();
}

bool FilesystemWriter::Write(const Buffer& buffer) {
  if (!fd_.IsOpen()) throw FileError("Can't write ", path_, EBADF);
  if (!Holds(buffer.size)) {
    WriteOut(buffer.data, buffer.size);
    return true;
  }
  // This can only be true with kSmallBuffers, since for kGrowingBlocks Holds already bounds the
  // held total by a block.
  if (held_.size() + buffer.size > kBlockBytes) WriteOut(nullptr, 0);
  // Only video gathers whole blocks; index and audio files hold a few
  // records or samples and would not use a block taken up front.
  if (held_.capacity() == 0 && holding_ == Holding::kGrowingBlocks) held_.reserve(kBlockBytes);
  held_.insert(held_.end(), buffer.data, buffer.data + buffer.size);
  // Buffer sizes are kept so a failed write can be cut back on buffer edges.
  held_sizes_.push_back(buffer.size);
  unsaved_ += buffer.size;
  return true;
}

void FilesystemWriter::Flush() {
  if (fd_.IsOpen() && !held_.empty()) WriteOut(nullptr, 0);
}

void FilesystemWriter::Close() {
  if (!fd_.IsOpen()) return;
  Flush();
  const int error = fd_.Close();
  // EINTR from close is not treated as a failure.
  if (error != 0 && error != EINTR) throw FileError("Can't close ", path_, error);
}

// Only counter, name and path are copied; size, duration and create_time start at 0 and the name
// series is not kept.
InterfaceFileWriter::InterfaceFileWriter(const CreateParameters& parameters) {
  parameters_.counter = parameters.counter;
  parameters_.file_name = parameters.file_name;
  parameters_.file_path = parameters.file_path;
}

InterfaceFileWriter::~InterfaceFileWriter() {
  // A writer never opened emits neither create nor close.
  if (!writer_) return;
  try {
    try {
      writer_->Close();
    } catch (const std::exception& error) {
      // Close failures go through Fail first, so the close callback carries totals without the
      // lost buffers. writer_ is reset before it is emitted.
      Fail(error);
    }
    writer_.reset();
    EmitClose(parameters_);
  } catch (...) {
    // A destructor reports what it can and never throws.
  }
}

// The buffers the writer has saved by now leave the held list.
void InterfaceFileWriter::ForgetSaved() {
  // This relies on Unsaved being the newest whole buffers. With held 10, 20, 30 and Unsaved 30,
  // the 10 and 20 entries leave.
  const std::uint64_t unsaved = writer_->Unsaved();
  while (held_bytes_ > unsaved && !held_.empty()) {
    held_bytes_ -= held_.front().size;
    held_duration_ -= held_.front().duration;
    held_.pop_front();
  }
}

void InterfaceFileWriter::Fail(const std::exception& error) {
  // Once set, out_of_room_ stays set.
  out_of_room_ = out_of_room_ || IsOutOfRoom(error);
  Fail(std::string(error.what()));
}

// After a failure the buffers the writer lost no longer count.
void InterfaceFileWriter::Fail(const std::string& text) {
  failed_ = true;
  // Lost bytes are taken from the newest buffers. With held 10, 20, 30 and Unsaved 50, the 30 and
  // 20 leave size and duration.
  std::uint64_t lost = writer_ ? writer_->Unsaved() : 0;
  while (lost > 0 && !held_.empty()) {
    const Held& last = held_.back();
    parameters_.size -= last.size;
    parameters_.duration -= last.duration;
    lost -= std::min(lost, last.size);
    held_.pop_back();
  }
  // The writer holds nothing after a failure: the rest reached the file.
  held_.clear();
  held_bytes_ = 0;
  held_duration_ = 0;
  EmitError(text);
}

bool InterfaceFileWriter::SaveHeld() {
  if (failed_) return false;
  if (!writer_) return true;
  try {
    writer_->Flush();
  } catch (const std::exception& error) {
    Fail(error);
    return false;
  }
  ForgetSaved();
  return true;
}

bool InterfaceFileWriter::Write(const Buffer& buffer) {
  if (failed_) return false;
  try {
    if (!writer_) {
      writer_ = MakeWriter();
      // create_time and the create callback follow only a successful MakeWriter. A throwing
      // MakeWriter reaches Fail with no writer, so nothing counts as lost.
      parameters_.create_time = NowSeconds();
      EmitCreate(parameters_);
    }
    if (!writer_->Write(buffer)) {
      Fail("Can't write " + parameters_.file_path + "/" + parameters_.file_name);
      return false;
    }
  } catch (const std::exception& error) {
    Fail(error);
    return false;
  }
  // Totals grow only after the writer accepted the buffer.
  parameters_.size += buffer.size;
  parameters_.duration += buffer.duration;
  held_.push_back({buffer.size, buffer.duration});
  held_bytes_ += buffer.size;
  held_duration_ += buffer.duration;
  // Buffers the writer sent straight to the file, such as large ones, leave the held list at once.
  ForgetSaved();
  return true;
}

std::unique_ptr<InterfaceWriter> FilesystemFileWriter::MakeWriter() {
  const FileParameters& parameters = GetParameters();
  const std::string path = parameters.file_path + "/" + parameters.file_name;
  if (!file_.IsOpen()) {
    file_ = CreateNewFile(path);
    // errno is read right after the failed open.
    if (!file_.IsOpen()) throw FileError("Can't open ", path, errno);
  }
  return std::make_unique<FilesystemWriter>(std::move(file_), path, holding_, kept_free_);
}

AudioWriter::~AudioWriter() = default;

// Audio arrives in small buffers: they are written in blocks.
std::unique_ptr<InterfaceFileWriter> AudioWriter::MakeFileWriterForFrame(UniqueFd file) {
  return std::make_unique<FilesystemFileWriter>(parameters_, FilesystemFileWriter::Holding::kSmallBuffers,
                                                std::move(file), kMediumKeptFreeBytes);
}

std::unique_ptr<InterfaceFileWriter> AudioWriter::CreateFileWriterForFrame(UniqueFd file) {
  auto writer = MakeFileWriterForFrame(std::move(file));
  CopyCallbacksTo(*writer);
  return writer;
}

bool AudioWriter::Write(const Buffer& buffer) {
  if (failed_) return false;
  try {
    if (!frame_writer_) {
      ChunkFiles files = CreateChunkFiles(parameters_, false);
      // The taken name must be stored before the file writer copies parameters_, so its callbacks
      // report the real name.
      parameters_.file_name = files.file_name;
      frame_writer_ = CreateFileWriterForFrame(std::move(files.data));
    }
    if (!frame_writer_->Write(buffer)) return false;
    // Once a second of media is held, the file is flushed and the flush result is returned.
    return frame_writer_->HeldDuration() < kMaxHeldNanoseconds || frame_writer_->SaveHeld();
  } catch (const std::exception& error) {
    // The file writer's Write and SaveHeld catch their own errors, so this handles failures from
    // creating the chunk or its writer.
    failed_ = true;
    out_of_room_ = IsOutOfRoom(error);
    EmitError(error.what());
    return false;
  }
}

bool AudioWriter::OutOfRoom() const { return out_of_room_ || (frame_writer_ && frame_writer_->OutOfRoom()); }

VideoFileWriter::~VideoFileWriter() {
  try {
    // The data held back reaches the file first, then the records of the
    // frames that made it; the index file is reported closed before its
    // data file.
    if (frame_writer_ && index_writer_) {
      frame_writer_->SaveHeld();
      IndexSavedFrames();
    }
    index_writer_.reset();
    frame_writer_.reset();
    if (index_file_.IsOpen())  // no frame reached the chunk: its index goes too
      ::unlink((parameters_.file_path + "/" + parameters_.file_name + ".index").c_str());
  } catch (...) {
    // A destructor reports what it can and never throws.
  }
}

// Frames are gathered into blocks of the data file.
std::unique_ptr<InterfaceFileWriter> VideoFileWriter::MakeFileWriterForFrame(UniqueFd file) {
  return std::make_unique<FilesystemFileWriter>(parameters_, FilesystemFileWriter::Holding::kGrowingBlocks,
                                                std::move(file), kMediumKeptFreeBytes);
}

// Index records are written in blocks.
std::unique_ptr<InterfaceFileWriter> VideoFileWriter::MakeFileWriterForIndex(UniqueFd file) {
  return std::make_unique<FilesystemFileWriter>(
      CreateParameters{parameters_.counter, parameters_.file_name + ".index", parameters_.file_path},
      FilesystemFileWriter::Holding::kSmallBuffers, std::move(file));
}

std::unique_ptr<InterfaceFileWriter> VideoFileWriter::CreateFileWriterForFrame(UniqueFd file) {
  auto writer = MakeFileWriterForFrame(std::move(file));
  CopyCallbacksTo(*writer);
  return writer;
}

std::unique_ptr<InterfaceFileWriter> VideoFileWriter::CreateFileWriterForIndex(UniqueFd file) {
  auto writer = MakeFileWriterForIndex(std::move(file));
  CopyCallbacksTo(*writer);
  static const std::uint8_t header = kIndexHeader;
  // The header is the index file's first buffer and opens its writer, firing its create callback.
  // If this write fails, the writer refuses every later record.
  writer->Write(Buffer(&header, 1, 0, 0, 0, 0));
  return writer;
}

// The records go out with the frames they describe: the index on the
// medium grows with the data, so a chunk cut short by a crash keeps what
// reached its data file.
bool VideoFileWriter::IndexSavedFrames() {
  const std::uint64_t saved = frame_writer_->Saved();
  bool ok = true;
  bool indexed = false;
  // Only frames ending within the saved bytes get records. With frames at 0 (100 bytes) and 100
  // (50 bytes) and saved 120, only the first is indexed.
  while (ok && !pending_.empty() && pending_.front().offset + pending_.front().size <= saved) {
    const PendingFrame& frame = pending_.front();
    const auto offset = static_cast<std::uint32_t>(frame.offset);
    const std::uint8_t record[kIndexRecordSize] = {
        static_cast<std::uint8_t>(offset), static_cast<std::uint8_t>(offset >> 8),
        static_cast<std::uint8_t>(offset >> 16), static_cast<std::uint8_t>(offset >> 24), frame.key};
    ok = index_writer_->Write(Buffer(record, sizeof record, frame.key, frame.pts, frame.duration, frame.unit));
    // A frame leaves the queue even when its record was refused.
    pending_.pop_front();
    indexed = true;
  }
  // The index is flushed only after new records, so they reach the medium right after their
  // frames.
  return ok && (!indexed || index_writer_->SaveHeld());
}

bool VideoFileWriter::Write(const Buffer& buffer) {
  if (failed_) return false;
  try {
    if (!frame_writer_) {
      ChunkFiles files = CreateChunkFiles(parameters_, true);
      parameters_.file_name = files.file_name;
      index_file_ = std::move(files.index);
      frame_writer_ = CreateFileWriterForFrame(std::move(files.data));
    }
    // This frame's offset is the bytes counted so far, which Fail reduces when buffers are lost.
    const std::uint64_t offset = frame_writer_->GetParameters().size;
    if (!frame_writer_->Write(buffer)) return false;
    pending_.push_back({offset, buffer.size, buffer.key, buffer.pts, buffer.duration, buffer.unit});
    // The index writer is created only once a frame was accepted. If no frame gets in, index_file_
    // stays open and the destructor unlinks it.
    if (!index_writer_) index_writer_ = CreateFileWriterForIndex(std::move(index_file_));
    // The data is flushed first, so IndexSavedFrames can record the frames it just saved.
    if (frame_writer_->HeldDuration() >= kMaxHeldNanoseconds && !frame_writer_->SaveHeld()) return false;
    return IndexSavedFrames();
  } catch (const std::exception& error) {
    failed_ = true;
    out_of_room_ = IsOutOfRoom(error);
    EmitError(error.what());
    return false;
  }
}

bool VideoFileWriter::OutOfRoom() const {
  return out_of_room_ || (frame_writer_ && frame_writer_->OutOfRoom()) || (index_writer_ && index_writer_->OutOfRoom());
}

}  // namespace segmentation
