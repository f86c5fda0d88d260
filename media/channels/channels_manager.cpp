/*
 * Creates one Channel per configured record channel, plus the elements the channels share. These
 * are a capture source and a recording encoder for each usable video source, and a streaming
 * encoder for each stream row. Each shared element starts with its pads closed until a channel
 * opens them. Lookup maps give, by source or channel id, non-owning pointers into the owning
 * vectors; AddChannel hands the right ones to a channel's Init and then plays the pipeline. The
 * other methods forward to one channel by id, with map at() throwing for an id the manager lacks,
 * or fan storage changes out to every channel.
 */
#include "media/channels/channels_manager.h"

#include <syslog.h>

#include <algorithm>

#include "common/common_function.h"
#include "common/constants.h"
#include "common/database/database_lock.h"
#include "common/errors.h"
#include "common/logging.h"
#include "common/storage_slots.h"

namespace vorn {
namespace {

// Closed: every buffer is dropped. Events are left alone, so that the sticky
// ones (stream start, caps, segment) stay on the pad in their order and reach
// the channel that opens it.
constexpr auto kClosedMask = static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_IDLE | GST_PAD_PROBE_TYPE_BLOCK |
                                                          GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST);

// Every row of a table, in ascending order of the first column.
VectorVariant ReadRows(const std::string& table, const std::vector<std::string>& columns) {
    const Variant result = MakeLockDatabase(kConfigDatabasePath)->GetCommand(table, columns, {}, 0, kDatabaseTimeout);
    if (result.is<VectorVariant>()) return result.get<VectorVariant>();
    // A single row can come back as a map rather than a vector, so it is wrapped; any other result
    // counts as no rows.
    if (result.is<MapVariant>()) return {result};
    return {};
}

// A text property value of a launch description, quoted so that whatever a
// configuration row holds stays one value.
std::string LaunchText(const std::string& text) {
    // Escapes each quote and backslash; for example, a"b\c becomes "a\"b\\c".
    std::string quoted = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') quoted += '\\';
        quoted += c;
    }
    return quoted + "\"";
}

// Compares against the catalog's values (the codec names), not its keys.
bool IsKnownCodec(const std::string& codec) {
    return std::any_of(VideoCodecCatalog.begin(), VideoCodecCatalog.end(),
                       [&codec](const auto& entry) { return entry.second == codec; });
}

}  // namespace

void CloseSharedPad(GstreamerElement* element, const std::string& pad) {
    // An element without that pad is skipped. Otherwise the probe keeps the pad closed until the
    // channel that takes the element opens it.
    if (GstreamerPad* wrapper = element->GetStaticPad(pad)) wrapper->AddProbe(kClosedMask, DropProbe, nullptr);
}

ChannelsManager::ChannelsManager(GstreamerElement* pipeline, Hooks hooks)
    : pipeline_(pipeline), hooks_(std::move(hooks)) {
    // A channel is made for every row, enabled or not; AddChannel later builds only the enabled
    // ones.
    for (const Variant& row : ReadRows(kRecordChannelList, {kRecordChannelId})) {
        const IdType id = GetInt64Field(kRecordChannelId, row, 0, INT64_MAX, WHERE);
        channels_[id] = std::make_unique<Channel>(id, hooks_.storage);
        // From then on, every detector event pushed for this channel calls the eventQueued hook on
        // the pushing thread.
        channels_[id]->Events().SetListener(hooks_.eventQueued);
    }
    // A failure leaves through the members' destructors: channels, then
    // encoders, then capture sources.
    MakeVideoSource();
    MakeRecordVideoEncoder();
    MakeStreamVideoEncoder();
}

ChannelsManager::~ChannelsManager() {
    // Channels are stopped first so every borrowed capture source and encoder goes back to the
    // pipeline before the elements are destroyed.
    for (auto& [id, channel] : channels_) channel->StopChannel();
    // The lookup maps hold non-owning pointers into the vectors below, so they are emptied before
    // the vectors free the elements.
    captureById_.clear();
    recordEncoderById_.clear();
    streamEncoderById_.clear();
    captureSources_.clear();
    encoders_.clear();
    channels_.clear();
}

void ChannelsManager::MakeVideoSource() {
    const VectorVariant rows = ReadRows(kVideoSourceList, {kVideoSourceId, kVideoFormatId});
    const Variant time =
        MakeLockDatabase(kConfigDatabasePath)->GetCommand(kTimeConfig, {kTimezone}, {}, 1, kDatabaseTimeout);
    // One timezone, read once from the time configuration, is used for every capture source.
    const std::string timezone = GetStringField(kTimezone, time, WHERE);
    // The element name and channel_id use the row's index i, not the source id; captureById_ maps
    // the id to the element.
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const IdType id = GetInt64Field(kVideoSourceId, rows[i], 0, INT64_MAX, WHERE);
        const long long formatId = GetInt64Field(kVideoFormatId, rows[i], 0, INT64_MAX, WHERE);
        const auto format = VideoFormatCatalog.find(static_cast<int>(formatId));
        // The lookup uses the value cast to int. This check therefore refuses a formatId beyond
        // int range even when its truncated value is in the catalog.
        if (formatId > INT32_MAX || format == VideoFormatCatalog.end()) {
            // No frame rate to capture at: the channels of this source cannot be built.
            LogEvent(LOG_ERR, SOURCE_GSTREAMER, ARGUMENT,
                     "video source " + std::to_string(id) + ": video_format_id " + std::to_string(formatId) +
                         " is not in the catalog");
            // No captureById_ entry is made, so AddChannel's at() throws for any channel of this
            // source.
            continue;
        }
        captureSources_.push_back(std::make_unique<GstreamerElement>(
            "mcfwcapture name=" + MakeChannelElementName(kVsrc, static_cast<long long>(i)) +
                " do-timestamp=false channel_id=" + std::to_string(i) + " overlay=true timezone=" + LaunchText(timezone) +
                " framerate=" + std::to_string(format->second.framerate) + "/1",
            pipeline_->GetElement()));
        CloseSharedPad(captureSources_.back().get(), "src");
        captureById_[id] = captureSources_.back().get();
    }
}

void ChannelsManager::MakeRecordVideoEncoder() {
    const VectorVariant rows = ReadRows(kVideoSourceList, {kVideoSourceId, kVideoFramerate, kVideoBitrate, kVideoCodec});
    // Recording encoders take the numbers 0 to rows-1; the streaming encoders are numbered after
    // them.
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const IdType id = GetInt64Field(kVideoSourceId, rows[i], 0, INT64_MAX, WHERE);
        const std::string codec = GetStringField(kVideoCodec, rows[i], WHERE);
        const long long framerate = GetInt64Field(kVideoFramerate, rows[i], 0, INT64_MAX, WHERE);
        const long long bitrate = GetInt64Field(kVideoBitrate, rows[i], 0, INT64_MAX, WHERE);
        // A codec the catalog lacks is refused by the channel's video branch;
        // the encoder itself is made so that the other sources still build.
        const std::string format = IsKnownCodec(codec) ? codec : VideoCodecCatalog.at(0);
        recordEncoderById_[id] = AddEncoder(static_cast<long long>(i), format, framerate, bitrate);
    }
}

void ChannelsManager::MakeStreamVideoEncoder() {
    const VectorVariant rows = ReadRows(kStreamList, {kRecordChannelId, kStreamFramerate, kStreamBitrate});
    const std::size_t videoSources = ReadRows(kVideoSourceList, {kVideoSourceId}).size();
    for (std::size_t i = 0; i < rows.size(); ++i) {
        // The map is keyed by record channel, not by video source, so each stream row gives its
        // channel its own encoder.
        const IdType channel = GetInt64Field(kRecordChannelId, rows[i], 0, INT64_MAX, WHERE);
        const long long framerate = GetInt64Field(kStreamFramerate, rows[i], 0, INT64_MAX, WHERE);
        // The stream bitrate is bounded to 100000..1000000, unlike the recording bitrate.
        const long long bitrate = GetInt64Field(kStreamBitrate, rows[i], 100000, 1000000, WHERE);
        // Stream encoders continue the numbering after the recording encoders. For example, with 2
        // video sources the stream rows get 2, 3, and so on, so their names and channel_id never
        // collide with encoders 0 and 1.
        const long long number = static_cast<long long>(videoSources + i);
        streamEncoderById_[channel] = AddEncoder(number, VideoCodecCatalog.at(0), framerate, bitrate);
    }
}

GstreamerElement* ChannelsManager::AddEncoder(long long number, const std::string& format, long long framerate,
                                              long long bitrate) {
    encoders_.push_back(std::make_unique<GstreamerElement>(
        "mcfwvenc name=" + MakeChannelElementName(kVideoEnc, number) + " format=" + format +
            " copy-on-output=true framerate=" + std::to_string(framerate) + "/1" + " bitrate=" +
            std::to_string(bitrate) + " channel_id=" + std::to_string(number),
        pipeline_->GetElement()));
    // With both pads closed, the encoder passes nothing until a channel takes it.
    CloseSharedPad(encoders_.back().get(), "sink");
    CloseSharedPad(encoders_.back().get(), "src");
    // encoders_ keeps ownership; the caller gets a non-owning pointer that stays valid for the
    // manager's lifetime.
    return encoders_.back().get();
}

void ChannelsManager::AddChannel(IdType id) {
    const Variant row = MakeLockDatabase(kConfigDatabasePath)
                            ->GetCommand(kRecordChannelList, {kRecordChannelEnable, kVideoSourceId},
                                         {WhereEqual(kRecordChannelId, id)}, 1, kDatabaseTimeout);
    // A disabled channel (record_channel_enable not 1) is left unbuilt, without an error.
    if (GetInt64Field(kRecordChannelEnable, row, 0, 1, WHERE) != 1) return;
    Channel& channel = *channels_.at(id);
    // The channel's own video source gives its capture source and recording
    // encoder; a channel without video borrows none.
    const IdType videoSource = GetInt64Field(kVideoSourceId, row, -1, INT64_MAX, WHERE);
    // For a video source that got no capture source, at() throws here and the channel is not
    // built.
    GstreamerElement* capture = videoSource == -1 ? nullptr : captureById_.at(videoSource);
    GstreamerElement* recordEncoder = videoSource == -1 ? nullptr : recordEncoderById_.at(videoSource);
    const auto stream = streamEncoderById_.find(id);
    channel.Init(pipeline_, recordEncoder, stream == streamEncoderById_.end() ? nullptr : stream->second, capture);
    // Sets the whole pipeline to PLAYING after each build, with the new bin now inside it.
    pipeline_->SetState(GST_STATE_PLAYING);
}

void ChannelsManager::StartChannel(IdType id) {
    Channel& channel = *channels_.at(id);
    // The recorder learns its slot as the slot is chosen: a leave of that
    // slot afterwards sends it on, and the start does not send it back.
    const auto send = [&channel](STORAGE_SLOT_ID_LIST slot) { channel.ChangeStorage(slot); };
    STORAGE_SLOT_ID_LIST slot = STORAGE_SLOT_NONE;
    // The chooseSlot hook picks the slot and calls send itself as the choice is made; without the
    // hook, the channel is told "no slot".
    if (hooks_.chooseSlot) {
        slot = hooks_.chooseSlot(send);
    } else {
        send(slot);
    }
    channel.StartChannel(slot);
    // A stream failure is logged inside StartStream and does not undo the channel that was just
    // started.
    StartStream(id);
}

void ChannelsManager::StopChannel(IdType id) { channels_.at(id)->StopChannel(); }

bool ChannelsManager::StartRecord(IdType id) { return channels_.at(id)->StartRecord(); }
bool ChannelsManager::UpdateChannel(IdType id) { return channels_.at(id)->UpdateChannel(); }
bool ChannelsManager::UpdateAcousto(IdType id) { return channels_.at(id)->UpdateAcousto(); }
bool ChannelsManager::UpdateMotion(IdType id) { return channels_.at(id)->UpdateMotion(); }

std::string ChannelsManager::StartStream(IdType id) {
    Channel& channel = *channels_.at(id);
    try {
        return channel.StartStream();
    } catch (...) {
        // Logged and swallowed, so a failed stream reaches the caller as ""; Channel::StartStream
        // has already left stream_enable at 2.
        ExceptionHandler(true);
        return "";
    }
}

void ChannelsManager::StopStream(IdType id) { channels_.at(id)->StopStream(); }
Variant ChannelsManager::GetLevels(IdType id) { return channels_.at(id)->GetLevels(); }
Variant ChannelsManager::GetSessions(IdType id) { return channels_.at(id)->GetSessions(); }

void ChannelsManager::ChangeStorage(STORAGE_SLOT_ID_LIST slot) {
    // An unbuilt channel returns false and is passed over; the results are not collected.
    for (auto& [id, channel] : channels_) channel->ChangeStorage(slot);
}

void ChannelsManager::ChangeStorageIf(STORAGE_SLOT_ID_LIST from, STORAGE_SLOT_ID_LIST to) {
    for (auto& [id, channel] : channels_) channel->ChangeStorageIf(from, to);
}

ChannelEvent ChannelsManager::GetEvent() {
    ChannelEvent event;
    // Returns the first event found in the map's iteration order, so one channel's queued events
    // all come out before the next channel's. The default ChannelEvent (id -1) means no channel
    // had one.
    for (auto& [id, channel] : channels_) {
        if (channel->Events().Pop(event)) return event;
    }
    return {};
}

void ChannelsManager::PushMessage(IdType id, const std::string& structureText) {
    // The text is parsed into the map that ProcessingCommand expects; an unknown id throws from
    // at() before any parsing reaches a channel.
    channels_.at(id)->ProcessingCommand(GstTextToVariant(structureText));
}

std::vector<IdType> ChannelsManager::ChannelIds() const {
    std::vector<IdType> ids;
    for (const auto& [id, channel] : channels_) ids.push_back(id);
    return ids;
}

}  // namespace vorn
