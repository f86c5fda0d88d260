// The media daemon's D-Bus members: the signals of the signal interface it
// obeys and the methods of its command interface. Handlers run on the loop
// thread and only read and check the request there; whatever may wait (a
// channel's lock, a slot operation, a database busy with another daemon)
// runs on a worker or a thread of its own, so the loop keeps beating.

#include <syslog.h>

#include <chrono>
#include <climits>
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>

#include "common/constants.h"
#include "common/database/database_lock.h"
#include "common/dbus/dbus_wire.h"
#include "common/errors.h"
#include "common/logging.h"
#include "media/analog_inputs.h"
#include "media/mediad.h"

namespace vorn {
namespace {

// The pause before a slot's settings are read again while config.db is held.
constexpr std::chrono::seconds kSettingsReadPause{1};

IdType ReadId(const std::string& key, const Variant& body) { return GetInt64Field(key, body, 0, INT64_MAX, WHERE); }

// A slot of the table: 0 to 2. Anything else is refused before it can
// index a slot.
STORAGE_SLOT_ID_LIST ReadSlot(const Variant& body) {
    return static_cast<STORAGE_SLOT_ID_LIST>(
        GetInt64Field(kStorageSlotId, body, STORAGE_SLOT_SD1, STORAGE_SLOT_HDD, WHERE));
}

// `map` with "return_code" OK unless it has one.
Variant WithOk(const Variant& map) {
    MapVariant reply = map.IsMap() ? map.get<MapVariant>() : MapVariant{};
    reply.emplace(kReturnCode, static_cast<long long>(OK));
    return reply;
}

// The sysfs host of each slot, as a hot-plug sender names it (on a
// simulated board under its root, which still contains the board's path).
struct SlotHost {
    STORAGE_SLOT_ID_LIST slot;
    const char* path;
};
constexpr SlotHost kSlotHosts[] = {
    {STORAGE_SLOT_SD1, "/sys/devices/platform/ocp/ocp:l4ls@48000000/48060000.mmc/mmc_host/mmc0"},
    {STORAGE_SLOT_SD2, "/sys/devices/platform/ocp/ocp:l4ls@48000000/481d8000.mmc/mmc_host/mmc1"},
    {STORAGE_SLOT_HDD, "/sys/devices/platform/ocp/4a140000.sata/ata1/host0"},
};

}  // namespace

BusModule::SignalTable GstreamerModule::Signals() {
    const auto bind = [this](bool (GstreamerModule::*handler)(ReplyMessage&)) {
        return [this, handler](ReplyMessage& signal) { return (this->*handler)(signal); };
    };
    const auto channelRequest = [this](const std::string& key, void (GstreamerModule::*operation)(IdType)) {
        return [this, key, operation](ReplyMessage& signal) { return SignalChannelRequest(signal, key, operation); };
    };
    const auto slotOperation = [this](std::function<void(GstreamerModule&, STORAGE_SLOT_ID_LIST)> operation) {
        return [this, operation](ReplyMessage& signal) { return SignalSlotOperation(signal, operation); };
    };
    const auto unmount = [](GstreamerModule& module, STORAGE_SLOT_ID_LIST slot) {
        module.StartSlotThread("storage_unmount", [&module, slot] {
            module.Storage().Unmount(slot);
            return static_cast<int>(STORAGE_SLOT_NONE);
        });
    };
    SignalTable table;
    const auto add = [&table](const std::string& member, SignalHandler handler) {
        table.emplace(DBusHandlerKey{kSignalInterface, member}, std::move(handler));
    };
    add(kUpdateChannelMember, channelRequest(kRecordChannelId, &GstreamerModule::UpdateChannel));
    add(kUpdateAudioChannelMember, channelRequest(kAudioSourceId, &GstreamerModule::UpdateAcousto));
    add(kUpdateVideoChannelMember, channelRequest(kVideoSourceId, &GstreamerModule::UpdateMotion));
    for (const std::string& trigger : {kTimerStartMember, kAcoustoStartMember, kMotionStartMember}) {
        add(trigger, channelRequest(kRecordChannelId, &GstreamerModule::StartRecord));
    }
    add(kStorageFormatMember, bind(&GstreamerModule::SignalStorageFormat));
    add(kStorageMountMember, bind(&GstreamerModule::SignalStorageMount));
    add(kStorageUnmountMember, slotOperation(unmount));
    add(kSlotDisableMember, slotOperation(unmount));
    add(kSlotUpdateMember, bind(&GstreamerModule::SignalSlotUpdate));
    add(kStorageSetReadOnlyMember,
        slotOperation([](GstreamerModule& module, STORAGE_SLOT_ID_LIST slot) {
            module.StartSlotThread("storage_ro", [&module, slot] {
                module.Storage().SetReadOnly(slot);
                return static_cast<int>(STORAGE_SLOT_NONE);
            });
        }));
    add(kStorageSetReadWriteMember,
        slotOperation([](GstreamerModule& module, STORAGE_SLOT_ID_LIST slot) {
            module.StartSlotThread("storage_rw", [&module, slot] { return module.Storage().SetReadWrite(slot); });
        }));
    for (const std::string& presence : {kStorageAddMember, kStorageChangeMember, kStorageRemoveMember}) {
        add(presence, bind(&GstreamerModule::PushSlotRequest));
    }
    add(kKeyCsMember, bind(&GstreamerModule::SignalKeyCS));
    add(kLedTestMember, bind(&GstreamerModule::OnLedTest));
    add(kIndicationChangeMember, bind(&GstreamerModule::OnIndicationChange));
    return table;
}

BusModule::MethodTable GstreamerModule::Methods() {
    MethodTable table;
    // The temperature kept by the disk's own thread; a slot without one
    // answers OK alone.
    table.emplace(DBusHandlerKey{kCommandInterface, kTemperature}, [this](ReplyMessage& call, BusMessage& reply)
                                                                       -> BusMessage& {
        const auto slot = static_cast<STORAGE_SLOT_ID_LIST>(
            GetInt64Field(kStorageSlotId, ReadVariant(call), STORAGE_SLOT_SD1, STORAGE_SLOT_NONE, WHERE));
        MapVariant body{{kReturnCode, static_cast<long long>(OK)}};
        try {
            body.emplace(kTemperature, static_cast<long long>(Storage().GetTemperature(slot, false)));
        } catch (...) {
        }
        AppendVariant(Variant(body), reply);
        return reply;
    });
    return table;
}

BusModule::DeferredMethodTable GstreamerModule::DeferredMethods() {
    // A rebuild of a channel for the source or channel named by `key`.
    const auto reset = [this](const std::string& key, bool (GstreamerModule::*operation)(IdType)) {
        return [this, key, operation](ReplyMessage& call, DeferredReply reply) {
            const IdType id = ReadId(key, ReadVariant(call));
            Answer(reply, [this, id, operation] { return ErrorDetails((this->*operation)(id) ? OK : UNKNOWN); });
        };
    };
    // A channel request answered with its result map.
    const auto channelQuery = [this](Variant (GstreamerModule::*query)(IdType)) {
        return [this, query](ReplyMessage& call, DeferredReply reply) {
            const IdType id = ReadId(kRecordChannelId, ReadVariant(call));
            Answer(reply, [this, id, query] { return WithOk((this->*query)(id)); });
        };
    };
    // The first half of a slot operation: the slot turns busy and recording
    // moves away from it; the caller gets an empty answer.
    const auto beginSlotOperation = [this](STORAGE_SLOT_ID_LIST (StorageManager::*begin)(STORAGE_SLOT_ID_LIST)) {
        return [this, begin](ReplyMessage& call, DeferredReply reply) {
            const STORAGE_SLOT_ID_LIST slot = ReadSlot(ReadVariant(call));
            Answer(storageWorker_.get(), reply, [this, slot, begin] {
                moves_->Leave(slot, [this, slot, begin] { return (Storage().*begin)(slot); });
                return Variant();
            });
        };
    };
    DeferredMethodTable table;
    const auto add = [&table](const std::string& member, DeferredMethodHandler handler) {
        table.emplace(DBusHandlerKey{kCommandInterface, member}, std::move(handler));
    };
    add(kStorageDeleteChunkMember, [this](ReplyMessage& call, DeferredReply reply) {
        const Variant body = ReadVariant(call);
        const STORAGE_SLOT_ID_LIST slot = ReadSlot(body);
        const IdType chunk = ReadId(kChunkId, body);
        Answer(storageWorker_.get(), reply, [this, slot, chunk] {
            if (Storage().DeleteChunk(slot, static_cast<uint64_t>(chunk))) return ErrorDetails(OK);
            return ErrorDetails(UNKNOWN, kChunkId);
        });
    });
    add(kRecordChannelGetLevelMember, channelQuery(&GstreamerModule::GetLevels));
    add(kStopStreamMember, [this](ReplyMessage& call, DeferredReply reply) {
        const IdType id = ReadId(kRecordChannelId, ReadVariant(call));
        Answer(reply, [this, id] {
            StopStream(id);
            return ErrorDetails(OK);
        });
    });
    add(kResetChannelMember, reset(kRecordChannelId, &GstreamerModule::ResetChannel));
    add(kResetAudioMember, reset(kAudioSourceId, &GstreamerModule::ResetAudioId));
    add(kResetVideoMember, reset(kVideoSourceId, &GstreamerModule::ResetVideoId));
    add(kStopChannelMember, [this](ReplyMessage&, DeferredReply reply) {
        Answer(reply, [this] {
            StopAllChannels();
            return ErrorDetails(OK);
        });
    });
    add(kStartStreamMember, [this](ReplyMessage& call, DeferredReply reply) {
        const IdType id = ReadId(kRecordChannelId, ReadVariant(call));
        Answer(reply, [this, id] {
            const std::string url = StartStream(id);
            return Variant(MapVariant{{kReturnCode, static_cast<long long>(url.empty() ? UNKNOWN : OK)},
                                      {kStreamUrl, url}});
        });
    });
    add(kRtspSessionsMember, channelQuery(&GstreamerModule::GetSessions));
    add(kStorageFormatMember, beginSlotOperation(&StorageManager::BeginFormat));
    add(kStorageUnmountMember, beginSlotOperation(&StorageManager::BeginUnmount));
    add(kStorageSetReadOnlyMember, beginSlotOperation(&StorageManager::BeginReadOnly));
    return table;
}

bool GstreamerModule::SignalChannelRequest(ReplyMessage& signal, const std::string& key,
                                           void (GstreamerModule::*operation)(IdType)) {
    const IdType id = ReadId(key, ReadVariant(signal));
    RunOn(worker_.get(), [this, id, operation] { (this->*operation)(id); });
    return true;
}

bool GstreamerModule::SignalStorageFormat(ReplyMessage& signal) {
    const Variant body = ReadVariant(signal);
    const STORAGE_SLOT_ID_LIST slot = ReadSlot(body);
    const bool withPassword = GetInt64Field(kStoragePasswordEnable, body, 0, 1, WHERE) != 0;
    // The description becomes the medium's label: it reaches the format
    // script as one quoted argument, never as shell text.
    const std::string description = GetStringField(kStorageDescription, body, WHERE);
    StartSlotThread("storage_format", [this, slot, description, withPassword] {
        return Storage().EndFormat(slot, description, withPassword);
    });
    return true;
}

bool GstreamerModule::SignalStorageMount(ReplyMessage& signal) {
    const STORAGE_SLOT_ID_LIST slot = ReadSlot(ReadVariant(signal));
    // The file-system check of a large disk takes minutes: not on the loop.
    StartSlotThread("storage_mount", [this, slot] { return Storage().MountSlot(slot); });
    return true;
}

bool GstreamerModule::SignalSlotOperation(ReplyMessage& signal,
                                          std::function<void(GstreamerModule&, STORAGE_SLOT_ID_LIST)> operation) {
    operation(*this, ReadSlot(ReadVariant(signal)));
    return true;
}

bool GstreamerModule::SignalSlotUpdate(ReplyMessage& signal) {
    const STORAGE_SLOT_ID_LIST slot = ReadSlot(ReadVariant(signal));
    // The flag is read on the update's own thread: a config.db held by
    // another program neither drops the update nor holds up the storage
    // requests behind it.
    StartSlotThread("update_slot", [this, slot] { return UpdateSlot(slot); });
    return true;
}

int GstreamerModule::UpdateSlot(STORAGE_SLOT_ID_LIST slot) {
    // One update of a slot at a time, each on the flag as its turn finds it:
    // a disable and an enable sent one after the other end as the row says.
    std::lock_guard<std::mutex> turn(slotUpdates_.at(static_cast<std::size_t>(slot)));
    const std::optional<int> enabled = ReadEnabledFlag(slot);
    if (!enabled) return STORAGE_SLOT_NONE;
    // The end takes the flag the begin read: config.db may be held again by
    // the time the slot's files are closed.
    moves_->Leave(slot, [this, slot, &enabled] { return Storage().BeginUpdateSlot(slot, *enabled); });
    return Storage().EndUpdateSlot(slot, *enabled);
}

std::optional<int> GstreamerModule::ReadEnabledFlag(STORAGE_SLOT_ID_LIST slot) {
    const std::shared_future<void> stop = StopFuture();
    int timeout = kDatabaseTimeout;
    while (true) {
        try {
            return Storage().GetStorage(slot).ReadEnabledFlag(timeout);
        } catch (const std::runtime_error&) {
            // config.db held by another program (its lock, or SQLite's): read
            // again after a pause, from now on without waiting inside the
            // daemons' lock, until it can be read or the daemon stops.
            if (timeout != 0) {
                ExceptionHandler(true);
                LogEvent(LOG_WARNING, SOURCE_STORAGE, STORAGE_FAILURE,
                         GetStorageSlotName(slot) +
                             ": its settings in storage_list could not be read; they are read again until they can be");
            }
            timeout = 0;
        }
        if (stop.wait_for(kSettingsReadPause) == std::future_status::ready) return std::nullopt;
    }
}

bool GstreamerModule::PushSlotRequest(ReplyMessage& signal) {
    std::string device;
    if (!signal.GetBasic(device)) return false;
    for (const SlotHost& host : kSlotHosts) {
        if (device.find(host.path) != std::string::npos) {
            slotRequests_.Push(host.slot);
            return true;
        }
    }
    return true;
}

bool GstreamerModule::SignalKeyCS(ReplyMessage& signal) {
    const IdType state = ReadId(kState, ReadVariant(signal));
    if (!key_) return false;
    if (state == 1) key_->Press();
    if (state == 0) key_->Release();
    return true;
}

bool GstreamerModule::OnLedTest(ReplyMessage&) {
    const std::shared_future<void> stop = StopFuture();
    oneShots_.Start("led_test", [stop] { RunLedTest([stop](std::chrono::milliseconds time) { stop.wait_for(time); }); });
    return true;
}

bool GstreamerModule::OnIndicationChange(ReplyMessage&) {
    RunOn(panelWorker_.get(), [this] { ApplyIndication(); });
    return true;
}

void GstreamerModule::ApplyIndication() {
    const Variant row = MakeLockDatabase(kConfigDatabasePath)
                            ->GetCommand(kDeviceConfigure, {kDeviceIndication},
                                         {WhereEqual(kDeviceConfigureId, static_cast<int64_t>(0))}, 1,
                                         kDatabaseTimeout);
    if (GetInt64Field(kDeviceIndication, row, INT64_MIN, INT64_MAX, WHERE) == 1) {
        indication_.Release();
    } else {
        indication_.Hold();
    }
}

void GstreamerModule::StartSlotThread(const std::string& name, std::function<int()> operation) {
    oneShots_.Start(name, [this, operation = std::move(operation)] {
        const uint64_t leaves = Storage().Leaves();
        const int newSlot = operation();
        if (newSlot != STORAGE_SLOT_NONE) moves_->Apply({static_cast<STORAGE_SLOT_ID_LIST>(newSlot), leaves});
    });
}

void GstreamerModule::RunOn(MediaWorker* worker, std::function<void()> task) {
    if (worker == nullptr || !worker->Post(std::move(task))) {
        LogEvent(LOG_WARNING, SOURCE_GSTREAMER, UNKNOWN, "request dropped: the daemon is stopping");
    }
}

StorageManager& GstreamerModule::Storage() {
    if (!storage_) ThrowError(SOURCE_GSTREAMER, ErrorDetails(STORAGE_FAILURE, "storage"), WHERE);
    return *storage_;
}

}  // namespace vorn
