#include "writers.h"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <system_error>

namespace segmentation {
namespace {

std::system_error FileError(const char* what, const std::string& path, int error) {
  return std::system_error(error, std::generic_category(), what + path);
}

std::int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

void InterfaceEmitter::CopyCallbacksTo(InterfaceEmitter& other) const {
  other.SetEmitClose(emit_close_);
  other.SetEmitCreate(emit_create_);
  other.SetEmitError(emit_error_);
}

FilesystemWriter::FilesystemWriter(const CreateParameters& parameters, bool buffered)
    : path_(parameters.file_path + "/" + parameters.file_name), buffered_(buffered) {
  fd_.Reset(::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  if (!fd_.IsOpen()) throw FileError("Can't open ", path_, errno);
  if (buffered_) held_.reserve(kBlockBytes);
}

void FilesystemWriter::WriteOut(const std::uint8_t* data, std::uint64_t size) {
  iovec parts[2] = {{held_.data(), held_.size()}, {const_cast<std::uint8_t*>(data), size}};
  iovec* part = parts;
  int count = size > 0 ? 2 : 1;
  const std::uint64_t total = held_.size() + size;
  std::uint64_t left = total;
  while (left > 0) {
    if (part->iov_len == 0) {
      ++part;
      --count;
      continue;
    }
    const ssize_t done = ::writev(fd_.Get(), part, count);
    if (done < 0 && errno == EINTR) continue;
    if (done <= 0) {
      const int error = done < 0 ? errno : ENOSPC;
      KeepWholeBuffers(total - left);
      throw FileError("Can't write ", path_, error);
    }
    auto written = static_cast<std::uint64_t>(done);
    left -= written;
    while (written > 0) {
      const std::uint64_t step = std::min<std::uint64_t>(written, part->iov_len);
      part->iov_base = static_cast<std::uint8_t*>(part->iov_base) + step;
      part->iov_len -= step;
      written -= step;
      if (part->iov_len == 0 && count > 1) {
        ++part;
        --count;
      }
    }
  }
  saved_ += total;
  unsaved_ -= held_.size();
  held_.clear();
  held_sizes_.clear();
}

void FilesystemWriter::KeepWholeBuffers(std::uint64_t written) {
  std::uint64_t kept = 0;
  for (const std::uint64_t size : held_sizes_) {
    if (kept + size > written) break;
    kept += size;
  }
  if (kept != written && ::ftruncate(fd_.Get(), static_cast<off_t>(saved_ + kept)) == 0)
    ::lseek(fd_.Get(), static_cast<off_t>(saved_ + kept), SEEK_SET);
  saved_ += kept;
  unsaved_ -= kept;  // what stays unsaved is lost
  held_.clear();
  held_sizes_.clear();
}

bool FilesystemWriter::Write(const Buffer& buffer) {
  if (!fd_.IsOpen()) throw FileError("Can't write ", path_, EBADF);
  if (buffered_ && buffer.size < kDirectBytes) {
    if (held_.size() + buffer.size > kBlockBytes) WriteOut(nullptr, 0);
    held_.insert(held_.end(), buffer.data, buffer.data + buffer.size);
    held_sizes_.push_back(buffer.size);
    unsaved_ += buffer.size;
    return true;
  }
  WriteOut(buffer.data, buffer.size);
  return true;
}

void FilesystemWriter::Close() {
  if (!fd_.IsOpen()) return;
  if (!held_.empty()) WriteOut(nullptr, 0);
  const int error = fd_.Close();
  if (error != 0 && error != EINTR) throw FileError("Can't close ", path_, error);
}

InterfaceFileWriter::InterfaceFileWriter(const CreateParameters& parameters) {
  parameters_.counter = parameters.counter;
  parameters_.file_name = parameters.file_name;
  parameters_.file_path = parameters.file_path;
}

InterfaceFileWriter::~InterfaceFileWriter() {
  if (!writer_) return;
  try {
    try {
      writer_->Close();
    } catch (const std::exception& error) {
      Fail(error.what());
    }
    writer_.reset();
    EmitClose(parameters_);
  } catch (...) {
    // A destructor reports what it can and never throws.
  }
}

// The buffers the writer has saved by now leave the held list.
void InterfaceFileWriter::ForgetSaved() {
  const std::uint64_t unsaved = writer_->Unsaved();
  while (held_bytes_ > unsaved && !held_.empty()) {
    held_bytes_ -= held_.front().size;
    held_.pop_front();
  }
}

// After a failure the buffers the writer lost no longer count.
void InterfaceFileWriter::Fail(const std::string& text) {
  failed_ = true;
  std::uint64_t lost = writer_ ? writer_->Unsaved() : 0;
  while (lost > 0 && !held_.empty()) {
    const Held& last = held_.back();
    parameters_.size -= last.size;
    parameters_.duration -= last.duration;
    lost -= std::min(lost, last.size);
    held_bytes_ -= last.size;
    held_.pop_back();
  }
  EmitError(text);
}

bool InterfaceFileWriter::Write(const Buffer& buffer) {
  if (failed_) return false;
  try {
    if (!writer_) {
      writer_ = MakeWriter();
      parameters_.create_time = NowSeconds();
      EmitCreate(parameters_);
    }
    if (!writer_->Write(buffer)) {
      Fail("Can't write " + parameters_.file_path + "/" + parameters_.file_name);
      return false;
    }
  } catch (const std::exception& error) {
    Fail(error.what());
    return false;
  }
  parameters_.size += buffer.size;
  parameters_.duration += buffer.duration;
  held_.push_back({buffer.size, buffer.duration});
  held_bytes_ += buffer.size;
  ForgetSaved();
  return true;
}

std::unique_ptr<InterfaceWriter> FilesystemFileWriter::MakeWriter() {
  const FileParameters& parameters = GetParameters();
  return std::make_unique<FilesystemWriter>(
      CreateParameters{parameters.counter, parameters.file_name, parameters.file_path}, buffered_);
}

AudioWriter::~AudioWriter() = default;

// Audio arrives in small buffers: they are written in blocks.
std::unique_ptr<InterfaceFileWriter> AudioWriter::MakeFileWriterForFrame() {
  return std::make_unique<FilesystemFileWriter>(parameters_, true);
}

std::unique_ptr<InterfaceFileWriter> AudioWriter::CreateFileWriterForFrame() {
  auto writer = MakeFileWriterForFrame();
  CopyCallbacksTo(*writer);
  return writer;
}

bool AudioWriter::Write(const Buffer& buffer) {
  try {
    if (!frame_writer_) frame_writer_ = CreateFileWriterForFrame();
    return frame_writer_->Write(buffer);
  } catch (...) {
    return false;
  }
}

VideoFileWriter::~VideoFileWriter() {
  // The index file is reported closed before its data file.
  index_writer_.reset();
  frame_writer_.reset();
}

// Every frame reaches the data file before its index record is taken, so
// that the index never points past the data, whatever fails later.
std::unique_ptr<InterfaceFileWriter> VideoFileWriter::MakeFileWriterForFrame() {
  return std::make_unique<FilesystemFileWriter>(parameters_, false);
}

// Index records are written in blocks.
std::unique_ptr<InterfaceFileWriter> VideoFileWriter::MakeFileWriterForIndex() {
  return std::make_unique<FilesystemFileWriter>(
      CreateParameters{parameters_.counter, parameters_.file_name + ".index", parameters_.file_path}, true);
}

std::unique_ptr<InterfaceFileWriter> VideoFileWriter::CreateFileWriterForFrame() {
  auto writer = MakeFileWriterForFrame();
  CopyCallbacksTo(*writer);
  return writer;
}

std::unique_ptr<InterfaceFileWriter> VideoFileWriter::CreateFileWriterForIndex() {
  auto writer = MakeFileWriterForIndex();
  CopyCallbacksTo(*writer);
  static const std::uint8_t header = kIndexHeader;
  writer->Write(Buffer(&header, 1, 0, 0, 0, 0));
  return writer;
}

bool VideoFileWriter::Write(const Buffer& buffer) {
  try {
    if (!frame_writer_) frame_writer_ = CreateFileWriterForFrame();
    const auto offset = static_cast<std::uint32_t>(frame_writer_->GetParameters().size);
    if (!frame_writer_->Write(buffer)) return false;
    if (!index_writer_) index_writer_ = CreateFileWriterForIndex();
    const std::uint8_t record[kIndexRecordSize] = {
        static_cast<std::uint8_t>(offset), static_cast<std::uint8_t>(offset >> 8),
        static_cast<std::uint8_t>(offset >> 16), static_cast<std::uint8_t>(offset >> 24), buffer.key};
    return index_writer_->Write(
        Buffer(record, sizeof record, buffer.key, buffer.pts, buffer.duration, buffer.unit));
  } catch (...) {
    return false;
  }
}

}  // namespace segmentation
