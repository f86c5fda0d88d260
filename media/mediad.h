#pragma once
// The media daemon's module: the D-Bus side on the common daemon skeleton
// (its loop on the main thread), the board's analogue inputs brought up at
// start, and the media pipeline with its bus watch and record channels.
//
// Nothing long runs on the loop thread: building and resetting channels and
// every channel request run on the "media_work" thread and answer when done
// (a channel that did not start is built again there, after the pause the
// "channel_retry" thread waits out); the storage requests that move recording run on "storage_work"; slot
// operations (format, mount, unmount, read-only, read-write, update), the LED
// test and the key selection run on threads of their own; a stop (the "exit" member,
// a stop signal, an error on the pipeline's bus) only wakes the loop, and the
// channels are stopped after the loop has ended, while the bus watch and the
// element messages still run.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/daemon/bus_module.h"
#include "common/gstreamer/gstreamer_element.h"
#include "media/channels/channel_messages.h"
#include "media/channels/channels_manager.h"
#include "media/front_panel.h"
#include "media/start_retries.h"
#include "media/storage/slot_moves.h"
#include "media/storage/storage_manager.h"
#include "media/storage_threads.h"
#include "media/watch_bus.h"
#include "media/work_queues.h"

namespace vorn {

// One build of the media pipeline: the pipeline named "pipeline", the watch
// on its bus and the channels manager. Destroyed in the reverse order.
class MediaPipeline {
public:
    MediaPipeline(PipelineListener* listener, ChannelsManager::Hooks hooks);
    ~MediaPipeline();
    MediaPipeline(const MediaPipeline&) = delete;
    MediaPipeline& operator=(const MediaPipeline&) = delete;

    // Sets the pipeline playing; false when it does not get there.
    bool Play();
    ChannelsManager& Channels() { return *channels_; }
    GstreamerElement& Pipeline() { return *pipeline_; }

private:
    std::unique_ptr<PipelineElement> pipeline_;
    std::unique_ptr<WatchID> watch_;
    std::unique_ptr<ChannelsManager> channels_;
};

class GstreamerModule : public BusModule, private PipelineListener {
public:
    // The process's module, made on first use.
    static GstreamerModule* Instance();
    // Stops the process's module when it exists (any thread, signal policy).
    static void StopInstance();

    // Initialises GStreamer (DBUS_INIT with GLib's message on failure) and
    // connects to the bus.
    GstreamerModule();
    ~GstreamerModule() override;

    // Run(), with a failure status when a pipeline error stopped the daemon
    // or the pipeline could not be built.
    int RunModule();

    // Rebuilds the whole pipeline and every record channel of config.db;
    // false when the new pipeline does not reach PLAYING. A channel that
    // does not start is tried again later (see StartRetries).
    bool ResetAllChannel();
    // Rebuilds one record channel, its sources' static input settings
    // applied first; throws what the rebuild throws, and the channel is
    // tried again later.
    bool ResetChannel(IdType recordChannelId);
    // Rebuild the channel of lowest id that uses the source (FindException
    // when none does).
    bool ResetAudioId(IdType audioSourceId);
    bool ResetVideoId(IdType videoSourceId);
    // Stops every record channel the pipeline holds, and their tries to
    // start again, without reading config.db; errors are logged.
    void StopAllChannels();

    // Forwards every queued detector event as its signal on the gstreamer
    // interface. Loop thread only.
    void SendDetectorSignals();

    SlotRequestQueue& SlotRequests() { return slotRequests_; }
    bool Running() const { return running_.load(); }

    // Where the record channels meet the storage slots and the triggers.
    // Every one locks the channels it touches and may wait: not on the loop.
    void UpdateChannel(IdType recordChannelId);
    void UpdateAcousto(IdType audioSourceId);
    void UpdateMotion(IdType videoSourceId);
    void StartRecord(IdType recordChannelId);
    // The stream's URL; "" when it could not be started (logged).
    std::string StartStream(IdType recordChannelId);
    void StopStream(IdType recordChannelId);
    Variant GetLevels(IdType recordChannelId);
    Variant GetSessions(IdType recordChannelId);
    // Takes a slot out of service for the key selection: recording moves
    // away at once, the unmount waits for the slot's open files.
    void EjectSlot(int slot);

protected:
    SignalTable Signals() override;
    DeferredMethodTable DeferredMethods() override;
    MethodTable Methods() override;
    void Start() override;
    void Finish() override;
    // Once the first build has started every enabled channel, or listed it
    // for another try.
    bool Initialized() const override { return running_.load(); }

private:
    // The board's analogue inputs: capture firmware, decoders, input settings.
    void StartHardware();
    // The first build of the pipeline, on the worker.
    void BuildPipeline();
    // Builds and starts one record channel, its sources' static input
    // settings applied first; throws what fails.
    void StartOneChannel(ChannelsManager& channels, IdType recordChannelId);
    // A channel of the pipeline did not start: it is tried again after a
    // pause, and the log says when.
    void RetryLater(ChannelsManager& channels, IdType recordChannelId);
    // On the worker: a channel whose pause has passed is tried again.
    void RetryChannel(IdType recordChannelId);
    std::shared_ptr<MediaPipeline> CurrentPipeline() const;
    ChannelsManager& Channels();
    // Runs `operation` on `worker` and answers the call with its result.
    void Answer(DeferredReply reply, std::function<Variant()> operation);
    void Answer(MediaWorker* worker, DeferredReply reply, std::function<Variant()> operation);
    // Runs `task` on `worker`; what it throws is logged.
    void RunOn(MediaWorker* worker, std::function<void()> task);
    // The channels manager, with the channel `id` checked (ARGUMENT
    // "record_channel_id" for a channel the configuration does not hold).
    ChannelsManager& ChannelsWith(IdType id);
    StorageManager& Storage();

    // Signal handlers (loop thread): read and check the request, hand the
    // work on. A bad request raises (logged by the loop).
    bool SignalChannelRequest(ReplyMessage& signal, const std::string& key, void (GstreamerModule::*operation)(IdType));
    bool SignalStorageFormat(ReplyMessage& signal);
    bool SignalStorageMount(ReplyMessage& signal);
    bool SignalSlotOperation(ReplyMessage& signal,
                             std::function<void(GstreamerModule&, STORAGE_SLOT_ID_LIST)> operation);
    bool SignalSlotUpdate(ReplyMessage& signal);
    // The operator's enabling or disabling of a slot, on the "update_slot"
    // thread: the flag read once (ReadEnabledFlag), the slot made busy and
    // left when it is being disabled, then updated once its files are
    // closed. The slot chosen next; NONE when the daemon stopped first.
    int UpdateSlot(STORAGE_SLOT_ID_LIST slot);
    // "storage_slot_state" of the slot's row, read again while config.db
    // refuses it; nothing once the daemon stops.
    std::optional<int> ReadEnabledFlag(STORAGE_SLOT_ID_LIST slot);
    bool PushSlotRequest(ReplyMessage& signal);
    bool SignalKeyCS(ReplyMessage& signal);
    bool OnLedTest(ReplyMessage& signal);
    bool OnIndicationChange(ReplyMessage& signal);
    // Starts a one-shot slot operation; its new recording slot (when it has
    // one other than "none") goes to the channels, chosen again when a slot
    // was left meanwhile.
    void StartSlotThread(const std::string& name, std::function<int()> operation);
    // The indication switch of config.db applied to the panel (panel worker).
    void ApplyIndication();
    // The space accounting pass of the "storage_space" thread.
    void RefreshSpaces();
    // Recording leaves the slot, already out of the selection, for no slot;
    // the choice that follows sends it on.
    void LeaveForLater(STORAGE_SLOT_ID_LIST slot);
    // The channels' storage events. Only moves_ sends them, so that no
    // choice overtakes a leave.
    void ChangeStorage(int slot);
    void ChangeStorageIf(int oldSlot, int newSlot);
    void StartStorageThreads();
    void StopStorageThreads();

    // Bus watch (the "watch_bus" thread): must return at once.
    void OnPipelineError() override;
    void OnElementMessage(long long channelId, const std::string& structureText) override;
    // On the channel's "push_message" thread.
    void DeliverElementMessage(long long channelId, const std::string& structureText);

    std::atomic<bool> running_{false};
    std::atomic<bool> failed_{false};
    SlotRequestQueue slotRequests_;
    ChannelMessageQueues messages_;
    mutable std::mutex pipelineMutex_;
    std::shared_ptr<MediaPipeline> pipeline_;  // replaced on the worker only
    std::unique_ptr<MediaWorker> worker_;
    std::unique_ptr<MediaWorker> storageWorker_;  // storage requests that move recording
    std::unique_ptr<MediaWorker> panelWorker_;    // indication switch changes
    std::unique_ptr<StartRetries> retries_;       // channels that did not start
    std::shared_ptr<StorageManager> storage_;
    // Every move of the recording between slots, leaves and choices alike.
    std::unique_ptr<SlotMoves> moves_;
    IndicationOverride indication_;
    std::unique_ptr<KeySelection> key_;
    OneShotThreads oneShots_;
    std::array<std::mutex, kStorageSlotCount> slotUpdates_;  // one update of a slot at a time
    std::unique_ptr<SlotPresenceWatch> presence_;
    std::unique_ptr<PeriodicThread> spaceWatch_;
    std::unique_ptr<PeriodicThread> mediaState_;
};

}  // namespace vorn
