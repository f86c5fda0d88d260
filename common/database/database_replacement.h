#pragma once
// A database file replaced whole or not at all: the new file is built under a
// fresh name beside its target, synced, and put in place by one rename. A
// power cut or kill at any moment leaves either the old file or the complete
// new one, plus at most a leftover temporary file that the next start removes.

#include <string>

namespace vorn {

class DatabaseReplacement {
public:
    // Creates the empty temporary file "<target>_tmpXXXXXX" (mode 0644).
    // std::system_error on failure.
    explicit DatabaseReplacement(std::string target);
    // Removes the temporary file unless it was installed.
    ~DatabaseReplacement();
    DatabaseReplacement(const DatabaseReplacement&) = delete;
    DatabaseReplacement& operator=(const DatabaseReplacement&) = delete;

    // Where the new file is being built.
    const std::string& Path() const { return temporary_; }
    // Fills the new file with the bytes of `source`.
    void CopyFrom(const std::string& source);
    // Syncs the new file, drops the old file's journal and renames the new
    // file over the target, then syncs the directory. The caller holds the
    // target's file lock.
    void Install();

private:
    void Discard();

    std::string target_;
    std::string temporary_;
};

// Removes what an interrupted replacement of `target` left behind: the
// temporary files and their journals.
void RemoveReplacementLeftovers(const std::string& target);

// Whether `path` is an SQLite database holding every table that `reference`
// holds. It is read as every access reads it: under its file lock, opened
// read-write (a hot journal is rolled back first) and with the busy
// time-out, so a file is judged only once a writer has let it go. A missing,
// empty or foreign file, or one with a damaged schema, is not such a
// database. A file that cannot be judged raises what the access raised (the
// file lock's std::runtime_error, the DatabaseException of a file still busy
// after the time-out or of an I/O error): it says nothing about the file.
bool HasTablesOf(const std::string& path, const std::string& reference);

}  // namespace vorn
