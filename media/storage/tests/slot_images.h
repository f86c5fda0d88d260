#pragma once
// Three storage slots on real ext4 images for the manager tests: sparse image
// files made by mkfs.ext4 (with an empty storage.db from the schema), their
// device nodes under the board root as symlinks to the images (mount sets up
// a loop device that goes away with the mount), a sysfs directory per medium
// and the board's config.db. The mounts live in the test's private mount
// namespace. The medium's identity is the test's: the slots run the real
// slot lifecycle (check, mount, repair, accounting) on the images.

#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>

#include "common/common_function.h"
#include "common/constants.h"
#include "common/paths.h"
#include "common/system_exec.h"
#include "media/storage/storage.h"
#include "media/storage/storage_database.h"
#include "media/storage/storage_manager.h"
#include "storage_fixture.h"
#include "storage_test_support.h"

namespace vorn::storage_test {

// A medium in a slot: an image with a partition name, a sysfs directory and
// an identity. Without an image the slot is empty.
class ImageMedium : public Storage {
public:
    ImageMedium(STORAGE_SLOT_ID_LIST slot, std::string partition, bool present)
        : Storage(slot), partition_(std::move(partition)), present_(present) {
        SetAttemptPause(std::chrono::milliseconds(5));
    }

    // The partition look-up is the check's first step once the slot is in
    // state 11: a test holds the next one to ask for something mid-check.
    void HoldNextCheck(std::function<void()> hold) {
        std::lock_guard<std::mutex> lock(holdMutex_);
        hold_ = std::move(hold);
    }
    std::string GetPartition() override {
        std::function<void()> hold;
        {
            std::lock_guard<std::mutex> lock(holdMutex_);
            hold.swap(hold_);
        }
        if (hold) hold();
        return partition_;
    }
    std::string GetDevice() override { return present_ ? RootPath("/sys/block/" + partition_ + "-disk") : ""; }
    std::string GetCID() override { return present_ ? "image-" + partition_ : ""; }
    int GetTemperature(bool) override {
        if (GetStorageSlotType(static_cast<unsigned>(GetSlot())) != kSlotTypeSata) {
            ThrowError(SOURCE_TEMPERATURE, ErrorDetails(UNKNOWN, "no temperature"), WHERE);
        }
        return temperature;
    }

    std::atomic<int> temperature{40};

private:
    std::string partition_;
    bool present_;
    std::mutex holdMutex_;
    std::function<void()> hold_;
};

inline const char* const kPartitions[] = {"imgsd1p1", "imgsd2p1", "imghddp1"};

// Lays out the board root for the slots and makes the images.
class SlotImages {
public:
    // megabytes: image size per slot; 0 leaves the slot empty.
    explicit SlotImages(std::array<int, 3> megabytes) : megabytes_(megabytes) {
        namespace fs = std::filesystem;
        EnterPrivateMountNamespace();
        fixture::InstallStorageSchema();
        const std::string root = VornRoot();
        for (const char* directory : {"/var/lib/vorn", "/dev", "/proc", "/images", "/sys/block"}) {
            fs::create_directories(root + directory);
        }
        fs::copy_file(std::string(VORN_BINARY_DIR) + "/share/default_config.db", RootPath("/var/lib/vorn/config.db"),
                      fs::copy_options::overwrite_existing);
        fs::create_symlink("/proc/self/mounts", RootPath("/proc/mounts"));
        // The board's format script: a new file system labelled as asked.
        fs::create_directories(fs::path(kMakeSdRecordScript).parent_path());
        std::ofstream(kMakeSdRecordScript) << "#!/bin/sh\nexec mkfs.ext4 -q -F -L \"$2\" \"$1\"\n";
        fs::permissions(kMakeSdRecordScript, fs::perms::owner_all);
        for (int slot = 0; slot < 3; ++slot) {
            fs::create_directories(GetStorageSlotPath(static_cast<unsigned>(slot)));
            if (megabytes_[static_cast<size_t>(slot)] > 0) MakeImage(slot);
        }
    }

    StorageManager::Slots MakeSlots() const {
        StorageManager::Slots slots;
        for (int slot = 0; slot < 3; ++slot) {
            slots[static_cast<size_t>(slot)] = std::make_unique<ImageMedium>(
                static_cast<STORAGE_SLOT_ID_LIST>(slot), kPartitions[slot], megabytes_[static_cast<size_t>(slot)] > 0);
        }
        return slots;
    }

private:
    void MakeImage(int slot) {
        namespace fs = std::filesystem;
        const std::string partition = kPartitions[slot];
        const std::string stage = RootPath("/images/" + partition + ".stage");
        const std::string image = RootPath("/images/" + partition + ".img");
        fs::create_directories(stage);
        CreateStorageDatabase(stage + kStorageDatabaseFile);
        SystemExec("truncate -s " + std::to_string(megabytes_[static_cast<size_t>(slot)]) + "M " + ShellQuote(image), {0});
        SystemExec("mkfs.ext4 -q -F -L " + partition + " -d " + ShellQuote(stage) + " " + ShellQuote(image), {0});
        fs::create_symlink(image, RootPath("/dev/" + partition));
        fs::create_symlink(image, RootPath("/dev/" + partition + "-disk"));  // the whole medium, for a format
        fs::create_directories(RootPath("/sys/block/" + partition + "-disk/" + partition));
    }

    std::array<int, 3> megabytes_;
};

}  // namespace vorn::storage_test
