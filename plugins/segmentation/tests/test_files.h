#pragma once

// Small helpers for tests that look at the files the recorder wrote.

#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

namespace segmentation::test {

using Bytes = std::vector<std::uint8_t>;

// A fresh directory under $TMPDIR (or /tmp), removed with its files.
class TempDir {
 public:
  explicit TempDir(const std::string& base = "") {
    std::string root = base;
    if (root.empty()) {
      const char* tmp = std::getenv("TMPDIR");
      root = tmp && *tmp ? tmp : "/tmp";
    }
    std::string pattern = root + "/segmentation-XXXXXX";
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() { RemoveTree(path_); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

  static void RemoveTree(const std::string& path) {
    if (DIR* dir = ::opendir(path.c_str())) {
      while (dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        const std::string child = path + "/" + name;
        struct stat info {};
        if (::lstat(child.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
          ::chmod(child.c_str(), 0700);
          RemoveTree(child);
        } else {
          ::unlink(child.c_str());
        }
      }
      ::closedir(dir);
    }
    ::rmdir(path.c_str());
  }

 private:
  std::string path_;
};

inline Bytes ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline bool FileExists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// Sorted names of the regular files in a directory.
inline std::vector<std::string> ListFiles(const std::string& path) {
  std::vector<std::string> names;
  if (DIR* dir = ::opendir(path.c_str())) {
    while (dirent* entry = ::readdir(dir)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(dir);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// True for "YYYY-MM-DD_hh-mm-ss" + optional "_N" + "." + extension; the time
// part goes to *stamp.
inline bool IsChunkName(const std::string& name, const std::string& extension, std::string* stamp) {
  const std::string pattern = "dddd-dd-dd_dd-dd-dd";
  if (name.size() < pattern.size()) return false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const bool digit = name[i] >= '0' && name[i] <= '9';
    if (pattern[i] == 'd' ? !digit : name[i] != pattern[i]) return false;
  }
  std::size_t at = pattern.size();
  if (at < name.size() && name[at] == '_') {
    const std::size_t first_digit = ++at;
    while (at < name.size() && name[at] >= '0' && name[at] <= '9') ++at;
    if (at == first_digit) return false;
  }
  if (name.compare(at, std::string::npos, "." + extension) != 0) return false;
  if (stamp) *stamp = name.substr(0, pattern.size());
  return true;
}

// One record of a video index file.
struct IndexRecord {
  std::uint32_t offset;
  std::uint8_t key;
  bool operator==(const IndexRecord&) const = default;
};

// Parses an index file; throws when its header or length is wrong.
inline std::vector<IndexRecord> ReadIndex(const std::string& path) {
  const Bytes bytes = ReadBytes(path);
  if (bytes.empty() || bytes[0] != 0x05 || (bytes.size() - 1) % 5 != 0)
    throw std::runtime_error("bad index file " + path);
  std::vector<IndexRecord> records;
  for (std::size_t at = 1; at < bytes.size(); at += 5) {
    const std::uint32_t offset = bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 |
                                 static_cast<std::uint32_t>(bytes[at + 3]) << 24;
    records.push_back({offset, bytes[at + 4]});
  }
  return records;
}

// Limits the size of any file this process writes, so that a write fails
// with EFBIG the way a full medium fails with ENOSPC.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = saved_;
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit saved_{};
  void (*old_handler_)(int);
};

}  // namespace segmentation::test
