/*
 * Serves the archive playback daemon's two bus methods on its loop thread. archive_start reads the
 * stream type from the archive_stream row, replaces any current stream with a new ArchiveRTSP, and
 * replies with the row's URL plus an OK code; archive_stop drops the current stream. A stream's
 * end notice comes back to the loop as a posted task tagged with a generation, so a notice from a
 * replaced stream is ignored. Start clears the published URL before any stream exists, and Finish
 * drops the stream at shutdown.
 */
#include "archive/replayd.h"

#include <gst/gst.h>
#include <syslog.h>

#include <string>
#include <tuple>

#include "common/constants.h"
#include "common/database/config_database.h"
#include "common/database/database_lock.h"
#include "common/dbus/dbus_wire.h"
#include "common/errors.h"
#include "common/logging.h"

namespace vorn {

ArchiveModule::ArchiveModule()
    : BusModule(ModuleIdentity{kReplaydModule, SOURCE_ARCHIVE, true, /*loopOnOwnThread=*/false}) {}

ArchiveModule::~ArchiveModule() = default;

BusModule::MethodTable ArchiveModule::Methods() {
    return {
        {{kCommandInterface, kArchiveStartMember},
         [this](ReplyMessage& call, BusMessage& reply) -> BusMessage& { return MethodStart(call, reply); }},
        {{kCommandInterface, kArchiveStopMember},
         [this](ReplyMessage& call, BusMessage& reply) -> BusMessage& { return MethodStop(call, reply); }},
    };
}

void ArchiveModule::Start() {
    gst_init(nullptr, nullptr);
    // Nothing is served yet: a URL left by a process that died is stale.
    PublishArchiveUrl("");
}

void ArchiveModule::Finish() { currentStream_.reset(); }

// On failure the error details become the reply itself. They are logged with their return code, or
// UNKNOWN when the details hold no integer code.
BusMessage& ArchiveModule::MethodStart(ReplyMessage&, BusMessage& reply) {
    Variant result;
    try {
        result = StartStream();
    } catch (...) {
        const auto [source, details, where] = ExceptionHandler(false);
        const Variant code = GetFieldOr(kReturnCode, details, Variant());
        const long long value = code.IsInteger() ? code.get<long long>() : static_cast<long long>(UNKNOWN);
        LogEvent(LOG_ERR, source, static_cast<int>(value), VariantToText(details) + " " + where);
        result = details;
    }
    AppendVariant(result, reply);
    return reply;
}

Variant ArchiveModule::StartStream() {
    AssertOnLoopThread();
    const std::string where = WHERE;
    Variant row;
    {
        auto database = MakeLockDatabase(kConfigDatabasePath);
        row = database->GetCommand(kArchiveStream, {kStreamType}, {}, 1, kDatabaseTimeout);
    }
    const std::string type = GetStringField(kStreamType, row, where);
    // The old stream is dropped before the type check, so archive_start with any other type still
    // ends playback. Only the catalog's first entry is served.
    currentStream_.reset();
    if (type != StreamTypeCatalog.at(0)) ThrowError(SOURCE_ARCHIVE, ErrorDetails(GST_NO_SOURCE), where);

    // The end callback may run on any thread, so it only posts a task. The generation comparison
    // happens later, on the loop thread.
    const uint64_t generation = ++generation_;
    currentStream_ = std::make_unique<ArchiveRTSP>(
        [this, generation] { PostTask([this, generation] { OnStreamEnded(generation); }); });

    // Read after construction, because ArchiveRTSP publishes the URL while it starts. A non-map
    // result still yields a reply that holds the OK code.
    Variant result;
    {
        auto database = MakeLockDatabase(kConfigDatabasePath);
        result = database->GetCommand(kArchiveStream, {kArchiveStreamUrl}, {}, 1, kDatabaseTimeout);
    }
    MapVariant map = result.IsMap() ? result.get<MapVariant>() : MapVariant{};
    map[kReturnCode] = static_cast<long long>(OK);
    return map;
}

BusMessage& ArchiveModule::MethodStop(ReplyMessage&, BusMessage& reply) {
    AssertOnLoopThread();
    currentStream_.reset();
    AppendVariant(ErrorDetails(OK), reply);
    return reply;
}

void ArchiveModule::OnStreamEnded(uint64_t generation) {
    AssertOnLoopThread();
    if (generation != generation_ || !currentStream_) return;
    // Gone with its files: a medium the chunk was played from must not be
    // held after the client has left.
    currentStream_.reset();
}

}  // namespace vorn
