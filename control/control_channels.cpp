// Record channels and live streams (the recording triggers are in control_triggers.cpp).
//
// The handlers write the channel's rows in config.db, release the database
// and then tell the media daemon, by a method call it answers or by a
// broadcast. A media daemon that refuses or does not answer fails the
// command with its code: what was written stays, and the client learns that
// the channel did not follow.

#include "control/control_channels.h"

#include <algorithm>
#include <array>
#include <limits>
#include <string>

#include "common/bootloader.h"
#include "common/constants.h"
#include "common/database/database_lock.h"
#include "common/devices/signal_probes.h"
#include "common/errors.h"
#include "common/storage_slots.h"
#include "control/callee_answer.h"
#include "control/stream_ports.h"
#include "control/table_list.h"

namespace {

// Range of the max_duration field accepted by SetRecordChannelConfiguration.
constexpr long long kShortestChunk = 300;
constexpr long long kLongestChunk = 1800;
// Ports below 1024 are refused; 65535 is the highest port number.
constexpr long long kMinStreamPort = 1024;
constexpr long long kMaxStreamPort = 65535;
// The bitrate is asked for only when the channel has a video source.
constexpr long long kMinStreamBitrate = 100000;
constexpr long long kMaxStreamBitrate = 1000000;
// A live stream needs at least one frame a second: 0 would make the encoder's
// rate 0/1, which is no rate at all.
constexpr long long kMinStreamFramerate = 1;
// A video source id of -1 means the channel has no video; valid ids therefore run from -1 to 1.
constexpr long long kNoVideo = -1;
constexpr long long kMaxVideoSource = 1;

// A trigger whose state equals this value counts as a request to record in GetRecordChannelState.
constexpr long long kTriggerActive = 2;

// "record_state": no recording asked, asked and written, asked but no slot records.
constexpr long long kNotAsked = 0;
constexpr long long kRecording = 1;
constexpr long long kAskedWithoutSlot = 2;
// "record_enable" as reported: the stored flag 1 shows as 2.
constexpr long long kReportedRecordEnable = 2;

// Both helpers throw a business error, and being noreturn they can end a plain if with no else or
// return after them.
[[noreturn]] void ThrowArgument(const std::string& message, const std::string& where) {
    ThrowError(SOURCE_BUSINESS, ErrorDetails(ARGUMENT, message), where);
}

[[noreturn]] void ThrowPortUse(const std::string& where) {
    ThrowError(SOURCE_BUSINESS, ErrorDetails(PORT_USE, kStreamPort), where);
}

// Only the range 0 to kMaxId is checked here; whether the channel exists is left to the caller.
long long ReadChannelId(const Variant& request, const std::string& where) {
    return GetInt64Field(kRecordChannelId, request, 0, kMaxId, where);
}

Variant ChannelBody(long long channel) { return MapVariant{{kRecordChannelId, channel}}; }

// Each call takes and releases its own lock, so two calls are not atomic together.
void SetChannelRow(long long channel, const MapVariant& values) {
    auto database = MakeLockDatabase(kConfigDatabasePath);
    database->SetCommand(kRecordChannelList, std::to_string(channel), values, kDatabaseTimeout);
}

bool ChannelExists(long long channel) {
    auto database = MakeLockDatabase(kConfigDatabasePath);
    return database->CheckId(kRecordChannelList, kRecordChannelId, std::to_string(channel), kDatabaseTimeout);
}

// What the probes of the analogue inputs read besides the bus: the board's
// revision and one source row of config.db, released before they return.
ProbeSettingsSource BoardProbeSettings() {
    // Each row read takes the database lock for that read alone and asks for at most one row
    // matching the id.
    return {[] { return GetHardwareRevision(); },
            [](const std::string& table, const std::string& idColumn, std::int64_t id) {
                auto database = MakeLockDatabase(kConfigDatabasePath);
                return database->GetCommand(table, {}, {WhereEqual(idColumn, id)}, 1, kDatabaseTimeout);
            }};
}

// The highest frame rate of a video format; a format the catalog does not
// hold cannot be streamed.
long long MaxFramerateOf(long long format, const std::string& where) {
    // Guards the narrowing cast below, so a value above int's maximum is refused rather than
    // turned into a different key.
    if (format > std::numeric_limits<int>::max()) ThrowArgument(kVideoFormatId, where);
    const auto entry = VideoFormatCatalog.find(static_cast<int>(format));
    if (entry == VideoFormatCatalog.end()) ThrowArgument(kVideoFormatId, where);
    // The rate found becomes the upper bound of the requested frame rate in StartStream: a format
    // with 25 admits 1 to 25.
    return entry->second.framerate;
}

// Matches the requested name against the catalog's values, not its keys.
bool IsStreamType(const std::string& type) {
    return std::any_of(StreamTypeCatalog.begin(), StreamTypeCatalog.end(),
                       [&type](const auto& entry) { return entry.second == type; });
}

// The three setting commands end in the media daemon rebuilding the channel
// from its row; its answer is the command's.
Variant ResetChannel(CommandPart& part, long long channel, const std::string& where) {
    return RequireSuccess(part.CallModule(kMediadBusName, kResetChannelMember, ChannelBody(channel)), kMediadBusName,
                          kResetChannelMember, where);
}

}  // namespace

// Only these nine columns of each channel row are listed.
Variant ChannelsPart::GetRecordChannelList(const Variant&) {
    return TableList(kConfigDatabasePath, kRecordChannelList,
                     {kRecordChannelId, kRecordChannelEnable, kRecordEnable, kRecordImportance, kMaxDuration,
                      kAudioSourceId, kVideoSourceId, kRecordChannelTimersEnable, kRecordChannelTimeStart},
                     kRecordChannelList);
}

// Reads the three trigger states and record_enable from one row under one lock, then probes the
// inputs after the lock is gone.
Variant ChannelsPart::GetRecordChannelState(const Variant& request) {
    const std::string where = WHERE;
    const long long channel = ReadChannelId(request, where);
    // Pointers to the shared string constants, set up once, so the loop neither copies nor repeats
    // the names.
    static const std::array<const std::string*, 3> kTriggers = {&kRecordTimerState, &kRecordAudioActivityDetectorState,
                                                               &kRecordVideoActivityDetectorState};
    MapVariant result;
    {
        auto database = MakeLockDatabase(kConfigDatabasePath);
        const Variant row = database->GetCommand(
            kRecordChannelList, {kRecordTimerState, kRecordAudioActivityDetectorState, kRecordVideoActivityDetectorState, kRecordEnable},
            {WhereEqual(kRecordChannelId, channel)}, 1, kDatabaseTimeout);
        // No row means the channel id is unknown, which is refused as an argument error.
        if (!row.IsMap()) ThrowArgument(kRecordChannelId, where);

        bool asked = false;
        for (const std::string* trigger : kTriggers) {
            const long long state = GetInt64Field(*trigger, row, 0, kMaxId, where);
            result[*trigger] = state;
            asked = asked || state == kTriggerActive;
        }
        const long long recordEnable = GetInt64Field(kRecordEnable, row, 0, 1, where);
        // With trigger states 0, 2 and 0, record_enable 0 and no slot recording, asked is true and
        // record_state becomes 2; a stored record_enable of 1 is reported as 2.
        result[kRecordEnable] = recordEnable == 1 ? kReportedRecordEnable : 0;
        asked = asked || recordEnable == 1;

        // Counts storage rows in the recording state across all slots, not only those of this
        // channel.
        const bool slotRecording =
            database->GetCommandSize(kStorageList, {WhereEqual(kStorageState, static_cast<long long>(vorn::STORAGE_STATE_RECORDING))}, kDatabaseTimeout) > 0;
        result[kRecordState] = !asked ? kNotAsked : slotRecording ? kRecording : kAskedWithoutSlot;
    }
    // The channel's id is also the id of its audio and its video source.
    const ProbeSettingsSource settings = BoardProbeSettings();
    // Only the first member of the pair AudioStateEnable returns is reported.
    result[kAudioState] = static_cast<long long>(AudioStateEnable(channel, settings).first);
    result[kVideoState] = static_cast<long long>(VideoStateEnable(channel, settings));
    return result;
}

Variant ChannelsPart::GetRecordChannelLevel(const Variant& request) {
    const std::string where = WHERE;
    const long long channel = ReadChannelId(request, where);
    // An unknown channel fails here without the media daemon being asked.
    if (!ChannelExists(channel)) ThrowArgument(kRecordChannelId, where);
    return RequireSuccess(CallModule(kMediadBusName, kRecordChannelGetLevelMember, ChannelBody(channel)),
                          kMediadBusName, kRecordChannelGetLevelMember, where);
}

Variant ChannelsPart::GetRTSPSessions(const Variant& request) {
    const std::string where = WHERE;
    const long long channel = ReadChannelId(request, where);
    if (!ChannelExists(channel)) ThrowArgument(kRecordChannelId, where);
    return RequireSuccess(CallModule(kMediadBusName, kRtspSessionsMember, ChannelBody(channel)), kMediadBusName,
                          kRtspSessionsMember, where);
}

// Start and stop change only the stored record_enable flag and broadcast an update with no answer
// awaited, so they return empty whatever the daemon does.
Variant ChannelsPart::StopRecordChannel(const Variant& request) {
    const long long channel = ReadChannelId(request, WHERE);
    SetChannelRow(channel, {{kRecordEnable, 0LL}});
    SendSignal(kUpdateChannelMember, ChannelBody(channel));
    return Variant();
}

Variant ChannelsPart::StartRecordChannel(const Variant& request) {
    const long long channel = ReadChannelId(request, WHERE);
    SetChannelRow(channel, {{kRecordEnable, 1LL}});
    SendSignal(kUpdateChannelMember, ChannelBody(channel));
    return Variant();
}

// Unlike start and stop, enabling and disabling wait for the media daemon's reset and fail with
// its code.
Variant ChannelsPart::EnableRecordChannel(const Variant& request) {
    const std::string where = WHERE;
    const long long channel = ReadChannelId(request, where);
    SetChannelRow(channel, {{kRecordChannelEnable, 1LL}});
    return ResetChannel(*this, channel, where);
}

Variant ChannelsPart::DisableRecordChannel(const Variant& request) {
    const std::string where = WHERE;
    const long long channel = ReadChannelId(request, where);
    SetChannelRow(channel, {{kRecordChannelEnable, 0LL}});
    return ResetChannel(*this, channel, where);
}

Variant ChannelsPart::SetRecordChannelConfiguration(const Variant& request) {
    const std::string where = WHERE;
    // All three fields are checked before the row is written, so one refused field stores nothing.
    const long long duration = GetInt64Field(kMaxDuration, request, kShortestChunk, kLongestChunk, where);
    const long long importance = GetInt64Field(kRecordImportance, request, 0, kMaxImportance, where);
    const long long channel = ReadChannelId(request, where);
    SetChannelRow(channel, {{kMaxDuration, duration}, {kRecordImportance, importance}});
    return ResetChannel(*this, channel, where);
}

Variant ChannelsPart::GetStreamList(const Variant&) {
    return TableList(kConfigDatabasePath, kStreamList, {}, kStreamList);
}

Variant ChannelsPart::GetStreamTypeList(const Variant&) {
    VectorVariant list;
    // The catalog's ids are dropped; only the type names are sent.
    for (const auto& [id, name] : StreamTypeCatalog) list.emplace_back(MapVariant{{kStreamType, name}});
    list.emplace_back(kStreamTypeList);
    return list;
}

// Checks and writes in one transaction, so nothing is stored unless every
// check passed; the media daemon is asked only after the commit.
Variant ChannelsPart::StartStream(const Variant& request) {
    const std::string where = WHERE;
    const long long channel = ReadChannelId(request, where);
    const std::string type = GetStringField(kStreamType, request, where);
    {
        auto database = MakeLockDatabaseTransaction(kConfigDatabasePath);
        const Variant channelRow = database->GetCommand(kRecordChannelList, {kVideoSourceId},
                                                        {WhereEqual(kRecordChannelId, channel)}, 1, kDatabaseTimeout);
        // An unknown channel is refused before the stream type is checked.
        if (!channelRow.IsMap()) ThrowArgument(kRecordChannelList, where);
        if (!IsStreamType(type)) ThrowArgument(kStreamType, where);

        const long long port = GetInt64Field(kStreamPort, request, kMinStreamPort, kMaxStreamPort, where);
        // A port is refused if the system uses it, if another channel's stream has it, or if the
        // archive stream has it; excluding this channel lets a stream start again on its own port.
        if (IsSystemPort(port)) ThrowPortUse(where);
        if (database->GetCommandSize(kStreamList,
                                     {WhereEqual(kStreamPort, port), WhereNotEqual(kRecordChannelId, channel)},
                                     kDatabaseTimeout) > 0 ||
            database->GetCommandSize(kArchiveStream, {WhereEqual(kArchiveStreamPort, port)}, kDatabaseTimeout) > 0) {
            ThrowPortUse(where);
        }

        const std::string id = std::to_string(channel);
        // The channel row gives the video source; -1 skips bitrate and frame rate altogether.
        const long long videoSource = GetInt64Field(kVideoSourceId, channelRow, kNoVideo, kMaxVideoSource, where);
        if (videoSource != kNoVideo) {
            const Variant sourceRow = database->GetCommand(kVideoSourceList, {kVideoFormatId},
                                                           {WhereEqual(kVideoSourceId, videoSource)}, 1, kDatabaseTimeout);
            const long long format = GetInt64Field(kVideoFormatId, sourceRow, 0, kMaxId, where);
            const long long bitrate = GetInt64Field(kStreamBitrate, request, kMinStreamBitrate, kMaxStreamBitrate, where);
            // The frame rate's upper bound comes from the source's format, so a format the catalog
            // lacks refuses the whole start.
            const long long framerate =
                GetInt64Field(kStreamFramerate, request, kMinStreamFramerate, MaxFramerateOf(format, where), where);
            database->SetCommand(kStreamList, id, MapVariant{{kStreamBitrate, bitrate}, {kStreamFramerate, framerate}},
                                 kDatabaseTimeout);
        }
        // Enable flag, port and type are written whether or not the channel has video.
        database->SetCommand(kStreamList, id, MapVariant{{kStreamEnable, 1LL}, {kStreamPort, port}, {kStreamType, type}},
                             kDatabaseTimeout);
        database->Commit();
    }
    // A start that gave no URL failed; the media daemon marks the row.
    const Variant answer = RequireSuccess(CallModule(kMediadBusName, kStartStreamMember, ChannelBody(channel)),
                                          kMediadBusName, kStartStreamMember, where);
    // A missing field yields an empty Variant, which fails the string test below just as an empty
    // URL does.
    const Variant url = GetFieldOr(kStreamUrl, answer, Variant());
    if (!url.is<std::string>() || url.get<std::string>().empty()) {
        ThrowError(SOURCE_BUSINESS, ErrorDetails(UNKNOWN, kMediadBusName + " " + kStartStreamMember + " gave no URL"),
                   where);
    }
    return answer;
}

Variant ChannelsPart::StopStream(const Variant& request) {
    const std::string where = WHERE;
    const long long channel = ReadChannelId(request, where);
    const std::string id = std::to_string(channel);
    {
        // The existence check and the write below use two separate locks, not one transaction.
        auto database = MakeLockDatabase(kConfigDatabasePath);
        // A channel with no stream row is refused before anything is written.
        if (!database->CheckId(kStreamList, kRecordChannelId, id, kDatabaseTimeout)) ThrowArgument(kRecordChannelId, where);
    }
    {
        auto database = MakeLockDatabase(kConfigDatabasePath);
        database->SetCommand(kStreamList, id, MapVariant{{kStreamEnable, 0LL}}, kDatabaseTimeout);
    }
    // The media daemon is asked only after the disabled flag is stored, and its answer becomes the
    // command's.
    return RequireSuccess(CallModule(kMediadBusName, kStopStreamMember, ChannelBody(channel)), kMediadBusName,
                          kStopStreamMember, where);
}
