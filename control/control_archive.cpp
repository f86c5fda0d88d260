// The archive (records and chunks), exports and archive playback.
//
// Records and chunks are read from the slot's storage.db, which the media
// daemon owns; this daemon only changes a chunk's importance and protection.
// Deleting a chunk and playing one back are the media and playback daemons'
// work: their refusal, or their absence, is the command's failure. Export
// commands answer with a descriptor of the chunk's files that the web
// gateway turns into the download; a file name read from storage.db (which
// lives on removable media) reaches a descriptor only in the recorder's own
// form.

#include "control/control_archive.h"

#include <climits>
#include <string>
#include <vector>

#include "common/common_function.h"
#include "common/constants.h"
#include "common/database/database_lock.h"
#include "common/database/sql_text.h"
#include "common/errors.h"
#include "common/recorded_file_name.h"
#include "control/export_names.h"
#include "control/stream_ports.h"
#include "control/time_zone.h"

namespace {

// Chunks in one reply: a page stays far below the bus's message size.
constexpr long long kMaxChunkListPage = 1000;

// Column lists (functions: the names are constants of another unit).
std::vector<std::string> RecordColumns() {
    return {kRecordId, kRecordStartTime, kRecordStopTime, kRecordDuration, kRecordSize, kRecordFinish};
}
std::vector<std::string> AudioProfileColumns() {
    return {kAudioCodec, kAudioSamplerate, kAudioChannelCount, kAudioManipulation};
}
std::vector<std::string> VideoProfileColumns() {
    return {kVideoFramerate,   kVideoCodec,        kVideoBitrate, kVideoGrayscale,
            kVideoDeinterlace, kVideoManipulation, kVideoFormatId};
}
std::vector<std::string> ChunkListColumns() {
    return {kChunkAudioSize, kChunkVideoSize, kChunkVideoIndexSize, kChunkStartTime,  kChunkId,    kChunkStopTime,
            kRecordId,       kChunkDuration,  kChunkImportance,     kChunkProtected, kChunkFinish};
}
std::vector<std::string> ArchiveStreamColumns() {
    return {kArchiveStreamUrl, kArchiveStreamPort, kStreamType, kChunkId, kStorageSlotId};
}

long long ReadSlotId(const Variant& request, const std::string& where) {
    return GetInt64Field(kStorageSlotId, request, 0, kStorageSlotCount - 1, where);
}

std::string SlotDatabasePath(long long slot) { return GetStorageSlotPath(static_cast<unsigned>(slot)) + kStorageDatabaseFile; }

// The slot's storage.db; STORAGE_DATABASE_EMPTY when the slot holds none (no
// medium mounted).
LockDatabaseType OpenSlotDatabase(long long slot, const std::string& where) {
    const std::string path = SlotDatabasePath(slot);
    if (!FileExists(path)) ThrowError(SOURCE_BUSINESS, ErrorDetails(STORAGE_DATABASE_EMPTY), where);
    return MakeLockDatabase(path);
}

// "(start+duration)>value": the row ends after the value.
std::string EndsAfter(const std::string& start, const std::string& duration, long long value) {
    return "(" + CheckSqlName(start) + "+" + CheckSqlName(duration) + ")>" + FormatSqlInteger(value);
}
std::string StartsBefore(const std::string& start, long long value) {
    return CheckSqlName(start) + "<" + FormatSqlInteger(value);
}

// Another daemon's answer as the command's result: anything but an OK answer
// (a refusal, an error map of its own, no answer at all) fails the command
// with the callee's code and message.
Variant CalleeResult(const Variant& answer, const std::string& member, const std::string& where) {
    if (!answer.is<MapVariant>()) ThrowError(SOURCE_BUSINESS, ErrorDetails(UNKNOWN, member), where);
    if (GetFieldOr(kReturnCode, answer, Variant()) != Variant(OK)) ThrowError(SOURCE_BUSINESS, answer, where);
    return answer;
}

// Adds the profile columns of the record's video and audio rows, and the
// video format's size from the catalog.
void AddRecordProfiles(const LockDatabaseType& storage, MapVariant& record, const std::string& where) {
    const std::string recordId = std::to_string(GetInt64Field(kRecordId, record, 0, kMaxId, where));
    auto merge = [&record](const Variant& row) {
        if (!row.is<MapVariant>()) return;
        for (const auto& [key, value] : row.get<MapVariant>()) record.emplace(key, value);
    };
    if (storage->CheckId(kAudioProfile, kAudioProfileId, recordId, kDatabaseTimeout)) {
        merge(storage->GetCommand(kAudioProfile, AudioProfileColumns(), {WhereEqual(kAudioProfileId, recordId)}, 1,
                                  kDatabaseTimeout));
        record.emplace(kAudioManipulation, 0LL);  // stored empty: no manipulation
    }
    if (storage->CheckId(kVideoProfile, kVideoProfileId, recordId, kDatabaseTimeout)) {
        merge(storage->GetCommand(kVideoProfile, VideoProfileColumns(), {WhereEqual(kVideoProfileId, recordId)}, 1,
                                  kDatabaseTimeout));
        record.emplace(kVideoManipulation, 0LL);
        // A format the catalog does not know reports no size.
        const auto format = VideoFormatCatalog.find(
            static_cast<int>(GetInt64Field(kVideoFormatId, record, 0, INT_MAX, where)));
        if (format != VideoFormatCatalog.end()) {
            record.emplace(kVideoHeight, static_cast<long long>(format->second.height));
            record.emplace(kVideoWidth, static_cast<long long>(format->second.width));
        }
    }
}

// --- export descriptors

// The slot a request names, of any number: a slot outside the table has no
// mount path.
long long ReadAnySlot(const Variant& request, const std::string& where) {
    return GetInt64Field(kStorageSlotId, request, LLONG_MIN, LLONG_MAX, where);
}

// The mount path of slot 0, 1 or 2; empty for any other number.
std::string SlotMountPath(long long slot) {
    return slot >= 0 && slot < static_cast<long long>(kStorageSlotCount) ? GetStorageSlotPath(static_cast<unsigned>(slot))
                                                                         : std::string();
}

// A file name of the chunk row, only in the recorder's own form.
std::string ReadRecordedName(const std::string& key, const Variant& chunk, const std::string& where) {
    const std::string name = GetStringField(key, chunk, where);
    if (!vorn::IsRecordedFileName(name)) ThrowError(SOURCE_BUSINESS, ErrorDetails(ARGUMENT, key), where);
    return name;
}

Variant ReadChunkRow(const LockDatabaseType& storage, long long chunkId, const std::vector<std::string>& columns) {
    return storage->GetCommand(kChunk, columns, {WhereEqual(kChunkId, chunkId)}, 1, kDatabaseTimeout);
}

// An offset into a chunk (seconds, as its duration) must not lie past the
// chunk's end. A chunk the slot does not show, or one without a duration yet,
// is left for the playback daemon to refuse as before.
void CheckChunkOffset(long long slot, long long chunkId, long long offset, const std::string& where) {
    if (offset == 0 || !FileExists(SlotDatabasePath(slot))) return;
    const Variant duration = GetFieldOr(
        kChunkDuration, ReadChunkRow(MakeLockDatabase(SlotDatabasePath(slot)), chunkId, {kChunkDuration}), Variant());
    if (duration.is<long long>() && offset > duration.get<long long>()) {
        ThrowError(SOURCE_BUSINESS, ErrorDetails(ARGUMENT, kChunkOffset), where);
    }
}

// The chunk's row; NO_EXPORT_FILE naming the chunk when the slot has none.
Variant ReadExportedChunk(const LockDatabaseType& storage, long long chunkId, const std::string& slotPath,
                          const std::vector<std::string>& columns, const std::string& where) {
    Variant chunk = ReadChunkRow(storage, chunkId, columns);
    if (!chunk.is<MapVariant>()) {
        ThrowError(SOURCE_BUSINESS, ErrorDetails(NO_EXPORT_FILE, "no chunk " + std::to_string(chunkId) + " in " + slotPath),
                   where);
    }
    return chunk;
}

// The video keys of a descriptor; the record must have video.
void AddVideoPart(const LockDatabaseType& storage, const std::string& recordId, const Variant& chunk,
                  MapVariant& descriptor, const std::string& where) {
    if (!storage->CheckId(kVideoProfile, kVideoProfileId, recordId, kDatabaseTimeout)) {
        ThrowError(SOURCE_BUSINESS, ErrorDetails(NO_EXPORT_FILE, "no " + kVideoProfile + " " + recordId), where);
    }
    const Variant profile = storage->GetCommand(kVideoProfile, {kVideoFormatId, kVideoFramerate, kVideoCodec},
                                                {WhereEqual(kVideoProfileId, recordId)}, 1, kDatabaseTimeout);
    const long long formatId = GetInt64Field(kVideoFormatId, profile, 0, kMaxId, where);
    const Variant format = storage->GetCommand(kVideoFormat, {kVideoHeight, kVideoWidth},
                                               {WhereEqual(kVideoFormatId, formatId)}, 1, kDatabaseTimeout);
    if (!format.is<MapVariant>()) {
        ThrowError(SOURCE_BUSINESS, ErrorDetails(NO_EXPORT_FILE, "no " + kVideoFormat + " " + std::to_string(formatId)),
                   where);
    }
    descriptor[kVideoFramerate] = GetInt64Field(kVideoFramerate, profile, 0, kMaxId, where);
    descriptor[kVideoCodec] = GetStringField(kVideoCodec, profile, where);
    descriptor[kVideoHeight] = GetInt64Field(kVideoHeight, format, 0, kMaxId, where);
    descriptor[kVideoWidth] = GetInt64Field(kVideoWidth, format, 0, kMaxId, where);
    descriptor[kChunkVideoIndexFileName] = ReadRecordedName(kChunkVideoIndexFileName, chunk, where);
    descriptor[kChunkVideoFileName] = ReadRecordedName(kChunkVideoFileName, chunk, where);
}

// The audio keys of a descriptor; false (nothing added) when the record has
// no audio.
bool AddAudioPart(const LockDatabaseType& storage, const std::string& recordId, const Variant& chunk,
                  MapVariant& descriptor, const std::string& where) {
    if (!storage->CheckId(kAudioProfile, kAudioProfileId, recordId, kDatabaseTimeout)) return false;
    // A record with sound can still hold a chunk without its sound file:
    // when one stream starts a whole chunk late, the recorder closes the
    // other's first chunk alone. Such a chunk exports as one without sound.
    const Variant audioName = GetFieldOr(kChunkAudioFileName, chunk, Variant());
    if (!audioName.is<std::string>() || audioName.get<std::string>().empty()) return false;
    const Variant profile = storage->GetCommand(kAudioProfile, {kAudioSamplerate, kAudioChannelCount, kAudioCodec},
                                                {WhereEqual(kAudioProfileId, recordId)}, 1, kDatabaseTimeout);
    descriptor[kChunkAudioFileName] = ReadRecordedName(kChunkAudioFileName, chunk, where);
    descriptor[kAudioSamplerate] = GetInt64Field(kAudioSamplerate, profile, 0, kMaxId, where);
    descriptor[kAudioChannelCount] = GetInt64Field(kAudioChannelCount, profile, 0, kMaxId, where);
    descriptor[kAudioCodec] = GetStringField(kAudioCodec, profile, where);
    return true;
}

// The description fields a WSD file carries, checked in this order.
struct WsdField {
    const std::string& key;
    bool numeric;
    long long lower;        // numbers: the range, tested as unsigned
    long long upper;
    long long emptyValue;   // numbers: the value of an empty text, -1 when empty is refused
    const char* extra;      // texts: characters allowed besides letters and digits
    unsigned maxLength;     // texts: characters
};

const std::vector<WsdField>& WsdFields() {
    static const std::vector<WsdField> fields = {
        {kRegistrationNumber, false, 0, 0, 0, "_- {}", 16},
        {kTeamIndex, true, 0, 65535, 0, "", 0},
        {kStationIndex, true, 0, 65535, 0, "", 0},
        {kChannelIndex, true, 1, 8, 1, "", 0},
        {kStationMode, true, 0, 3, -1, "", 0},
        {kStationType, true, 0, 4, -1, "", 0},
        {kCompressionType, true, 0, 2, -1, "", 0},
        {kOperatorName, false, 0, 0, 0, "._- {}", 4},
        {kNumberA, false, 0, 0, 0, "._- {}", 20},
        {kNumberB, false, 0, 0, 0, "._- {}", 20},
        {kSms, false, 0, 0, 0, "._- {}", 66},
    };
    return fields;
}

void AddWsdFields(const Variant& request, MapVariant& descriptor, const std::string& where) {
    for (const WsdField& field : WsdFields()) {
        // A number may come as such; its text as before.
        const bool isNumber = field.numeric && GetFieldOr(field.key, request, Variant()).is<long long>();
        const std::string text =
            isNumber ? std::to_string(GetInt64Field(field.key, request, LLONG_MIN, LLONG_MAX, where))
                     : GetStringField(field.key, request, where);
        if (!field.numeric) {
            const std::string allowed = kCyrillicLetters + kLatinLetters + kDigits + field.extra;
            if (!CheckAllowedText(text, allowed, field.maxLength)) {
                ThrowError(SOURCE_BUSINESS, ErrorDetails(ARGUMENT, field.key), where);
            }
            descriptor[field.key] = text;
            continue;
        }
        if (text.empty() && field.emptyValue < 0) ThrowError(SOURCE_BUSINESS, ErrorDetails(ARGUMENT, field.key), where);
        const long long value = text.empty() ? field.emptyValue : std::stoll(text, nullptr, 10);
        const auto asUnsigned = static_cast<unsigned long long>(value);
        if (asUnsigned < static_cast<unsigned long long>(field.lower) ||
            asUnsigned > static_cast<unsigned long long>(field.upper)) {
            ThrowError(SOURCE_BUSINESS, ErrorDetails(ARGUMENT, field.key), where);
        }
        descriptor[field.key] = value;
    }
}

// The configured zone's offset, read before any slot database is locked
// (config.db is always locked first).
int ConfiguredZoneOffset(const std::string& where) {
    std::string zone;
    {
        auto config = MakeLockDatabase(kConfigDatabasePath);
        zone = GetStringField(kTimezone, config->GetCommand(kTimeConfig, {kTimezone}, {}, 1, kDatabaseTimeout), where);
    }
    return GetTimeZoneOffset(zone);
}

bool IsExportType(const std::string& type) {
    for (const auto& known : ExportTypes) {
        if (known == type) return true;
    }
    return false;
}

// Every step of a download description; any failure is the caller's.
Variant DescribeChunk(const Variant& request, const std::string& where) {
    const long long chunkId = GetInt64Field(kChunkId, request, 0, kMaxId, where);
    const std::string type = GetStringField(kExportType, request, where);
    const std::string session = GetStringField(kSession, request, where);
    const std::string pattern = GetStringField(kDeviceExportPattern, request, where);
    if (!vorn::CheckExportPattern(pattern)) ThrowError(SOURCE_BUSINESS, ErrorDetails(ARGUMENT, kDeviceExportPattern), where);
    const long long slot = ReadAnySlot(request, where);
    const std::string mountPath = SlotMountPath(slot);
    if (!IsExportType(type)) ThrowError(SOURCE_BUSINESS, ErrorDetails(ARGUMENT, kExportType), where);
    if (mountPath.empty() || !FileExists(mountPath + kStorageDatabaseFile)) {
        ThrowError(SOURCE_BUSINESS, ErrorDetails(STORAGE_DATABASE_EMPTY, "slot " + std::to_string(slot)), where);
    }
    const int zoneOffset = ConfiguredZoneOffset(where);

    MapVariant descriptor{{kExportType, type}, {kChunkId, chunkId}, {kSession, session}, {kRecordPath, mountPath}};
    {
        auto storage = MakeLockDatabase(mountPath + kStorageDatabaseFile);
        const Variant chunk = ReadExportedChunk(storage, chunkId, mountPath,
                                                {kRecordId, kChunkStartTime, kChunkVideoIndexFileName,
                                                 kChunkVideoFileName, kChunkAudioFileName},
                                                where);
        const std::string recordId = std::to_string(GetInt64Field(kRecordId, chunk, 0, kMaxId, where));
        if (type == kWsdType) AddWsdFields(request, descriptor, where);
        if (type == kAviType || type == kRawVideoType) AddVideoPart(storage, recordId, chunk, descriptor, where);
        if (type != kRawVideoType && !AddAudioPart(storage, recordId, chunk, descriptor, where) && type != kAviType) {
            ThrowError(SOURCE_BUSINESS, ErrorDetails(NO_EXPORT_FILE, "no " + kAudioProfile + " " + recordId), where);
        }
        descriptor[kChunkStartTime] = GetInt64Field(kChunkStartTime, chunk, 0, kMaxId, where);
        descriptor[kExportName] = CollapseOffWords(
            vorn::ExpandExportPattern(pattern, vorn::MakeInstantiationTemplate(storage, chunkId, zoneOffset)));
    }
    auto config = MakeLockDatabase(kConfigDatabasePath);
    config->SetCommand(kDeviceConfigure, "0", MapVariant{{kDeviceExportPattern, pattern}}, kDatabaseTimeout);
    return descriptor;
}

}  // namespace

// --- records and chunks

Variant ArchivePart::GetRecordList(const Variant& request) {
    const std::string where = WHERE;
    const long long channel = GetInt64Field(kRecordChannelId, request, 0, kMaxId, where);
    const long long slot = ReadSlotId(request, where);
    {
        auto config = MakeLockDatabase(kConfigDatabasePath);
        if (!config->CheckId(kRecordChannelList, kRecordChannelId, std::to_string(channel), kDatabaseTimeout)) {
            ThrowError(SOURCE_BUSINESS, ErrorDetails(ARGUMENT, kRecordChannelId), where);
        }
    }
    std::vector<std::string> terms{WhereEqual(kRecordChannelId, channel)};
    if (HasField(kStopTimestamp, request)) {
        terms.push_back(StartsBefore(kRecordStartTime, GetInt64Field(kStopTimestamp, request, 0, kMaxId, where)));
    }
    if (HasField(kStartTimestamp, request)) {
        terms.push_back(
            EndsAfter(kRecordStartTime, kRecordDuration, GetInt64Field(kStartTimestamp, request, 0, kMaxId, where)));
    }
    auto storage = OpenSlotDatabase(slot, where);
    VectorVariant records;
    for (const Variant& row : RowsOf(storage->GetCommand(kRecord, RecordColumns(), terms, 0, kDatabaseTimeout))) {
        MapVariant record = row.get<MapVariant>();
        AddRecordProfiles(storage, record, where);
        records.push_back(std::move(record));
    }
    return MapVariant{{kRecordList, std::move(records)}};
}

// One page of the slot's chunks in the order they were recorded, with the
// number of chunks the filters match, so that a client can walk every page.
Variant ArchivePart::GetChunkList(const Variant& request) {
    const std::string where = WHERE;
    const long long slot = ReadSlotId(request, where);
    auto storage = OpenSlotDatabase(slot, where);
    std::vector<std::string> terms;
    if (HasField(kRecordId, request)) terms.push_back(WhereEqual(kRecordId, GetInt64Field(kRecordId, request, 0, kMaxId, where)));
    if (HasField(kStartTimestamp, request)) {
        terms.push_back(
            EndsAfter(kChunkStartTime, kChunkDuration, GetInt64Field(kStartTimestamp, request, 0, kMaxId, where)));
    }
    if (HasField(kStopTimestamp, request)) {
        terms.push_back(StartsBefore(kChunkStartTime, GetInt64Field(kStopTimestamp, request, 0, kMaxId, where)));
    }
    if (HasField(kChunkImportance, request)) {
        terms.push_back(WhereEqual(kChunkImportance, GetInt64Field(kChunkImportance, request, 0, kMaxImportance, where)));
    }
    if (HasField(kChunkProtected, request)) {
        terms.push_back(WhereEqual(kChunkProtected, GetInt64Field(kChunkProtected, request, 0, 1, where)));
    }
    const long long offset =
        HasField(kChunkListOffset, request) ? GetInt64Field(kChunkListOffset, request, 0, INT_MAX, where) : 0;
    const long long count = HasField(kChunkListCount, request)
                                ? GetInt64Field(kChunkListCount, request, 1, kMaxChunkListPage, where)
                                : kMaxChunkListPage;

    const long long total = storage->GetCommandSize(kChunk, terms, kDatabaseTimeout);
    VectorVariant chunks = RowsOf(storage->GetCommand({kChunk}, ChunkListColumns(), terms,
                                                      {static_cast<int>(offset), static_cast<int>(count)},
                                                      {kChunkStartTime, true}, kDatabaseTimeout));
    return MapVariant{{kChunkList, std::move(chunks)}, {kChunkListTotal, total}};
}

Variant ArchivePart::SetChunkParameters(const Variant& request) {
    const std::string where = WHERE;
    const long long chunkId = GetInt64Field(kChunkId, request, 0, kMaxId, where);
    const long long importance = GetInt64Field(kChunkImportance, request, 0, kMaxImportance, where);
    const long long isProtected = GetInt64Field(kChunkProtected, request, 0, 1, where);
    const long long slot = ReadSlotId(request, where);
    auto storage = OpenSlotDatabase(slot, where);
    const std::string id = std::to_string(chunkId);
    if (!storage->CheckId(kChunk, kChunkId, id, kDatabaseTimeout)) {
        ThrowError(SOURCE_BUSINESS, ErrorDetails(CHUNK_USE, kChunkId), where);
    }
    storage->SetCommand(kChunk, id, MapVariant{{kChunkImportance, importance}, {kChunkProtected, isProtected}},
                        kDatabaseTimeout);
    return Variant();
}

// The media daemon deletes the chunk. A chunk still being written is refused
// here: its files are open in the recorder, and deleting them would lose the
// rest of the recording and leave the chunk's close without a row.
Variant ArchivePart::DeleteChunk(const Variant& request) {
    const std::string where = WHERE;
    const long long chunkId = GetInt64Field(kChunkId, request, 0, kMaxId, where);
    const long long slot = ReadSlotId(request, where);
    if (FileExists(SlotDatabasePath(slot))) {
        auto storage = MakeLockDatabase(SlotDatabasePath(slot));
        const Variant row = ReadChunkRow(storage, chunkId, {kChunkFinish});
        if (row.valid() && GetFieldOr(kChunkFinish, row, Variant(0LL)) != Variant(1LL)) {
            ThrowError(SOURCE_BUSINESS, ErrorDetails(CHUNK_USE, kChunkId), where);
        }
    }
    const Variant answer =
        CallModule(kMediadBusName, kStorageDeleteChunkMember, MapVariant{{kChunkId, chunkId}, {kStorageSlotId, slot}});
    return CalleeResult(answer, kStorageDeleteChunkMember, where);
}

// --- playback

Variant ArchivePart::StartArchiveStream(const Variant& request) {
    const std::string where = WHERE;
    const long long chunkId = GetInt64Field(kChunkId, request, 0, kMaxId, where);
    const long long chunkOffset = GetInt64Field(kChunkOffset, request, 0, kMaxId, where);
    const long long slot = ReadSlotId(request, where);
    const std::string streamType = GetStringField(kStreamType, request, where);
    CheckChunkOffset(slot, chunkId, chunkOffset, where);
    {
        auto config = MakeLockDatabase(kConfigDatabasePath);
        if (streamType != StreamTypeCatalog.at(0)) ThrowError(SOURCE_BUSINESS, ErrorDetails(ARGUMENT, kStreamType), where);
        const long long port = GetInt64Field(kArchiveStreamPort, request, 1024, 65535, where);
        // A live stream's port is taken whether that stream runs or not, and
        // the system's services keep theirs.
        if (IsSystemPort(port) ||
            config->GetCommandSize(kStreamList, {WhereEqual(kStreamPort, port)}, kDatabaseTimeout) > 0) {
            ThrowError(SOURCE_BUSINESS, ErrorDetails(PORT_USE, kArchiveStreamPort), where);
        }
        config->SetCommand(kArchiveStream, "0",
                           MapVariant{{kArchiveStreamPort, port},
                                      {kChunkId, chunkId},
                                      {kChunkOffset, chunkOffset},
                                      {kStorageSlotId, slot},
                                      {kStreamType, streamType}},
                           kDatabaseTimeout);
    }
    // The playback daemon reads what to play from the row written above.
    return CalleeResult(CallModule(kReplaydBusName, kArchiveStartMember, Variant()), kArchiveStartMember, where);
}

Variant ArchivePart::StopArchiveStream(const Variant&) {
    return CalleeResult(CallModule(kReplaydBusName, kArchiveStopMember, Variant()), kArchiveStopMember, WHERE);
}

Variant ArchivePart::GetArchiveStreamInfo(const Variant&) {
    auto config = MakeLockDatabase(kConfigDatabasePath);
    return config->GetCommand(kArchiveStream, ArchiveStreamColumns(), {WhereEqual(kArchiveStreamId, 0LL)}, 1,
                              kDatabaseTimeout);
}

// --- exports

// Whatever fails, the client learns only that there is no such export (the
// gateway answers 404 without a body); the log line says why.
Variant ArchivePart::GetChunk(const Variant& request) {
    const std::string where = WHERE;
    try {
        return DescribeChunk(request, where);
    } catch (...) {
        const Variant details = std::get<1>(ExceptionHandler(false));
        const Variant code = GetFieldOr(kReturnCode, details, Variant());
        const Variant message = GetFieldOr(kReturnMessage, details, Variant(""));
        std::string reason = code.is<long long>() ? CodeName(code.get<long long>()) : "UNKNOWN";
        if (code == Variant(static_cast<long long>(NO_EXPORT_FILE))) reason.clear();
        if (message.is<std::string>() && !message.get<std::string>().empty()) {
            reason += (reason.empty() ? "" : " ") + message.get<std::string>();
        }
        ThrowError(SOURCE_BUSINESS, ErrorDetails(NO_EXPORT_FILE, reason), where);
    }
}

Variant ArchivePart::GetOscillogram(const Variant& request) {
    const std::string where = WHERE;
    const long long chunkId = GetInt64Field(kChunkId, request, 0, kMaxId, where);
    const std::string mountPath = SlotMountPath(ReadAnySlot(request, where));
    if (mountPath.empty() || !FileExists(mountPath + kStorageDatabaseFile)) {
        ThrowError(SOURCE_BUSINESS, ErrorDetails(ARGUMENT), where);
    }
    auto storage = MakeLockDatabase(mountPath + kStorageDatabaseFile);
    const Variant chunk = ReadChunkRow(storage, chunkId, {kRecordId, kChunkAudioFileName});
    MapVariant descriptor{{kExportType, kOscType}, {kChunkId, chunkId}, {kRecordPath, mountPath}};
    AddAudioPart(storage, std::to_string(GetInt64Field(kRecordId, chunk, 0, kMaxId, where)), chunk, descriptor, where);
    descriptor[kExportName] = kOscType;
    return descriptor;
}

// The gateway ends the download it runs for this session.
Variant ArchivePart::StopChunkExport(const Variant& request) {
    return MapVariant{{kSession, GetStringField(kSession, request, WHERE)}};
}

// The gateway answers with its own list of running downloads.
Variant ArchivePart::GetChunkInfo(const Variant&) { return Variant(); }

// The types a client offers; the raw types stay available to "get_chunk".
Variant ArchivePart::GetExportTypeList(const Variant&) {
    VectorVariant types;
    for (const auto& type : ExportTypes) {
        if (type != kRawVideoType && type != kRawAudioType) types.push_back(MapVariant{{kExportType, type}});
    }
    return MapVariant{{kExportTypeList, std::move(types)}};
}

Variant ArchivePart::GetExportPatternList(const Variant&) {
    VectorVariant tokens;
    for (const auto& token : ExportFileNameFields) tokens.push_back(MapVariant{{kExportPatternName, token}});
    return MapVariant{{kExportPatternList, std::move(tokens)}};
}

Variant ArchivePart::GetCurrentExportPattern(const Variant&) {
    auto config = MakeLockDatabase(kConfigDatabasePath);
    return config->GetCommand(kDeviceConfigure, {kDeviceExportPattern}, {WhereEqual(kDeviceConfigureId, 0LL)}, 1,
                              kDatabaseTimeout);
}
