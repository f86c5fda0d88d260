#pragma once
// helmd's commands: storage slots and their passwords.

#include <string>

#include "control/command_part.h"

class StoragePart : public CommandPart {
public:
    using CommandPart::CommandPart;

    Variant GetStorageList(const Variant& request);
    Variant GetStoragePasswordList(const Variant& request);
    Variant AddStoragePassword(const Variant& request);
    Variant DeleteStoragePassword(const Variant& request);
    Variant StorageSetReadOnly(const Variant& request);
    Variant StorageSetReadWrite(const Variant& request);
    Variant StorageSetSlotParameters(const Variant& request);
    Variant StorageFormat(const Variant& request);
    Variant StorageMount(const Variant& request);
    Variant StorageUnmount(const Variant& request);

private:
    // Asks the playback daemon to stop when the archive playback row names
    // the slot; raises its error when it does not answer OK.
    void StopPlaybackOn(long long slot, const std::string& where);
    // A slot method of the media daemon; raises its error unless it agreed.
    void AskMediad(const std::string& member, long long slot, const std::string& where);
};
