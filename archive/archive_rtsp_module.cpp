#include "archive/archive_rtsp_module.h"

#include <gst/rtsp-server/rtsp-server.h>
#include <syslog.h>

#include <atomic>
#include <limits>
#include <mutex>
#include <utility>
#include <vector>

#include "common/common_function.h"
#include "common/constants.h"
#include "common/daemon/daemon_thread.h"
#include "common/database/config_database.h"
#include "common/database/database_lock.h"
#include "common/errors.h"
#include "common/logging.h"
#include "common/variant.h"

namespace vorn {

// What the server's callbacks share with the server object. Every callback
// holds a reference, so the state outlives the last callback that can run.
struct PlaybackState {
    std::shared_ptr<VideoContext> video;
    std::shared_ptr<AudioContext> audio;
    std::function<void()> onEnd;
    GstRTSPSessionPool* pool = nullptr;  // owned reference

    std::mutex mutex;
    const GstRTSPClient* owner = nullptr;  // the client playing the chunk; compared, never used
    bool mediaActive = false;              // a media is configured and not yet unprepared
    std::atomic<bool> endRequested{false};
    std::vector<GstRTSPMedia*> medias;     // owned references of every media made

    ~PlaybackState() {
        UnprepareMedias();
        if (pool != nullptr) g_object_unref(pool);
    }

    // With nobody left to receive it, an end-of-stream on shutdown would
    // wait for ever for a media that never played: such medias shut down at once.
    void DropEndOfStream() {
        std::lock_guard<std::mutex> lock(mutex);
        for (GstRTSPMedia* media : medias) gst_rtsp_media_set_eos_shutdown(media, FALSE);
    }

    // A media that a client only described stays prepared (its pipeline
    // running) until somebody unprepares it; the server's end does.
    void UnprepareMedias() {
        DropEndOfStream();
        std::vector<GstRTSPMedia*> made;
        {
            std::lock_guard<std::mutex> lock(mutex);
            made.swap(medias);
        }
        for (GstRTSPMedia* media : made) {
            gst_rtsp_media_unprepare(media);
            g_object_unref(media);
        }
    }

    // Tells the owner once that the playback is over.
    void RequestEnd() {
        if (!endRequested.exchange(true) && onEnd) onEnd();
    }
    void MarkAllEnded() {
        if (video) video->MarkEnded();
        if (audio) audio->MarkEnded();
    }
    void CloseFiles() {
        if (video) video->Close();
        if (audio) audio->Close();
    }
    bool AllEnded() const {
        if (!video && !audio) return false;
        return (!video || video->Ended()) && (!audio || audio->Ended());
    }
};

namespace {

using StateRef = std::shared_ptr<PlaybackState>;

constexpr int kMinPort = 1024;
constexpr int kMaxPort = 65535;
constexpr guint kSessionTimeout = 30;  // s
constexpr guint kEndCheckPeriod = 1;   // s
constexpr const char* kListenAddress = "127.0.0.1";

// A reference of T handed to GLib as user data, dropped by its destroy notify.
template <typename T>
gpointer Hold(const std::shared_ptr<T>& object) {
    return new std::shared_ptr<T>(object);
}
template <typename T>
void Release(gpointer data, GClosure* = nullptr) {
    delete static_cast<std::shared_ptr<T>*>(data);
}
template <typename T>
void ReleaseNotify(gpointer data) {
    Release<T>(data);
}
template <typename T>
T& Held(gpointer data) {
    return **static_cast<std::shared_ptr<T>*>(data);
}

template <typename Callback>
void Connect(gpointer instance, const char* signal, Callback callback, const StateRef& state, bool after = true) {
    g_signal_connect_data(instance, signal, G_CALLBACK(callback), Hold(state), Release<PlaybackState>,
                          after ? G_CONNECT_AFTER : GConnectFlags(0));
}

GstRTSPFilterResult RemoveSession(GstRTSPSessionPool*, GstRTSPSession*, gpointer) { return GST_RTSP_FILTER_REMOVE; }
GstRTSPFilterResult RemoveSessionMedia(GstRTSPSession*, GstRTSPSessionMedia*, gpointer) {
    return GST_RTSP_FILTER_REMOVE;
}
GstRTSPFilterResult RemoveClientSession(GstRTSPClient*, GstRTSPSession* session, gpointer) {
    g_list_free_full(gst_rtsp_session_filter(session, RemoveSessionMedia, nullptr), g_object_unref);
    return GST_RTSP_FILTER_REMOVE;
}
GstRTSPFilterResult RemoveClient(GstRTSPServer*, GstRTSPClient* client, gpointer) {
    g_list_free_full(gst_rtsp_client_session_filter(client, RemoveClientSession, nullptr), g_object_unref);
    return GST_RTSP_FILTER_REMOVE;
}

void RemoveAllSessions(GstRTSPSessionPool* pool) {
    g_list_free_full(gst_rtsp_session_pool_filter(pool, RemoveSession, nullptr), g_object_unref);
}

void NeedVideo(GstAppSrc* appsrc, guint length, gpointer held) {
    VideoContext::OnNeedData(appsrc, length, &Held<VideoContext>(held));
}
gboolean SeekVideo(GstAppSrc* appsrc, guint64 offset, gpointer held) {
    return VideoContext::OnSeekData(appsrc, offset, &Held<VideoContext>(held));
}
void NeedAudio(GstAppSrc* appsrc, guint length, gpointer held) {
    AudioContext::OnNeedData(appsrc, length, &Held<AudioContext>(held));
}
gboolean SeekAudio(GstAppSrc* appsrc, guint64 offset, gpointer held) {
    return AudioContext::OnSeekData(appsrc, offset, &Held<AudioContext>(held));
}

int VideoCodecIndex(const std::string& codec) {
    for (const auto& [index, name] : VideoCodecCatalog) {
        if (name == codec) return index;
    }
    return -1;
}

GstCaps* VideoCaps(const VideoContext& video) {
    if (VideoCodecIndex(video.codec) == 2) {
        return gst_caps_new_simple("image/jpeg", "height", G_TYPE_INT, video.height, "width", G_TYPE_INT,
                                   video.width, nullptr);
    }
    return gst_caps_new_simple("video/x-h264", "stream-format", G_TYPE_STRING, "byte-stream", "alignment",
                               G_TYPE_STRING, "nal", nullptr);
}

GstCaps* AudioCaps(const AudioContext& audio) {
    if (audio.codec == kCodecPcm16) {
        return gst_caps_new_simple("audio/x-raw", "format", G_TYPE_STRING, "S16LE", "layout", G_TYPE_STRING,
                                   "interleaved", "channels", G_TYPE_INT, 1, "rate", G_TYPE_INT, audio.samplerate,
                                   nullptr);
    }
    const char* type = audio.codec == kCodecULaw ? "audio/x-mulaw" : "audio/x-alaw";
    return gst_caps_new_simple(type, "layout", G_TYPE_STRING, "interleaved", "channels", G_TYPE_INT, 1, "rate",
                               G_TYPE_INT, audio.samplerate, nullptr);
}

// Arms one appsrc of a new media with its context, from the start of the chunk.
template <typename Context>
void ArmSource(GstElement* media, const char* name, const std::shared_ptr<Context>& context, GstCaps* caps,
               void (*need)(GstAppSrc*, guint, gpointer), gboolean (*seek)(GstAppSrc*, guint64, gpointer)) {
    GstElement* element = gst_bin_get_by_name_recurse_up(GST_BIN(media), name);
    if (element == nullptr || !context) {
        gst_caps_unref(caps);
        if (element != nullptr) gst_object_unref(element);
        return;
    }
    GstAppSrc* appsrc = GST_APP_SRC(element);
    context->Reset();
    gst_app_src_set_size(appsrc, context->FileSize());
    gst_app_src_set_duration(appsrc, context->Duration() * GST_SECOND);
    gst_app_src_set_caps(appsrc, caps);
    gst_caps_unref(caps);
    GstAppSrcCallbacks callbacks{};
    callbacks.need_data = need;
    callbacks.seek_data = seek;
    gst_app_src_set_callbacks(appsrc, &callbacks, Hold(context), ReleaseNotify<Context>);
    gst_object_unref(element);
}

void OnMediaUnprepared(GstRTSPMedia*, gpointer held) {
    auto& state = Held<PlaybackState>(held);
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        state.mediaActive = false;
    }
    RemoveAllSessions(state.pool);
}

// Ends a media that must not play: its sources send end-of-stream at once.
void EndAtOnce(GstElement* media, const char* name) {
    if (GstElement* element = gst_bin_get_by_name_recurse_up(GST_BIN(media), name)) {
        gst_app_src_end_of_stream(GST_APP_SRC(element));
        gst_object_unref(element);
    }
}

void OnMediaConfigure(GstRTSPMediaFactory*, GstRTSPMedia* media, gpointer held) {
    const StateRef& state = *static_cast<StateRef*>(held);
    bool second = false;
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        second = state->mediaActive;
        state->mediaActive = true;
        state->medias.push_back(GST_RTSP_MEDIA(g_object_ref(media)));
    }
    GstElement* element = gst_rtsp_media_get_element(media);
    if (second) {
        // Another request made a media while one plays (the server asks no
        // one before it does): the contexts stay with the playing one.
        gst_rtsp_media_set_eos_shutdown(media, FALSE);
        EndAtOnce(element, "videosrc");
        EndAtOnce(element, "audiosrc");
    } else {
        Connect(media, "unprepared", OnMediaUnprepared, state, false);
        if (state->video) ArmSource(element, "videosrc", state->video, VideoCaps(*state->video), NeedVideo, SeekVideo);
        if (state->audio) ArmSource(element, "audiosrc", state->audio, AudioCaps(*state->audio), NeedAudio, SeekAudio);
    }
    gst_object_unref(element);
}

// One client plays the chunk: a DESCRIBE while a media is made, or a SETUP
// of another client, is refused, so that nobody resets a stream being played.
GstRTSPStatusCode OnPreDescribe(GstRTSPClient* client, GstRTSPContext*, gpointer held) {
    auto& state = Held<PlaybackState>(held);
    std::lock_guard<std::mutex> lock(state.mutex);
    if (state.mediaActive || state.endRequested || (state.owner != nullptr && state.owner != client)) {
        return GST_RTSP_STS_SERVICE_UNAVAILABLE;
    }
    state.owner = client;
    return GST_RTSP_STS_OK;
}

GstRTSPStatusCode OnPreSetup(GstRTSPClient* client, GstRTSPContext*, gpointer held) {
    auto& state = Held<PlaybackState>(held);
    std::lock_guard<std::mutex> lock(state.mutex);
    return state.owner == client ? GST_RTSP_STS_OK : GST_RTSP_STS_SERVICE_UNAVAILABLE;
}

void OnNewSession(GstRTSPClient*, GstRTSPSession* session, gpointer) {
    gst_rtsp_session_set_timeout(session, kSessionTimeout);
}

// Emitted before the session's media is shut down. The playback is over and
// the server stops right after: an end-of-stream on shutdown would wait for
// a message that a finished stream never posts again, or that a stopped
// loop never delivers, and keep the media and its threads.
void OnTeardownRequest(GstRTSPClient*, GstRTSPContext*, gpointer held) {
    auto& state = Held<PlaybackState>(held);
    state.DropEndOfStream();
    state.MarkAllEnded();
    state.RequestEnd();
}

// The playing client went away, with or without TEARDOWN: nobody else can
// take its place, so the playback is over.
void OnClientClosed(GstRTSPClient* client, gpointer held) {
    auto& state = Held<PlaybackState>(held);
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        if (state.owner != client) return;
    }
    state.DropEndOfStream();
    state.MarkAllEnded();
    state.RequestEnd();
}

void OnClientConnected(GstRTSPServer*, GstRTSPClient* client, gpointer held) {
    const StateRef& state = *static_cast<StateRef*>(held);
    Connect(client, "new-session", OnNewSession, state);
    Connect(client, "teardown-request", OnTeardownRequest, state);
    Connect(client, "closed", OnClientClosed, state);
    Connect(client, "pre-describe-request", OnPreDescribe, state, false);
    Connect(client, "pre-setup-request", OnPreSetup, state, false);
}

gboolean CheckEnd(gpointer held) {
    auto& state = Held<PlaybackState>(held);
    if (state.AllEnded()) {
        state.RequestEnd();
        return G_SOURCE_REMOVE;
    }
    return G_SOURCE_CONTINUE;
}

gboolean QuitLoop(gpointer loop) {
    g_main_loop_quit(static_cast<GMainLoop*>(loop));
    return G_SOURCE_REMOVE;
}

void DestroySource(GMainContext* context, unsigned& id) {
    if (id == 0) return;
    if (GSource* source = g_main_context_find_source_by_id(context, id)) g_source_destroy(source);
    id = 0;
}

}  // namespace

std::string ArchiveUrl(int port) { return "rtsp://" + std::string(kListenAddress) + ":" + std::to_string(port) + kArchiveMountPoint; }

void PublishArchiveUrl(const std::string& url) {
    try {
        auto database = MakeLockDatabase(kConfigDatabasePath);
        database->SetCommand(kArchiveStream, "0", MapVariant{{kArchiveStreamUrl, url}}, kDatabaseTimeout);
    } catch (...) {
        ExceptionHandler(true);
    }
}

std::string ArchiveRTSP::MakeLaunch(const VideoContext* video, const AudioContext* audio) {
    std::string launch = "(";
    if (video != nullptr) {
        const int codec = VideoCodecIndex(video->codec);
        if (codec < 0 || codec > 2) {
            ThrowError(SOURCE_ARCHIVE, ErrorDetails(GST_CREATE, "Unknown codec"), WHERE);
        }
        launch += " appsrc name=videosrc format=time stream-type=seekable max-bytes=0 ! ";
        launch += codec == 2 ? "rtpjpegpay" : "rtph264pay";
        launch += " name=pay0 pt=96 ";
    }
    if (audio != nullptr) {
        launch += " appsrc name=audiosrc format=time stream-type=random-access max-bytes=0 ! ";
        if (audio->codec == kCodecULaw) launch += " mulawdec ! ";
        if (audio->codec == kCodecALaw) launch += " alawdec ! ";
        launch += " voaacenc ! rtpmp4gpay name=";
        launch += video != nullptr ? "pay1" : "pay0";
        launch += " pt=97 ";
    }
    return launch + ")";
}

ArchiveRTSP::ArchiveRTSP(std::function<void()> onEnd) : state_(std::make_shared<PlaybackState>()) {
    state_->onEnd = std::move(onEnd);
    ReadAllOptions();
    try {
        StartServer();
    } catch (...) {
        ReleaseServer();
        throw;
    }
    PublishArchiveUrl(ArchiveUrl(port_));
}

ArchiveRTSP::~ArchiveRTSP() { Stop(); }

void ArchiveRTSP::ReadAllOptions() {
    const std::string where = WHERE;
    auto config = MakeLockDatabase(kConfigDatabasePath);
    const Variant row = config->GetCommand(kArchiveStream, {}, {}, 1, kDatabaseTimeout);
    const auto port = static_cast<int>(GetInt64Field(kArchiveStreamPort, row, kMinPort, kMaxPort, where));
    const auto slot = static_cast<unsigned>(
        GetInt64Field(kStorageSlotId, row, 0, static_cast<long long>(StorageSlotTable.size()) - 1, where));
    const long long chunk = GetInt64Field(kChunkId, row, 0, std::numeric_limits<long long>::max(), where);

    const std::string mount = GetStorageSlotPath(slot);
    auto storage = MakeLockDatabase(mount + kStorageDatabaseFile);
    state_->video = VideoContext::ReadVideoOption(chunk, storage, mount);
    state_->audio = AudioContext::ReadAudioOption(chunk, storage, mount);
    if (!state_->video && !state_->audio) ThrowError(SOURCE_ARCHIVE, ErrorDetails(GST_NO_SOURCE), where);
    port_ = port;
}

void ArchiveRTSP::StartServer() {
    GError* error = nullptr;
    if (!gst_init_check(nullptr, nullptr, &error)) {
        const std::string message = error != nullptr ? error->message : "";
        g_clear_error(&error);
        ThrowError(SOURCE_ARCHIVE, ErrorDetails(GST_INIT, message), WHERE);
    }
    const std::string launch = MakeLaunch(state_->video.get(), state_->audio.get());

    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
    server_ = gst_rtsp_server_new();
    gst_rtsp_server_set_address(server_, kListenAddress);
    gst_rtsp_server_set_service(server_, std::to_string(port_).c_str());
    state_->pool = gst_rtsp_server_get_session_pool(server_);
    gst_rtsp_session_pool_set_max_sessions(state_->pool, 1);
    // Clients are served on the server's own thread, which Stop() joins.
    GstRTSPThreadPool* threads = gst_rtsp_server_get_thread_pool(server_);
    gst_rtsp_thread_pool_set_max_threads(threads, 0);
    g_object_unref(threads);

    GstRTSPMediaFactory* factory = gst_rtsp_media_factory_new();
    gst_rtsp_media_factory_set_shared(factory, FALSE);
    gst_rtsp_media_factory_set_eos_shutdown(factory, TRUE);
    gst_rtsp_media_factory_set_launch(factory, launch.c_str());
    Connect(factory, "media-configure", OnMediaConfigure, state_, false);
    GstRTSPMountPoints* mounts = gst_rtsp_server_get_mount_points(server_);
    gst_rtsp_mount_points_add_factory(mounts, kArchiveMountPoint.c_str(), factory);
    g_object_unref(mounts);
    Connect(server_, "client-connected", OnClientConnected, state_);

    serverSource_ = gst_rtsp_server_attach(server_, context_);
    if (serverSource_ == 0) {
        ThrowError(SOURCE_ARCHIVE, ErrorDetails(GST_INIT, "Error attaching RTSP server"), WHERE);
    }
    GSource* endCheck = g_timeout_source_new_seconds(kEndCheckPeriod);
    g_source_set_callback(endCheck, CheckEnd, Hold(state_), ReleaseNotify<PlaybackState>);
    endCheckSource_ = g_source_attach(endCheck, context_);
    g_source_unref(endCheck);

    // Unnamed: the thread keeps the daemon's name.
    thread_ = StartThread("", [context = context_, loop = loop_] {
        g_main_context_push_thread_default(context);
        g_main_loop_run(loop);
        g_main_context_pop_thread_default(context);
    });
}

void ArchiveRTSP::Stop() {
    state_->endRequested = true;  // the owner is stopping it already
    // The chunk's files go first, whatever GStreamer still holds: a media
    // shutting down with end-of-stream keeps its appsrc elements, and the
    // contexts in them, until a message that may never come. Once the URL
    // reads "", the medium the chunk was played from is free.
    state_->CloseFiles();
    PublishArchiveUrl("");
    if (thread_.joinable()) {
        // Queued on the context, so it quits the loop even if the loop has not begun to run yet.
        g_main_context_invoke(context_, QuitLoop, loop_);
        thread_.join();
    }
    ReleaseServer();
}

// Tears down what StartServer made, with no thread running the context.
void ArchiveRTSP::ReleaseServer() {
    if (context_ != nullptr) DestroySource(context_, endCheckSource_);
    if (server_ != nullptr) {
        // The loop has stopped: no end-of-stream could be waited for now.
        state_->DropEndOfStream();
        if (state_->pool != nullptr) RemoveAllSessions(state_->pool);
        g_list_free_full(gst_rtsp_server_client_filter(server_, RemoveClient, nullptr), g_object_unref);
        state_->UnprepareMedias();
        GstRTSPMountPoints* mounts = gst_rtsp_server_get_mount_points(server_);
        gst_rtsp_mount_points_remove_factory(mounts, kArchiveMountPoint.c_str());
        g_object_unref(mounts);
        DestroySource(context_, serverSource_);
        g_object_unref(server_);
        server_ = nullptr;
    }
    if (loop_ != nullptr) {
        g_main_loop_unref(loop_);
        loop_ = nullptr;
    }
    if (context_ != nullptr) {
        // Sources still queued (a client's last notifications) go with it.
        g_main_context_unref(context_);
        context_ = nullptr;
    }
}

}  // namespace vorn
