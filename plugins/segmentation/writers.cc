#include "writers.h"

#include <fcntl.h>
#include <unistd.h>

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

FilesystemWriter::FilesystemWriter(const CreateParameters& parameters)
    : path_(parameters.file_path + "/" + parameters.file_name) {
  fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd_ < 0) throw FileError("Can't open ", path_, errno);
}

FilesystemWriter::~FilesystemWriter() {
  if (fd_ >= 0) ::close(fd_);
}

bool FilesystemWriter::Write(const Buffer& buffer) {
  if (fd_ < 0) throw FileError("Can't write ", path_, EBADF);
  const std::uint8_t* data = buffer.data;
  std::uint64_t left = buffer.size;
  while (left > 0) {
    const ssize_t done = ::write(fd_, data, left);
    if (done < 0 && errno == EINTR) continue;
    if (done <= 0) {
      const int error = done < 0 ? errno : ENOSPC;
      // Keep the file a sequence of whole buffers: the index must never
      // point into a torn one.
      if (left != buffer.size && ::ftruncate(fd_, static_cast<off_t>(written_)) == 0) {
        ::lseek(fd_, static_cast<off_t>(written_), SEEK_SET);
      }
      throw FileError("Can't write ", path_, error);
    }
    data += done;
    left -= static_cast<std::uint64_t>(done);
  }
  written_ += buffer.size;
  return true;
}

void FilesystemWriter::Close() {
  if (fd_ < 0) return;
  const int result = ::close(fd_);
  fd_ = -1;
  if (result != 0 && errno != EINTR) throw FileError("Can't close ", path_, errno);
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
      EmitError(error.what());
    }
    writer_.reset();
    EmitClose(parameters_);
  } catch (...) {
    // A destructor reports what it can and never throws.
  }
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
      failed_ = true;
      EmitError("Can't write " + parameters_.file_path + "/" + parameters_.file_name);
      return false;
    }
  } catch (const std::exception& error) {
    failed_ = true;
    EmitError(error.what());
    return false;
  }
  parameters_.size += buffer.size;
  parameters_.duration += buffer.duration;
  return true;
}

std::unique_ptr<InterfaceWriter> FilesystemFileWriter::MakeWriter() {
  const FileParameters& parameters = GetParameters();
  return std::make_unique<FilesystemWriter>(
      CreateParameters{parameters.counter, parameters.file_name, parameters.file_path});
}

AudioWriter::~AudioWriter() = default;

std::unique_ptr<InterfaceFileWriter> AudioWriter::MakeFileWriterForFrame() {
  return std::make_unique<FilesystemFileWriter>(parameters_);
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

std::unique_ptr<InterfaceFileWriter> VideoFileWriter::MakeFileWriterForFrame() {
  return std::make_unique<FilesystemFileWriter>(parameters_);
}

std::unique_ptr<InterfaceFileWriter> VideoFileWriter::MakeFileWriterForIndex() {
  return std::make_unique<FilesystemFileWriter>(
      CreateParameters{parameters_.counter, parameters_.file_name + ".index", parameters_.file_path});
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
