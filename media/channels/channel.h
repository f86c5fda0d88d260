#pragma once
// One record channel of the media pipeline. Built, it is a bin inside the
// pipeline holding the channel's recorder ("segmentation"), its synchroniser
// and its video and audio branches; the shared capture source and encoders
// of the channel are moved into the bin while it exists and given back to
// the pipeline when it goes.
//
// Building and starting take the channel's mutex for their whole run, waits
// included; a stop takes it before and after its wait for the last chunks,
// so storage events reach the recorder while a stop waits. Element messages
// reach the channel through ProcessingCommand without it, since the waits
// depend on them.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "common/database/variant.h"
#include "media/channels/audio_channel_source.h"
#include "media/channels/branch_support.h"
#include "media/channels/live_streamer.h"
#include "media/channels/video_channel_source.h"
#include "media/storage/storage_params.h"

namespace vorn {

class StorageManager;

// A detector event of a channel for the D-Bus loop: code 1 "acousto_start",
// 2 "acousto_stop", 3 "motion_start", 4 "motion_stop". Id -1: no event.
struct ChannelEvent {
    IdType recordChannelId = -1;
    int code = 0;
};

// FIFO of a channel's detector events, filled by its message handling and
// drained by the D-Bus loop.
class ChannelEventQueue {
public:
    // Called after every Push, on the pushing thread (to wake the loop).
    void SetListener(std::function<void()> listener);
    void Push(const ChannelEvent& event);
    // The oldest event; false when there is none.
    bool Pop(ChannelEvent& event);

private:
    std::mutex mutex_;
    std::deque<ChannelEvent> events_;
    std::function<void()> listener_;
};

// The sources of a record channel, as configured: its "record_channel_list"
// row, with a video source whose "video_enable" is 0 counted as none.
struct ChannelKernel {
    explicit ChannelKernel(IdType id);

    IdType id;
    IdType videoSourceId = -1;  // -1: no video
    IdType audioSourceId = -1;  // -1: no audio
    bool audioEnable = false;   // the audio source is recorded (not only captured)
};

// The recording settings of a channel's "record_channel_list" row.
struct ChannelParameters {
    ChannelParameters() = default;
    ChannelParameters(IdType id, bool recording);

    int maxDuration = 0;       // chunk length, seconds
    int recordImportance = 0;  // given to every new chunk
    bool recording = false;    // the last record event switched recording on
};

// Whether a "record_channel_list" row asks for recording: a timer, the audio
// or the video detector active (state 2), or the operator's "record_enable" 1.
bool RecordRuleHolds(const Variant& row);

// The RTSP client sessions of a channel's live stream, from the stream's
// element messages; read from any thread.
class SessionTable {
public:
    void Start(const std::string& session, long long videoTimestamp, long long audioTimestamp);
    void Stop(const std::string& session);
    // {"record_channel_sessions": [{"record_channel_session", "record_channel_time_video",
    // "record_channel_time_audio"}, ...]} in ascending order of the session.
    Variant Report() const;

private:
    mutable std::mutex mutex_;
    std::map<std::string, std::pair<long long, long long>> sessions_;
};

class Channel {
public:
    // Reads the channel's sources; builds nothing. FindException for a
    // channel without its row. `storage` receives the recorder's chunks; null:
    // they are logged and dropped.
    explicit Channel(IdType id, std::shared_ptr<StorageManager> storage = nullptr);
    // Stops the channel.
    ~Channel();
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    // Builds the channel around its shared elements and plays its bin; returns
    // once every recorder pad has seen its stream start (at most 10 s each).
    // A channel without sources builds nothing; a built one returns at once.
    // On failure everything made is taken down again and the error passes.
    void Init(GstreamerElement* pipeline, GstreamerElement* recordEncoder, GstreamerElement* streamEncoder,
              GstreamerElement* capture);
    // Starts the built channel on a storage slot (3: none): detector
    // settings, recording by the record rule, and a wait (at most 20 s) for
    // the first chunk when it records. False when the channel is not built.
    // The recorder was sent the slot (ChangeStorage) as the slot was chosen;
    // it may have been sent on since, and is not sent back.
    bool StartChannel(STORAGE_SLOT_ID_LIST slot);
    // Switches recording off, waits for the channel's chunks to close (at most
    // 600 s per slot) and takes the channel down; the shared elements go back
    // to the pipeline, closed. Nothing for a channel that is not built.
    // While it waits, the storage events are served and the operations that
    // would start something answer as for a channel that is not built.
    void StopChannel();
    // Reads the channel's row again and switches recording by the record
    // rule; false when the channel is not built.
    bool UpdateChannel();
    // Recording on at once (a trigger); false when the channel is not built.
    bool StartRecord();

    // Starts (or restarts) the live stream when the channel's "stream_list"
    // row has it enabled; the stream URL, "" when nothing was started. A
    // failed start leaves "stream_enable" 2 and no stream, and its error
    // passes.
    std::string StartStream();
    // Ends the live stream, if any.
    void StopStream();

    // The storage events, each under the channel's mutex; false (nothing
    // sent) for a channel that is not built.
    bool ChangeStorage(STORAGE_SLOT_ID_LIST slot);
    bool ChangeStorageIf(STORAGE_SLOT_ID_LIST from, STORAGE_SLOT_ID_LIST to);
    // The detector settings read again and sent; false for a channel that is
    // not built, FindException for a channel without that source.
    bool UpdateAcousto();
    bool UpdateMotion();

    // An element message of the channel's pipeline elements (the structure as
    // a map, its name under "act"). Runs without the channel's mutex; what
    // fails is logged and the message dropped.
    void ProcessingCommand(const Variant& message);

    // The detector levels of the built channel ({} when not built).
    Variant GetLevels() const;
    Variant GetSessions() const { return sessions_.Report(); }

    IdType Id() const { return id_; }
    bool IsBuilt() const;
    bool IsRecording() const;
    bool IsStreaming() const;
    ChannelEventQueue& Events() { return events_; }
    // The built channel's branches; null while the channel is not built or has
    // no such branch. Valid until the channel is stopped.
    const VideoChannelSource* Video() const;
    const AudioChannelSource* Audio() const;      // the recorded audio branch
    const AudioChannelSource* IdleAudio() const;  // a captured-only audio branch
    // Waits of the live stream (tests shorten them).
    void SetStreamLimits(Streamer::Limits limits);
    // Overruns of the leaky queues of the recording branches so far.
    std::uint64_t RecordQueueDrops() const;

private:
    // Built and not stopping; with the mutex held.
    bool Running() const;
    void TakeDown();
    // With the mutex held.
    bool SetRecordState(bool on);
    bool SendStorageChange(STORAGE_SLOT_ID_LIST slot);
    bool SendStorageChangeIf(STORAGE_SLOT_ID_LIST from, STORAGE_SLOT_ID_LIST to);
    void SendRecorderEvent(const GstStructure* structure);
    bool SendAcoustoMessage();
    bool SendMotionMessage();
    // Files one chunk of the channel keeps open.
    int FilesPerChunk() const;
    void OnChunkCreate(const Variant& message);
    void OnChunkClose(const Variant& message);

    const IdType id_;
    std::shared_ptr<StorageManager> storage_;
    bool initialized_ = false;
    SessionTable sessions_;
    ChannelKernel kernel_;
    ChannelParameters parameters_;
    GstreamerElement* pipeline_ = nullptr;        // not owned
    GstreamerElement* recordEncoder_ = nullptr;   // not owned
    GstreamerElement* streamEncoder_ = nullptr;   // not owned
    GstreamerElement* capture_ = nullptr;         // not owned
    std::unique_ptr<BinElement> bin_;
    std::unique_ptr<GstreamerElement> synchronizer_;
    std::unique_ptr<GstreamerElement> recorder_;
    std::unique_ptr<VideoChannelSource> video_;
    std::unique_ptr<AudioChannelSource> idleAudio_;
    std::unique_ptr<AudioChannelSource> audio_;
    std::unique_ptr<Liveview> streamer_;
    Streamer::Limits streamLimits_;
    bool stopping_ = false;  // a stop waits for the last chunks
    std::mutex stopMutex_;   // a build or a stop at a time; taken before mutex_
    mutable std::mutex mutex_;
    ChannelEventQueue events_;
    // What ProcessingCommand reads of the built channel without the mutex:
    // the chunk profile, set while the channel is built.
    mutable std::mutex profileMutex_;
    MapVariant profile_;
    int importance_ = 0;
};

}  // namespace vorn
