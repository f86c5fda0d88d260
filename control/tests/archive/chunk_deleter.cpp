// The media daemon's chunk deletion for the archive tests: a daemon named
// "mediad" on the test's bus whose one member, "storage_delete_chunk",
// deletes the chunk from the slot's storage.db with the storage library, as
// the media daemon does (files renamed "<name>.deleted", row removed). It
// answers {"return_code": OK} when the chunk was deleted and
// {"return_code": UNKNOWN} otherwise, logs each call as one line
// "member body" to the file named by STANDIN_DAEMON_LOG, and prints "ready"
// once its name is owned. SIGTERM ends it.
#include <climits>
#include <cstdlib>
#include <fstream>
#include <iostream>

#include "common/common_function.h"
#include "common/constants.h"
#include "common/daemon/bus_module.h"
#include "common/daemon/daemon_frame.h"
#include "common/database/database_lock.h"
#include "common/dbus/dbus_wire.h"
#include "common/errors.h"
#include "media/storage/storage_database.h"

namespace {

Variant DeleteRequestedChunk(const Variant& request) {
    try {
        const long long chunkId = GetInt64Field(kChunkId, request, 0, LLONG_MAX, WHERE);
        const long long slot = GetInt64Field(kStorageSlotId, request, 0, kStorageSlotCount - 1, WHERE);
        const std::string mountPath = GetStorageSlotPath(static_cast<unsigned>(slot));
        auto database = MakeLockDatabase(mountPath + kStorageDatabaseFile);
        if (vorn::DeleteChunk(database, mountPath, static_cast<uint64_t>(chunkId)) >= 0) return ErrorDetails(OK);
    } catch (...) {
    }
    return ErrorDetails(UNKNOWN);
}

class ChunkDeleter : public vorn::BusModule {
public:
    ChunkDeleter() : BusModule({"mediad", SOURCE_STORAGE, false, false}) {}

protected:
    MethodTable Methods() override {
        return {{{kCommandInterface, kStorageDeleteChunkMember},
                 [](ReplyMessage& call, BusMessage& reply) -> BusMessage& {
                     const Variant body = ReadVariant(call);
                     if (const char* log = std::getenv("STANDIN_DAEMON_LOG")) {
                         std::ofstream(log, std::ios::app) << kStorageDeleteChunkMember << " " << VariantToText(body) << "\n";
                     }
                     AppendVariant(DeleteRequestedChunk(body), reply);
                     return reply;
                 }}};
    }
    void Start() override { std::cout << "ready" << std::endl; }
};

}  // namespace

int main() {
    static ChunkDeleter daemon;
    return RunDaemon(SOURCE_STORAGE, [] { return daemon.Run(); }, [] { daemon.Stop(); });
}
