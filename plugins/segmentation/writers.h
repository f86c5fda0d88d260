#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "buffer.h"
#include "common/unique_fd.h"

namespace segmentation {

// What a new chunk file is created from.
struct CreateParameters {
  std::uint64_t counter = 0;  // number of the chunk within its segmentator
  std::string file_name;      // without directory
  std::string file_path;      // the mount point the chunk was started on
};

// The bookkeeping of one written file, handed to the create and close
// callbacks.
struct FileParameters {
  std::uint64_t counter = 0;
  std::string file_name;
  std::string file_path;
  std::uint64_t size = 0;      // bytes that reached the file
  std::uint64_t duration = 0;  // nanoseconds of the buffers written
  std::int64_t create_time = 0;  // seconds since the epoch when the file was opened
};

using FileCallback = std::function<void(const FileParameters&)>;
using ErrorCallback = std::function<void(const std::string&)>;

class InterfaceWriter {
 public:
  virtual ~InterfaceWriter() = default;
  // True when the whole buffer was accepted.
  virtual bool Write(const Buffer& buffer) = 0;
  // Finishes the output; throws when what was written may not have been kept.
  virtual void Close() {}
  // Bytes accepted by Write that are not in the file: still held back, or,
  // after a failure, lost. Always whole buffers, the newest ones.
  virtual std::uint64_t Unsaved() const { return 0; }
};

// Holds the callbacks through which a writer reports its files: create (a
// file was opened), close (a file is finished) and error (a file could not be
// opened, written or closed).
class InterfaceEmitter {
 public:
  virtual ~InterfaceEmitter() = default;

  void SetEmitCreate(const FileCallback& callback) { emit_create_ = callback; }
  void SetEmitClose(const FileCallback& callback) { emit_close_ = callback; }
  void SetEmitError(const ErrorCallback& callback) { emit_error_ = callback; }

 protected:
  void EmitCreate(const FileParameters& parameters) const { emit_create_(parameters); }
  void EmitClose(const FileParameters& parameters) const { emit_close_(parameters); }
  void EmitError(const std::string& text) const { emit_error_(text); }
  void CopyCallbacksTo(InterfaceEmitter& other) const;

 private:
  FileCallback emit_create_ = [](const FileParameters&) {};
  FileCallback emit_close_ = [](const FileParameters&) {};
  ErrorCallback emit_error_ = [](const std::string&) {};
};

class InterfaceWriterEmitter : public InterfaceEmitter, public InterfaceWriter {};

// One output file, opened at construction. The file must not exist yet: a
// chunk already on the medium is never truncated. Failures throw
// std::system_error naming the path.
//
// A buffered writer gathers small buffers (index records, audio) and writes
// them in blocks; large ones go straight from the caller's memory. When a
// write fails the file is cut back to the last whole buffer that reached it.
class FilesystemWriter : public InterfaceWriter {
 public:
  static constexpr std::size_t kBlockBytes = 64 * 1024;
  static constexpr std::size_t kDirectBytes = 4096;

  FilesystemWriter(const CreateParameters& parameters, bool buffered);
  ~FilesystemWriter() override = default;
  FilesystemWriter(const FilesystemWriter&) = delete;
  FilesystemWriter& operator=(const FilesystemWriter&) = delete;

  bool Write(const Buffer& buffer) override;
  void Close() override;
  std::uint64_t Unsaved() const override { return unsaved_; }

 private:
  // Writes the held-back bytes followed by data, or throws.
  void WriteOut(const std::uint8_t* data, std::uint64_t size);
  // After a failed write of which `written` bytes reached the file: keeps
  // the held buffers that reached it whole, cuts off the rest.
  void KeepWholeBuffers(std::uint64_t written);

  std::string path_;
  UniqueFd fd_;
  bool buffered_;
  std::vector<std::uint8_t> held_;
  std::vector<std::uint64_t> held_sizes_;  // the buffers in held_
  std::uint64_t saved_ = 0;    // bytes in the file
  std::uint64_t unsaved_ = 0;  // see Unsaved()
};

// One file with its bookkeeping. The file is opened by the first Write; the
// create callback follows the opening, the close callback comes when the
// writer is destroyed, after the file was closed, with the totals of what
// reached the file. A file that failed once takes no further buffers.
class InterfaceFileWriter : public InterfaceWriterEmitter {
 public:
  explicit InterfaceFileWriter(const CreateParameters& parameters);
  ~InterfaceFileWriter() override;

  bool Write(const Buffer& buffer) override;
  const FileParameters& GetParameters() const { return parameters_; }

 protected:
  virtual std::unique_ptr<InterfaceWriter> MakeWriter() = 0;

 private:
  struct Held {
    std::uint64_t size;
    std::uint64_t duration;
  };
  void Fail(const std::string& text);
  void ForgetSaved();

  FileParameters parameters_;
  std::unique_ptr<InterfaceWriter> writer_;
  bool failed_ = false;
  // Buffers counted in parameters_ that the writer has not saved yet.
  std::deque<Held> held_;
  std::uint64_t held_bytes_ = 0;
};

class FilesystemFileWriter : public InterfaceFileWriter {
 public:
  // buffered: see FilesystemWriter.
  FilesystemFileWriter(const CreateParameters& parameters, bool buffered)
      : InterfaceFileWriter(parameters), buffered_(buffered) {}

 protected:
  std::unique_ptr<InterfaceWriter> MakeWriter() override;

 private:
  bool buffered_;
};

// One audio chunk: a single data file.
class AudioWriter : public InterfaceWriterEmitter {
 public:
  explicit AudioWriter(const CreateParameters& parameters) : parameters_(parameters) {}
  ~AudioWriter() override;

  bool Write(const Buffer& buffer) override;

 protected:
  virtual std::unique_ptr<InterfaceFileWriter> MakeFileWriterForFrame();
  std::unique_ptr<InterfaceFileWriter> CreateFileWriterForFrame();

 private:
  CreateParameters parameters_;
  std::unique_ptr<InterfaceFileWriter> frame_writer_;
};

// One video chunk: the data file and its ".index" file (header byte 0x05,
// then per buffer the 32-bit little-endian offset in the data file and the
// key flag).
class VideoFileWriter : public InterfaceWriterEmitter {
 public:
  static constexpr std::uint8_t kIndexHeader = 0x05;
  static constexpr std::size_t kIndexRecordSize = 5;

  explicit VideoFileWriter(const CreateParameters& parameters) : parameters_(parameters) {}
  ~VideoFileWriter() override;

  bool Write(const Buffer& buffer) override;

 protected:
  virtual std::unique_ptr<InterfaceFileWriter> MakeFileWriterForFrame();
  virtual std::unique_ptr<InterfaceFileWriter> MakeFileWriterForIndex();
  std::unique_ptr<InterfaceFileWriter> CreateFileWriterForFrame();
  std::unique_ptr<InterfaceFileWriter> CreateFileWriterForIndex();

 private:
  CreateParameters parameters_;
  std::unique_ptr<InterfaceFileWriter> frame_writer_;
  std::unique_ptr<InterfaceFileWriter> index_writer_;
};

}  // namespace segmentation
