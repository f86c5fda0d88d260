#pragma once
// Test fixture of the slot tests: a fresh board, dark LEDs, a minimum
// reserve that fits small images, and media prepared as a format leaves them.

#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <memory>
#include <string>

#include "common/testing/log_capture.h"
#include "media/storage/storageSD.h"
#include "media/storage/storage_params.h"
#include "media/storage/tests/led_files.h"
#include "media/storage/tests/storage_board.h"

namespace vorn::testing {

constexpr uint64_t kMiB = 1024 * 1024;

class SlotFixture : public ::testing::Test {
protected:
    void SetUp() override {
        ResetLedManager();
        SetStorageMinimumReserve(8 * kMiB);
    }
    void TearDown() override {
        SetStorageMinimumReserve(DefaultStorageMinimumReserve());
        // What the slot logged explains a failure that only a busy machine shows.
        if (HasFailure()) {
            for (const std::string& line : log_.Texts()) std::cerr << "log: " << line << "\n";
        }
    }

    // A slot of the given class, with short pauses between its attempts.
    template <typename Slot, typename... Arguments>
    static std::unique_ptr<Slot> MakeSlot(Arguments... arguments) {
        auto slot = std::make_unique<Slot>(arguments...);
        slot->SetAttemptPause(std::chrono::milliseconds(10));
        return slot;
    }

    // A 64 MiB image with a file system labelled `label` and, when asked, an
    // empty recording database on it.
    std::string PrepareMedium(const std::string& name, const std::string& label, bool withDatabase = true) {
        const std::string image = board_.MakeImage(name, 64 * kMiB, label);
        if (withDatabase) {
            const std::string prep = board_.Path("/prep/" + name);
            MountImage(image, prep);
            MakeEmptyStorageDatabase(prep);
            Shell("umount " + ShellQuote(prep));
        }
        return image;
    }

    ::LogCapture log_;
    TestBoard board_;
};

// With the SD1 slot's object.
class CardSlotFixture : public SlotFixture {
protected:
    void SetUp() override {
        SlotFixture::SetUp();
        slot_ = MakeSlot<StorageLockSD>(STORAGE_SLOT_SD1);
    }
    void TearDown() override {
        slot_.reset();
        SlotFixture::TearDown();
    }
    std::string Mount() const { return slot_->GetMountPath(); }

    std::unique_ptr<StorageLockSD> slot_;
};

}  // namespace vorn::testing
