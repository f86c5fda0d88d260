#pragma once
// One record channel of the media pipeline. Built, it is a bin inside the
// pipeline holding the channel's recorder ("segmentation"), its synchroniser
// and its video and audio branches; the shared capture source and encoders
// of the channel are moved into the bin while it exists and given back to
// the pipeline when it goes.
//
// Building, starting and stopping take the channel's mutex for their whole
// run, waits included; element messages reach the channel through
// ProcessingCommand without it, since the waits depend on them.

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "common/database/variant.h"
#include "media/channels/audio_channel_source.h"
#include "media/channels/branch_support.h"
#include "media/channels/video_channel_source.h"

namespace vorn {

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

class Channel {
public:
    // Reads the channel's sources; builds nothing. FindException for a
    // channel without its row.
    explicit Channel(IdType id);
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
    // Starts the built channel on a storage slot (3: none); false when the
    // channel is not built.
    bool StartChannel(int slot);
    // Takes the channel down; the shared elements go back to the pipeline,
    // closed. Nothing for a channel that is not built.
    void StopChannel();

    // An element message of the channel's pipeline elements (the structure as
    // a map, its name under "act"). Runs without the channel's mutex.
    void ProcessingCommand(const Variant& message);

    IdType Id() const { return id_; }
    bool IsBuilt() const;
    ChannelEventQueue& Events() { return events_; }
    // The built channel's branches; null while the channel is not built or has
    // no such branch. Valid until the channel is stopped.
    const VideoChannelSource* Video() const;
    const AudioChannelSource* Audio() const;      // the recorded audio branch
    const AudioChannelSource* IdleAudio() const;  // a captured-only audio branch

private:
    void TakeDown();

    const IdType id_;
    bool initialized_ = false;
    ChannelKernel kernel_;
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
    mutable std::mutex mutex_;
    ChannelEventQueue events_;
};

}  // namespace vorn
