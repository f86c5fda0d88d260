#pragma once

#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "buffer.h"
#include "common/unique_fd.h"

namespace segmentation {

// The names a chunk tries in turn within one second: "stem.ext", then
// "stem_1.ext", "stem_2.ext", ... from a first suffix. Segmentators share one
// with the chunk writer they make, and the writer moves it on past every name
// taken on the medium, so the next chunk of the same second starts after it.
class NameSeries {
 public:
  static constexpr int kMaxNames = 10000;

  NameSeries(std::string stem, std::string extension, int first_suffix)
      : stem_(std::move(stem)), extension_(std::move(extension)), suffix_(first_suffix) {}

  std::string Name() const;
  int Suffix() const { return suffix_; }
  void Next() { ++suffix_; }

 private:
  std::string stem_;
  std::string extension_;
  int suffix_;
};

// What a new chunk file is created from.
struct CreateParameters {
  std::uint64_t counter = 0;  // number of the chunk within its segmentator
  std::string file_name;      // without directory
  std::string file_path;      // the mount point the chunk was started on
  // Without a series file_name is the only name the chunk may take; with
  // one, a name taken on the medium moves the chunk on to the next name.
  std::shared_ptr<NameSeries> names = nullptr;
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
  // True once a write was refused because the medium has no room left.
  virtual bool OutOfRoom() const { return false; }
  // Writes out what is held back; throws when it could not.
  virtual void Flush() {}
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

// The files of a new chunk, created empty: the data file and, for video, its
// index file.
struct ChunkFiles {
  std::string file_name;  // the name taken
  UniqueFd data;
  UniqueFd index;
};

// Creates file_path/file_name (and, with_index, its ".index" companion) as
// new files (O_EXCL): a chunk already on the medium is never truncated, and
// nothing is looked up before the create. A name taken moves a chunk with a
// name series on to its next name; otherwise, and for any other failure,
// std::system_error naming the path is thrown.
ChunkFiles CreateChunkFiles(const CreateParameters& parameters, bool with_index);

// What a chunk's data files leave free on their medium (its last MiB, of the
// blocks free to the super-user): a write that would take it fails as one
// the medium has no room for, so that the chunk it cuts can still be noted
// beside the chunks (the slot's database) with what reached the medium.
// Index files, a few bytes a frame, may use it.
inline constexpr std::uint64_t kMediumKeptFreeBytes = 1024 * 1024;

// Writes one open file, holding buffers back so that the file is written in
// blocks. When a write fails the file is cut back to the last whole buffer
// that reached it. Failures throw std::system_error naming the path.
class FilesystemWriter : public InterfaceWriter {
 public:
  static constexpr std::size_t kBlockBytes = 64 * 1024;
  static constexpr std::size_t kDirectBytes = 4096;

  enum class Holding {
    // Buffers under kDirectBytes are gathered into blocks; larger ones go
    // out at once, with what is held (audio samples, index records).
    kSmallBuffers,
    // Every buffer is gathered, up to a block but never more than half of
    // what the file already holds: a chunk's first frames go out at once, so
    // a medium that cannot take the chunk shows it there, and a failure
    // later on loses at most a third of what the chunk was given (video).
    kGrowingBlocks,
  };

  // Takes over `file`; path names it in errors. A write that would leave
  // less than kept_free bytes free on the medium fails (ENOSPC). The medium
  // is asked for its room before the first write, then again only once the
  // bytes written since its last answer could bring it near kept_free, or
  // have reached half of kept_free: other writers take room too, and a
  // medium filled by another program meanwhile lets this file take at most
  // that much of the kept bytes.
  FilesystemWriter(UniqueFd file, std::string path, Holding holding, std::uint64_t kept_free = 0);
  ~FilesystemWriter() override = default;
  FilesystemWriter(const FilesystemWriter&) = delete;
  FilesystemWriter& operator=(const FilesystemWriter&) = delete;

  bool Write(const Buffer& buffer) override;
  void Flush() override;
  void Close() override;
  std::uint64_t Unsaved() const override { return unsaved_; }

 protected:
  // The bytes the super-user, which the recorder is, may still take on the
  // file's medium (f_bfree, as the storage slots count their free space);
  // nothing when it cannot be read.
  virtual std::optional<std::uint64_t> AskMediumRoom() const;

 private:
  bool Holds(std::uint64_t size) const;
  // True when writing size bytes leaves kept_free_ bytes free on the
  // medium (or its free space cannot be read: the write itself tells).
  bool LeavesKeptFree(std::uint64_t size);
  // Writes the held-back bytes followed by data, or throws.
  void WriteOut(const std::uint8_t* data, std::uint64_t size);
  // After a failed write of which `written` bytes reached the file: keeps
  // the held buffers that reached it whole, cuts off the rest.
  void KeepWholeBuffers(std::uint64_t written);

  std::string path_;
  UniqueFd fd_;
  Holding holding_;
  std::uint64_t kept_free_;
  std::vector<std::uint8_t> held_;
  std::vector<std::uint64_t> held_sizes_;  // the buffers in held_
  std::uint64_t saved_ = 0;    // bytes in the file
  std::uint64_t unsaved_ = 0;  // see Unsaved()
  std::optional<std::uint64_t> medium_room_;  // the medium's last answer
  std::uint64_t written_since_answer_ = 0;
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
  bool OutOfRoom() const override { return out_of_room_; }
  // Writes out what the writer holds back; false, after the error callback,
  // when that failed. A file that failed before gives false at once.
  bool SaveHeld();
  const FileParameters& GetParameters() const { return parameters_; }
  // Bytes of the buffers counted in the parameters that are in the file.
  std::uint64_t Saved() const { return parameters_.size - held_bytes_; }
  // Nanoseconds of the buffers counted in the parameters that the writer
  // still holds back.
  std::uint64_t HeldDuration() const { return held_duration_; }

 protected:
  virtual std::unique_ptr<InterfaceWriter> MakeWriter() = 0;

 private:
  struct Held {
    std::uint64_t size;
    std::uint64_t duration;
  };
  void Fail(const std::exception& error);
  void Fail(const std::string& text);
  void ForgetSaved();

  FileParameters parameters_;
  std::unique_ptr<InterfaceWriter> writer_;
  bool failed_ = false;
  bool out_of_room_ = false;
  // Buffers counted in parameters_ that the writer has not saved yet.
  std::deque<Held> held_;
  std::uint64_t held_bytes_ = 0;
  std::uint64_t held_duration_ = 0;
};

// A chunk file holds back at most this much media time: what a crash of the
// recorder loses of a chunk is bounded by it, whatever the bit rate.
inline constexpr std::uint64_t kMaxHeldNanoseconds = 1000000000;

class FilesystemFileWriter : public InterfaceFileWriter {
 public:
  using Holding = FilesystemWriter::Holding;

  // file: the file already created for it (CreateChunkFiles); without one
  // the first Write creates file_path/file_name anew. kept_free: as for
  // FilesystemWriter.
  FilesystemFileWriter(const CreateParameters& parameters, Holding holding, UniqueFd file = {},
                       std::uint64_t kept_free = 0)
      : InterfaceFileWriter(parameters), holding_(holding), file_(std::move(file)), kept_free_(kept_free) {}

 protected:
  std::unique_ptr<InterfaceWriter> MakeWriter() override;

 private:
  Holding holding_;
  UniqueFd file_;
  std::uint64_t kept_free_;
};

// One audio chunk: a single data file.
class AudioWriter : public InterfaceWriterEmitter {
 public:
  explicit AudioWriter(const CreateParameters& parameters) : parameters_(parameters) {}
  ~AudioWriter() override;

  bool Write(const Buffer& buffer) override;
  bool OutOfRoom() const override;

 protected:
  virtual std::unique_ptr<InterfaceFileWriter> MakeFileWriterForFrame(UniqueFd file);
  std::unique_ptr<InterfaceFileWriter> CreateFileWriterForFrame(UniqueFd file);

 private:
  CreateParameters parameters_;
  std::unique_ptr<InterfaceFileWriter> frame_writer_;
  bool failed_ = false;  // the file could not be created
  bool out_of_room_ = false;  // for want of room
};

// One video chunk: the data file and its ".index" file (header byte 0x05,
// then per buffer the 32-bit little-endian offset in the data file and the
// key flag). A frame's index record reaches the index file only after the
// frame reached the data file, so the index never points past the data,
// whenever the chunk ends or fails; and it follows as soon as the frame is
// there, so the files of a chunk cut short by a crash agree on what they
// hold. Neither file holds back more than kMaxHeldNanoseconds of frames.
class VideoFileWriter : public InterfaceWriterEmitter {
 public:
  static constexpr std::uint8_t kIndexHeader = 0x05;
  static constexpr std::size_t kIndexRecordSize = 5;

  explicit VideoFileWriter(const CreateParameters& parameters) : parameters_(parameters) {}
  ~VideoFileWriter() override;

  bool Write(const Buffer& buffer) override;
  bool OutOfRoom() const override;

 protected:
  virtual std::unique_ptr<InterfaceFileWriter> MakeFileWriterForFrame(UniqueFd file);
  virtual std::unique_ptr<InterfaceFileWriter> MakeFileWriterForIndex(UniqueFd file);
  std::unique_ptr<InterfaceFileWriter> CreateFileWriterForFrame(UniqueFd file);
  std::unique_ptr<InterfaceFileWriter> CreateFileWriterForIndex(UniqueFd file);

 private:
  // A frame accepted by the data file writer, waiting for its index record.
  struct PendingFrame {
    std::uint64_t offset;
    std::uint64_t size;
    std::uint8_t key;
    std::uint64_t pts;
    std::uint64_t duration;
    std::uint8_t unit;
  };
  // Hands the records of the frames now in the data file to the index
  // writer; false when it refused one.
  bool IndexSavedFrames();

  CreateParameters parameters_;
  std::unique_ptr<InterfaceFileWriter> frame_writer_;
  std::unique_ptr<InterfaceFileWriter> index_writer_;
  UniqueFd index_file_;  // created with the data file, until its writer takes it
  std::deque<PendingFrame> pending_;
  bool failed_ = false;  // the files could not be created
  bool out_of_room_ = false;  // for want of room
};

}  // namespace segmentation
