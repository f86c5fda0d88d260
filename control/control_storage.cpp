// Storage slots and their passwords.
//
// The slots live in the media daemon: helmd checks a request against the
// slot's row of "storage_list", writes the operator's slot settings and asks
// the media daemon to act, by its method (which moves recording off the
// slot) and then the signal that starts the work. A media daemon or playback
// daemon that refuses or does not answer fails the command with its code,
// and the work is not started behind its back.

#include "control/control_storage.h"

#include <limits>
#include <string>

#include "common/common_function.h"
#include "common/constants.h"
#include "common/database/database_lock.h"
#include "common/errors.h"
#include "common/storage_slots.h"
#include "control/callee_answer.h"
#include "control/table_list.h"

namespace {

constexpr long long kMaxSlot = static_cast<long long>(kStorageSlotCount) - 1;
constexpr unsigned kMaxDescriptionLength = 16;
constexpr unsigned kMaxCidLength = 100;
constexpr unsigned kMaxPasswordLength = 100;

[[noreturn]] void ThrowArgument(const std::string& message, const std::string& where) {
    ThrowError(SOURCE_BUSINESS, ErrorDetails(ARGUMENT, message), where);
}

const std::string& DescriptionCharacters() {
    static const std::string characters = kLatinLetters + kDigits + "_";
    return characters;
}

const std::string& CidCharacters() {
    static const std::string characters = kLatinLetters + kDigits + "_- /";
    return characters;
}

bool IsWord(const std::string& text, const std::string& allowed, unsigned maxLength) {
    return !text.empty() && Utf8Length(text) <= maxLength && CheckAllowedCharacters(text, allowed);
}

long long ReadSlot(const Variant& request, const std::string& where) {
    return GetInt64Field(kStorageSlotId, request, 0, kMaxSlot, where);
}

Variant SlotBody(long long slot) { return MapVariant{{kStorageSlotId, slot}}; }

// Whether a playback runs from the slot: the archive stream row names the
// slot and shows the URL, which the playback daemon publishes while it
// serves and clears when the playback ends (the slot stays in the row for
// the next start).
bool PlaybackOnSlot(long long slot) {
    Variant row;
    {
        auto database = MakeLockDatabase(kConfigDatabasePath);
        row = database->GetCommand(kArchiveStream, {kStorageSlotId, kArchiveStreamUrl}, {}, 1, kDatabaseTimeout);
    }
    return GetFieldOr(kStorageSlotId, row, Variant()) == Variant(slot) &&
           GetFieldOr(kArchiveStreamUrl, row, Variant("")) != Variant("");
}

// Refused when the slot holds no medium; a missing row or a state outside the
// known ones fails on the getter.
void RequireMedium(long long slot, const std::string& where) {
    Variant row;
    {
        auto database = MakeLockDatabase(kConfigDatabasePath);
        row = database->GetCommand(kStorageList, {kStorageState}, {WhereEqual(kStorageSlotId, slot)}, 1,
                                   kDatabaseTimeout);
    }
    if (GetInt64Field(kStorageState, row, vorn::STORAGE_STATE_EMPTY, vorn::STORAGE_STATE_ERROR, where) ==
        vorn::STORAGE_STATE_EMPTY) {
        ThrowArgument(kStorageSlotId, where);
    }
}

}  // namespace

void StoragePart::StopPlaybackOn(long long slot, const std::string& where) {
    if (!PlaybackOnSlot(slot)) return;
    const Variant answer = CallModule(kReplaydBusName, kArchiveStopMember, Variant());
    // A playback daemon that is not running plays nothing.
    if (CalleeNotRunning(answer)) return;
    RequireSuccess(answer, kReplaydBusName, kArchiveStopMember, where);
}

void StoragePart::AskMediad(const std::string& member, long long slot, const std::string& where) {
    RequireSuccess(CallModule(kMediadBusName, member, SlotBody(slot)), kMediadBusName, member, where);
}

Variant StoragePart::GetStorageList(const Variant&) {
    return TableList(kConfigDatabasePath, kStorageList, {}, kStorageList);
}

Variant StoragePart::GetStoragePasswordList(const Variant&) {
    return TableList(kStoragePasswdDatabasePath, kStoragePasswordList, {}, kStoragePasswordList);
}

// The password never appears in an answer or a log line: a refused one is
// named without its text.
Variant StoragePart::AddStoragePassword(const Variant& request) {
    const std::string where = WHERE;
    const std::string cid = GetStringField(kStorageCid, request, where);
    const std::string password = GetStringField(kStoragePassword, request, where);
    const long long totalSpace =
        GetInt64Field(kStorageTotalSpace, request, 1, std::numeric_limits<long long>::max(), where);
    const std::string description = GetStringField(kStorageDescription, request, where);

    if (!IsWord(cid, CidCharacters(), kMaxCidLength)) ThrowArgument("Bad storage CID " + cid, where);
    if (password.empty() || Utf8Length(password) > kMaxPasswordLength) ThrowArgument("Bad storage password", where);
    if (!IsWord(description, DescriptionCharacters(), kMaxDescriptionLength)) {
        ThrowArgument("Bad storage description " + description, where);
    }
    auto database = MakeLockDatabase(kStoragePasswdDatabasePath);
    if (database->CheckId(kStoragePasswordList, kStorageCid, cid, kDatabaseTimeout)) {
        ThrowArgument("Storage CID " + cid + " exists", where);
    }
    database->AddCommand(kStoragePasswordList,
                         MapVariant{{kStorageCid, cid},
                                    {kStorageDescription, description},
                                    {kStoragePassword, password},
                                    {kStorageTotalSpace, totalSpace}},
                         kDatabaseTimeout);
    return Variant();
}

Variant StoragePart::DeleteStoragePassword(const Variant& request) {
    const std::string where = WHERE;
    const std::string cid = GetStringField(kStorageCid, request, where);
    {
        auto database = MakeLockDatabase(kConfigDatabasePath);
        if (database->CheckId(kStorageList, kStorageCid, cid, kDatabaseTimeout)) ThrowArgument(kStorageCid, where);
    }
    auto database = MakeLockDatabase(kStoragePasswdDatabasePath);
    if (!database->CheckId(kStoragePasswordList, kStorageCid, cid, kDatabaseTimeout)) ThrowArgument(kStorageCid, where);
    database->DeleteCommand(kStoragePasswordList, cid, kDatabaseTimeout);
    return Variant();
}

Variant StoragePart::StorageSetReadOnly(const Variant& request) {
    const std::string where = WHERE;
    const long long slot = ReadSlot(request, where);
    RequireMedium(slot, where);
    AskMediad(kStorageSetReadOnlyMember, slot, where);
    SendSignal(kStorageSetReadOnlyMember, SlotBody(slot));
    return Variant();
}

Variant StoragePart::StorageSetReadWrite(const Variant& request) {
    const std::string where = WHERE;
    const long long slot = ReadSlot(request, where);
    RequireMedium(slot, where);
    SendSignal(kStorageSetReadWriteMember, SlotBody(slot));
    return Variant();
}

// The flags are written in one transaction, so the media daemon never sees
// two first slots. A playback on a slot being disabled is stopped before
// anything is written: a playback daemon that cannot stop it leaves the
// slot's settings as they were.
Variant StoragePart::StorageSetSlotParameters(const Variant& request) {
    const std::string where = WHERE;
    const long long slot = ReadSlot(request, where);
    const long long state = GetInt64Field(kStorageSlotState, request, 0, 1, where);
    const long long priority = GetInt64Field(kStorageSlotPriority, request, 0, 1, where);
    const long long first = GetInt64Field(kStorageSlotFirst, request, 0, 1, where);
    const std::string id = std::to_string(slot);

    if (state == 0) {
        {
            auto database = MakeLockDatabase(kConfigDatabasePath);
            if (!database->CheckId(kStorageList, kStorageSlotId, id, kDatabaseTimeout)) {
                ThrowArgument(kStorageSlotId, where);
            }
        }
        StopPlaybackOn(slot, where);
    }
    {
        auto database = MakeLockDatabaseTransaction(kConfigDatabasePath);
        if (!database->CheckId(kStorageList, kStorageSlotId, id, kDatabaseTimeout)) ThrowArgument(kStorageSlotId, where);
        if (first == 1) {
            for (const StorageSlotInfo& other : StorageSlotTable) {
                database->SetCommand(kStorageList, std::to_string(other.id), MapVariant{{kStorageSlotFirst, 0LL}},
                                     kDatabaseTimeout);
            }
        }
        database->SetCommand(kStorageList, id,
                             MapVariant{{kStorageSlotFirst, first},
                                        {kStorageSlotPriority, priority},
                                        {kStorageSlotState, state}},
                             kDatabaseTimeout);
        database->Commit();
    }
    if (state == 0) SendSignal(kSlotDisableMember, SlotBody(slot));
    SendSignal(kSlotUpdateMember, SlotBody(slot));
    return Variant();
}

Variant StoragePart::StorageFormat(const Variant& request) {
    const std::string where = WHERE;
    const long long slot = ReadSlot(request, where);
    const std::string description = GetStringField(kStorageDescription, request, where);
    if (!IsWord(description, DescriptionCharacters(), kMaxDescriptionLength)) ThrowArgument(kStorageDescription, where);
    StopPlaybackOn(slot, where);
    RequireMedium(slot, where);
    const long long passwordEnable = GetInt64Field(kStoragePasswordEnable, request, 0, 1, where);
    AskMediad(kStorageFormatMember, slot, where);
    SendSignal(kStorageFormatMember, MapVariant{{kStorageSlotId, slot},
                                                {kStorageDescription, description},
                                                {kStoragePasswordEnable, passwordEnable}});
    return Variant();
}

Variant StoragePart::StorageMount(const Variant& request) {
    const long long slot = ReadSlot(request, WHERE);
    SendSignal(kStorageMountMember, SlotBody(slot));
    return Variant();
}

Variant StoragePart::StorageUnmount(const Variant& request) {
    const std::string where = WHERE;
    const long long slot = ReadSlot(request, where);
    StopPlaybackOn(slot, where);
    RequireMedium(slot, where);
    AskMediad(kStorageUnmountMember, slot, where);
    SendSignal(kStorageUnmountMember, SlotBody(slot));
    return Variant();
}
