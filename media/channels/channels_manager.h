#pragma once
// Everything the record channels put into the media pipeline: one Channel
// per configured record channel, and the elements they borrow from a common
// stock, made once and created closed (their pads drop everything until a
// channel opens them):
//   vsrc_ch_id_i       "mcfwcapture" of video source row i
//   video_enc_ch_id_i  recording "mcfwvenc" of video source row i
//   video_enc_ch_id_V+i  streaming "mcfwvenc" of stream row i (V video sources)
//
// Channels, capture sources and encoders are found by id: a record channel
// by its "record_channel_id", a capture source and a recording encoder by
// "video_source_id", a streaming encoder by its stream row's
// "record_channel_id". A channel uses the capture source and recording
// encoder of its row's video source and the streaming encoder of its own
// stream row. An id the configuration does not hold raises
// std::out_of_range (or FindException for a channel without its row), so
// ids with gaps build exactly the configured channels.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/database/variant.h"
#include "media/channels/channel.h"

namespace vorn {

class ChannelsManager {
public:
    // What the manager asks of the daemon around it.
    struct Hooks {
        // Chooses the storage slot to record on (the space of every slot
        // recomputed) and hands it to `send`, which tells the channel's
        // recorder, in one step that no leave of a slot comes between;
        // returns it (3: none, also when unset).
        std::function<STORAGE_SLOT_ID_LIST(const std::function<void(STORAGE_SLOT_ID_LIST)>& send)> chooseSlot;
        // A channel queued a detector event (any thread).
        std::function<void()> eventQueued;
        // Where the channels' chunks are entered; null: nowhere (logged).
        std::shared_ptr<StorageManager> storage;
    };

    // Makes the channel objects and the shared elements inside `pipeline`.
    // On failure whatever was made is deleted and the error passes.
    explicit ChannelsManager(GstreamerElement* pipeline, Hooks hooks = {});
    // Stops every channel, then deletes the shared elements.
    ~ChannelsManager();
    ChannelsManager(const ChannelsManager&) = delete;
    ChannelsManager& operator=(const ChannelsManager&) = delete;

    // Builds the channel when its "record_channel_enable" is 1, then sets the
    // pipeline playing.
    void AddChannel(IdType id);
    // Starts the channel on the slot chosen for recording, then its live
    // stream when that is enabled (a stream failure is logged).
    void StartChannel(IdType id);
    void StopChannel(IdType id);

    // The entry points of the daemon's requests, each forwarded to the
    // channel (see Channel); an id without a channel raises std::out_of_range.
    // They may wait (a build, a chunk, a stream start): call them off the
    // D-Bus loop.
    bool StartRecord(IdType id);     // a trigger started: recording on
    bool UpdateChannel(IdType id);   // the row changed: recording by the rule
    bool UpdateAcousto(IdType id);   // the audio detector's settings changed
    bool UpdateMotion(IdType id);    // the motion detector's settings changed
    // The stream URL; "" when the stream is off or failed (logged).
    std::string StartStream(IdType id);
    void StopStream(IdType id);
    Variant GetLevels(IdType id);
    Variant GetSessions(IdType id);
    // The recording slot changed: every channel in id order, one at a time.
    void ChangeStorage(STORAGE_SLOT_ID_LIST slot);
    void ChangeStorageIf(STORAGE_SLOT_ID_LIST from, STORAGE_SLOT_ID_LIST to);

    // The oldest detector event of the first channel that has one; id -1
    // when no channel has any.
    ChannelEvent GetEvent();
    // Hands an element message (structure text) to its channel.
    void PushMessage(IdType id, const std::string& structureText);

    bool HasChannel(IdType id) const { return channels_.count(id) != 0; }
    Channel& ChannelOf(IdType id) { return *channels_.at(id); }
    std::vector<IdType> ChannelIds() const;

private:
    void MakeVideoSource();
    void MakeRecordVideoEncoder();
    void MakeStreamVideoEncoder();
    // Makes an encoder numbered `number`, closed, at the end of the list.
    GstreamerElement* AddEncoder(long long number, const std::string& format, long long framerate, long long bitrate);

    GstreamerElement* pipeline_;  // not owned
    Hooks hooks_;
    std::vector<std::unique_ptr<GstreamerElement>> captureSources_;
    // Recording encoders first, then the streaming encoders.
    std::vector<std::unique_ptr<GstreamerElement>> encoders_;
    std::map<IdType, std::unique_ptr<Channel>> channels_;
    std::map<IdType, GstreamerElement*> captureById_;
    std::map<IdType, GstreamerElement*> recordEncoderById_;
    std::map<IdType, GstreamerElement*> streamEncoderById_;
};

// Closes a shared element's pad as it is made: a probe on "idle or blocked"
// that drops every item.
void CloseSharedPad(GstreamerElement* element, const std::string& pad);

}  // namespace vorn
