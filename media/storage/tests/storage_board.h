#pragma once
// Test helpers: a board root of the test program's own (VORN_ROOT) with the
// stand-in device tree, the factory databases and the board's scripts; ext4
// image files put into the slots with media-slot; and the clean-up of every
// mount and loop device below the root, even after a failed test.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "common/paths.h"
#include "common/system_exec.h"

namespace vorn::testing {

inline std::string SourcePath(const std::string& relative) { return std::string(VORN_SOURCE_DIR) + "/" + relative; }
inline std::string BinaryPath(const std::string& relative) { return std::string(VORN_BINARY_DIR) + "/" + relative; }

inline std::string ReadFile(const std::string& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

inline std::string FirstLine(const std::string& path) {
    std::ifstream file(path);
    std::string line;
    std::getline(file, line);
    return line;
}

inline void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream file(path, std::ios::trunc);
    file << text;
}

// Runs a shell line; the test fails with its output when it fails.
inline std::string Shell(const std::string& command) {
    try {
        return SystemExec(command, {0});
    } catch (...) {
        ADD_FAILURE() << "command failed: " << command;
        return "";
    }
}

// The board root: laid out fresh by the constructor, released (every mount
// below it undone) by the destructor and before the lay-out, so a test that
// died earlier leaves nothing in the way.
class TestBoard {
public:
    TestBoard() {
        root_ = VornRoot();
        if (root_.empty() || root_ == "/") {
            ADD_FAILURE() << "the test program needs its own VORN_ROOT";
            return;
        }
        if (::geteuid() != 0) {
            ADD_FAILURE() << "the storage tests mount ext4 images and must run as root";
            return;
        }
        Release();
        std::filesystem::remove_all(root_);
        Shell(ShellQuote(SourcePath("platform/devices/make-device-tree")) + " " + ShellQuote(root_));
        Shell("cp -R " + ShellQuote(SourcePath("platform/root") + "/.") + " " + ShellQuote(root_ + "/"));
        const std::string share = BinaryPath("share");
        Shell("mkdir -p " + ShellQuote(root_ + "/var/lib/vorn") + " " + ShellQuote(root_ + "/opt/vorn/share") + " " +
              ShellQuote(root_ + "/media") + " " + ShellQuote(root_ + "/images") + " " +
              ShellQuote(root_ + "/var/lib/standin"));
        Shell("cp " + ShellQuote(share + "/default_config.db") + " " + ShellQuote(root_ + "/var/lib/vorn/config.db"));
        Shell("cp " + ShellQuote(share) + "/*.sql " + ShellQuote(root_ + "/opt/vorn/share/"));
        Shell("sqlite3 -bail " + ShellQuote(root_ + "/var/lib/vorn/storage_passwd.db") + " < " +
              ShellQuote(share + "/storage_passwd_database.sql"));
        WriteFile(root_ + "/var/lib/standin/fw_env", "serialnr=R340SIM0042\nrevision=3\nindication_mask=0\n");
        // A loop device must be had, or every test here is meaningless.
        try {
            SystemExec("losetup -f", {0});
        } catch (...) {
            ADD_FAILURE() << "no free loop device on this machine: the storage tests cannot run";
        }
    }
    ~TestBoard() { Release(); }
    TestBoard(const TestBoard&) = delete;
    TestBoard& operator=(const TestBoard&) = delete;

    const std::string& Root() const { return root_; }
    std::string Path(const std::string& boardPath) const { return root_ + boardPath; }

    void Release() const {
        if (!root_.empty() && root_ != "/") {
            std::system((ShellQuote(SourcePath("platform/devices/release-mounts")) + " " + ShellQuote(root_)).c_str());
        }
    }

    // A sparse image with an ext4 file system labelled `label` ("" for
    // none), or with nothing at all.
    std::string MakeImage(const std::string& name, uint64_t bytes, const std::string& label, bool format = true) const {
        const std::string image = root_ + "/images/" + name;
        Shell("truncate -s " + std::to_string(bytes) + " " + ShellQuote(image));
        if (format) {
            Shell("mkfs.ext4 -q -F " + (label.empty() ? std::string() : "-L " + ShellQuote(label) + " ") +
                  ShellQuote(image));
        }
        return image;
    }

    // media-slot ROOT insert|remove SLOT ...
    void Insert(const std::string& slot, const std::string& image, const std::string& identity = "") const {
        Shell(ShellQuote(SourcePath("platform/devices/media-slot")) + " " + ShellQuote(root_) + " insert " + slot +
              " " + ShellQuote(image) + (identity.empty() ? "" : " " + identity));
    }
    void Remove(const std::string& slot) const {
        Shell(ShellQuote(SourcePath("platform/devices/media-slot")) + " " + ShellQuote(root_) + " remove " + slot);
    }
    std::string StateDirectory(const std::string& slot) const {
        std::string path = Shell(ShellQuote(SourcePath("platform/devices/media-slot")) + " " + ShellQuote(root_) +
                                 " state " + slot);
        if (!path.empty() && path.back() == '\n') path.pop_back();
        return path;
    }

    // The lines the stand-ins recorded since the last call.
    std::string TakeStandinCalls() const {
        const std::string path = root_ + "/var/log/standin-calls.log";
        std::string calls = ReadFile(path);
        std::filesystem::remove(path);
        return calls;
    }

private:
    std::string root_;
};

}  // namespace vorn::testing

#include "common/constants.h"
#include "common/database/database_lock.h"
#include "common/testing/wait.h"
#include "media/storage/storage.h"

namespace vorn::testing {

// The slot's row of "storage_list" in the board's config.db.
inline Variant StorageRow(int slot) {
    LockDatabaseType database = MakeLockDatabase(kConfigDatabasePath);
    return database->GetCommand(kStorageList, {}, {WhereEqual(kStorageSlotId, static_cast<int64_t>(slot))}, 1,
                                kDatabaseTimeout);
}

// The slot's row once it mirrors the slot's record (state, identity, label
// and space): the row follows the record on a writer of its own.
inline Variant MirroredRow(const Storage& slot) {
    Variant row;
    const auto mirrors = [&] {
        const StorageParams record = slot.GetParams();
        row = StorageRow(slot.GetSlot());
        return GetFieldOr(kStorageState, row, Variant()) == Variant(static_cast<long long>(record.state)) &&
               GetFieldOr(kStorageCid, row, Variant()) == Variant(record.cid) &&
               GetFieldOr(kStorageDescription, row, Variant()) == Variant(record.description) &&
               GetFieldOr(kStorageTotalSpace, row, Variant()) == Variant(static_cast<long long>(record.space.total)) &&
               GetFieldOr(kStorageFreeSpace, row, Variant()) == Variant(static_cast<long long>(record.space.free)) &&
               GetFieldOr(kStorageBlockedSpace, row, Variant()) ==
                   Variant(static_cast<long long>(record.space.blocked));
    };
    EXPECT_TRUE(WaitUntil(mirrors)) << "the row of " << slot.GetName() << " does not follow its record: "
                                    << VariantToText(row);
    return row;
}

inline void SetSlotEnabled(int slot, int enabled) {
    LockDatabaseType database = MakeLockDatabase(kConfigDatabasePath);
    database->SetCommand(kStorageList, std::to_string(slot), MapVariant{{kStorageSlotState, enabled}},
                         kDatabaseTimeout);
}

// Mounts an image by hand (as another program would have left it).
inline void MountImage(const std::string& image, const std::string& mountPath, const std::string& options = "rw") {
    Shell("mkdir -p " + ShellQuote(mountPath) + " && mount -t ext4 -o " + options + " " + ShellQuote(image) + " " +
          ShellQuote(mountPath));
}

// One chunk on a mounted slot, in a record of its own, its video file
// allocated with `bytes` (so that it really takes the space) and named as
// the recorder names it. Returns the chunk id.
struct ChunkSpec {
    int64_t start = 0;
    int64_t stop = 0;
    uint64_t bytes = 0;
    int protectedFlag = 0;
    int finished = 1;
};

inline int64_t AddChunk(const std::string& mountPath, const ChunkSpec& spec) {
    char name[64];
    const time_t start = static_cast<time_t>(spec.start);
    struct tm parts {};
    gmtime_r(&start, &parts);
    std::strftime(name, sizeof name, "%Y-%m-%d_%H-%M-%S.h264_0", &parts);
    const std::string index = std::string(name) + ".index";
    Shell("fallocate -l " + std::to_string(spec.bytes) + " " + ShellQuote(mountPath + "/" + name));
    Shell("fallocate -l 126 " + ShellQuote(mountPath + "/" + index));
    const long long size = static_cast<long long>(spec.bytes) + 126;

    LockDatabaseType database = MakeLockDatabase(mountPath + kStorageDatabaseFile);
    const int64_t recordId = database->AddCommand(
        "record",
        Variant(MapVariant{{"record_channel_id", 0},
                           {kRecordPath, mountPath},
                           {kRecordStartTime, spec.start},
                           {"record_stop_time", spec.stop},
                           {"record_duration", spec.finished ? spec.stop - spec.start : 0},
                           {"record_size", spec.finished ? size : 0},
                           {"record_finish", spec.finished}}),
        kDatabaseTimeout);
    MapVariant row{{kRecordId, recordId},
                   {kChunkStartTime, spec.start},
                   {kChunkImportance, 0},
                   {kChunkProtected, spec.protectedFlag},
                   {kChunkVideoFileName, std::string(name)},
                   {kChunkVideoIndexFileName, index}};
    if (spec.finished) {
        row.emplace(kChunkStopTime, spec.stop);
        row.emplace(kChunkDuration, spec.stop - spec.start);
        row.emplace(kChunkFinish, 1);
        row.emplace(kChunkVideoSize, static_cast<long long>(spec.bytes));
        row.emplace(kChunkVideoIndexSize, 126);
        row.emplace(kChunkAudioSize, 0);
    }
    return database->AddCommand(kChunk, Variant(row), kDatabaseTimeout);
}

// A storage.db made from the schema script as the format makes it.
inline void MakeEmptyStorageDatabase(const std::string& mountPath) {
    Shell("sqlite3 -bail " + ShellQuote(mountPath + kStorageDatabaseFile) + " < " +
          ShellQuote(kStorageSchemaPath));
}

}  // namespace vorn::testing
