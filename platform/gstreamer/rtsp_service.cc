/*
 * Runs an RTSP server on its own thread and main context, and fans the owner element's buffers out
 * to one appsrc per medium in each client's own media. Start builds the server, factory, sources
 * and thread, and the destructor tears them down in order. RtspHub keeps the clients' feeds, the
 * latest caps and the playing sessions under one mutex. The owner's streaming threads reach it
 * through Push, SetCaps and EndOfStream, and server signal handlers reach it through their own
 * shared pointers. Sessions that start or stop playing are posted to the owner as element
 * messages.
 */
#include "rtsp_service.h"

#include <gst/app/gstappsrc.h>
#include <pthread.h>

#include <array>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <vector>

#include "client_feed_gate.h"
#include "media_clock.h"

// Logs go to the sink element's debug category, which is defined with that element.
GST_DEBUG_CATEGORY_EXTERN(gst_vorn_rtsp_sink_debug);
#define GST_CAT_DEFAULT gst_vorn_rtsp_sink_debug

// Session ids of letters and digits only: the element messages carry them as
// plain strings, which the media daemon reads without unquoting (the pool's
// own ids may hold "$", which the structure text would quote).
struct VornSessionPool {
  GstRTSPSessionPool parent;
};
struct VornSessionPoolClass {
  GstRTSPSessionPoolClass parent_class;
};
G_DEFINE_TYPE(VornSessionPool, vorn_session_pool, GST_TYPE_RTSP_SESSION_POOL)

static gchar* vorn_session_pool_create_session_id(GstRTSPSessionPool*) {
  // sizeof minus one leaves out the terminating nul, so an index is drawn from the 62 letters and
  // digits. g_random_int_range excludes its upper bound.
  static const char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  constexpr int kLength = 16;
  // 16 characters plus the nul, allocated with g_malloc so that the pool can free the id with
  // g_free.
  gchar* id = static_cast<gchar*>(g_malloc(kLength + 1));
  for (int i = 0; i < kLength; ++i) id[i] = kAlphabet[g_random_int_range(0, sizeof kAlphabet - 1)];
  id[kLength] = '\0';
  return id;
}

static void vorn_session_pool_class_init(VornSessionPoolClass* klass) {
  GST_RTSP_SESSION_POOL_CLASS(klass)->create_session_id = vorn_session_pool_create_session_id;
}

static void vorn_session_pool_init(VornSessionPool*) {}

namespace vorn::board {

namespace {

constexpr size_t kMedia = 2;
constexpr const char* kAppSrcName[kMedia] = {"video", "audio"};
constexpr guint kSessionCleanupSeconds = 2;

// Medium values are used directly as array indexes. Video must be 0 and audio 1, matching the
// order of kAppSrcName.
size_t Index(Medium medium) { return static_cast<size_t>(medium); }

// One client's media: where the element's buffers go for that client.
struct Feed {
  GstRTSPMedia* media = nullptr;
  // Null for a medium the client's launch line has no appsrc for.
  std::array<GstAppSrc*, kMedia> src{};
  // Whether the current caps of that medium have been set on this client's appsrc.
  std::array<bool, kMedia> has_caps{};
  // Replaced in AddFeed by a gate that knows whether the feed has video.
  ClientFeedGate gate{false};
  GstClockTimeDiff offset = 0;  // media running time minus owner running time
};

// Drops the references taken in AddFeed and nulls them, so a second call does nothing.
void ReleaseFeed(Feed& feed) {
  for (GstAppSrc*& src : feed.src) {
    if (src != nullptr) gst_object_unref(src);
    src = nullptr;
  }
  if (feed.media != nullptr) g_object_unref(feed.media);
  feed.media = nullptr;
}

}  // namespace

// State shared between the element's streaming threads, the server's
// threads and the service. Signal handlers hold it through a shared
// pointer, so a late callback finds it detached instead of freed.
class RtspHub {
 public:
  // The owner is not referenced. Detach clears it, and after that no message is posted and no new
  // feed is kept.
  explicit RtspHub(GstElement* owner) : owner_(owner) {}
  ~RtspHub() {
    for (Feed& feed : feeds_) ReleaseFeed(feed);
    for (GstCaps*& caps : caps_) gst_caps_replace(&caps, nullptr);
  }

  void AddFeed(GstRTSPMedia* media) {
    // The media's bin is searched outside the mutex. The feed joins the list only under the lock.
    Feed feed;
    feed.media = GST_RTSP_MEDIA(g_object_ref(media));
    GstElement* bin = gst_rtsp_media_get_element(media);
    for (size_t m = 0; m < kMedia; ++m) {
      // gst_bin_get_by_name returns a new reference, which the feed keeps until ReleaseFeed.
      if (GstElement* src = gst_bin_get_by_name(GST_BIN(bin), kAppSrcName[m])) feed.src[m] = GST_APP_SRC(src);
    }
    gst_object_unref(bin);
    feed.gate = ClientFeedGate(feed.src[Index(Medium::kVideo)] != nullptr);
    std::lock_guard lock(mutex_);
    // The hub may have detached while the bin was searched. The feed is then dropped instead of
    // being kept for an owner that is gone.
    if (owner_ == nullptr) {
      ReleaseFeed(feed);
      return;
    }
    // A client that connects after caps arrived gets them at once.
    for (size_t m = 0; m < kMedia; ++m) SetFeedCaps(feed, m);
    GST_DEBUG_OBJECT(owner_, "new client media %p", media);
    feeds_.push_back(feed);
  }

  // Unknown media, such as media already dropped by Detach, are ignored.
  void RemoveFeed(GstRTSPMedia* media) {
    std::lock_guard lock(mutex_);
    for (auto it = feeds_.begin(); it != feeds_.end(); ++it) {
      if (it->media == media) {
        ReleaseFeed(*it);
        feeds_.erase(it);
        return;
      }
    }
  }

  void SetCaps(Medium medium, GstCaps* caps) {
    const size_t m = Index(medium);
    std::lock_guard lock(mutex_);
    gst_caps_replace(&caps_[m], caps);
    for (Feed& feed : feeds_) {
      // The flag is reset for every feed, so each appsrc gets the new caps now or, lacking an
      // appsrc, never.
      feed.has_caps[m] = false;
      SetFeedCaps(feed, m);
    }
  }

  void Push(Medium medium, GstBuffer* buffer, GstClockTime running_time) {
    const size_t m = Index(medium);
    // A buffer without the delta-unit flag counts as a key frame.
    const bool key_frame = !GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT);
    std::lock_guard lock(mutex_);
    // Remembered for the start_session message. Buffers without a time do not overwrite the last
    // known time.
    if (GST_CLOCK_TIME_IS_VALID(running_time)) last_running_time_[m] = running_time;
    for (Feed& feed : feeds_) {
      GstAppSrc* src = feed.src[m];
      if (src == nullptr) continue;
      // The gate decides per feed whether this buffer may go out. Its timing step is TimeFeed,
      // which fails until the client's media plays.
      if (!feed.gate.Admit(medium == Medium::kVideo, key_frame,
                           [&] { return TimeFeed(feed, src, running_time); }))
        continue;
      SetFeedCaps(feed, m);
      // The caller keeps its buffer. Each feed receives its own copy with its own time stamps.
      GstBuffer* copy = gst_buffer_copy(buffer);
      GstClockTime pts = GST_CLOCK_TIME_NONE;
      if (GST_CLOCK_TIME_IS_VALID(running_time)) {
        // Example: the first buffer at owner time 5 s meets media time 1 s, so the offset is -4 s.
        // A buffer at owner time 6 s then gets PTS 2 s, and results below zero are clamped to 0.
        const GstClockTimeDiff shifted = static_cast<GstClockTimeDiff>(running_time) + feed.offset;
        pts = shifted > 0 ? static_cast<GstClockTime>(shifted) : 0;
      }
      GST_BUFFER_PTS(copy) = pts;
      GST_BUFFER_DTS(copy) = pts;
      gst_app_src_push_buffer(src, copy);
    }
  }

  void EndOfStream(Medium medium) {
    std::lock_guard lock(mutex_);
    for (Feed& feed : feeds_) {
      if (feed.src[Index(medium)] != nullptr) gst_app_src_end_of_stream(feed.src[Index(medium)]);
    }
  }

  void SessionPlaying(const std::string& session) {
    std::lock_guard lock(mutex_);
    if (owner_ == nullptr) return;
    // The set ignores a repeated PLAY of one session, but each PLAY still posts a start_session
    // message.
    playing_.insert(session);
    // Times still unknown go out as 0.
    auto stamp = [](GstClockTime t) { return static_cast<gint64>(GST_CLOCK_TIME_IS_VALID(t) ? t : 0); };
    Post(gst_structure_new("start_session", "session", G_TYPE_STRING, session.c_str(), "video_timestamp", G_TYPE_INT64,
                           stamp(last_running_time_[Index(Medium::kVideo)]), "audio_timestamp", G_TYPE_INT64,
                           stamp(last_running_time_[Index(Medium::kAudio)]), nullptr));
  }

  void SessionRemoved(const std::string& session) {
    std::lock_guard lock(mutex_);
    // Only sessions that were reported playing are reported stopped, and each of them only once.
    if (owner_ == nullptr || playing_.erase(session) == 0) return;
    Post(gst_structure_new("stop_session", "session", G_TYPE_STRING, session.c_str(), nullptr));
  }

  // Ends every report to the owner; sessions still playing are reported
  // stopped first.
  void Detach() {
    std::lock_guard lock(mutex_);
    if (owner_ == nullptr) return;
    for (const std::string& session : playing_)
      Post(gst_structure_new("stop_session", "session", G_TYPE_STRING, session.c_str(), nullptr));
    playing_.clear();
    // Feeds are dropped with the owner, so later pushes reach no client.
    for (Feed& feed : feeds_) ReleaseFeed(feed);
    feeds_.clear();
    owner_ = nullptr;
  }

 private:
  // Called with the mutex held: messages keep their order and never reach
  // an owner that has detached.
  void Post(GstStructure* structure) {
    // Needs owner_ to be non-null, which every caller checks under the mutex.
    GST_INFO_OBJECT(owner_, "%" GST_PTR_FORMAT, structure);
    gst_element_post_message(owner_, gst_message_new_element(GST_OBJECT(owner_), structure));
  }

  void SetFeedCaps(Feed& feed, size_t m) {
    // Does nothing when the caps are already set, the medium has no appsrc, or no caps are known
    // yet.
    if (feed.has_caps[m] || feed.src[m] == nullptr || caps_[m] == nullptr) return;
    gst_app_src_set_caps(feed.src[m], caps_[m]);
    feed.has_caps[m] = true;
  }

  // The first buffer of a client anchors the owner's running time to the
  // media's: the media has a running time only once it plays.
  static bool TimeFeed(Feed& feed, GstAppSrc* src, GstClockTime running_time) {
    // The appsrc's running time serves as the media's running time. It is nothing until that media
    // reaches PLAYING.
    const std::optional<GstClockTime> media_time = PlayingRunningTime(GST_ELEMENT(src));
    if (!media_time) return false;
    // GST_CLOCK_DIFF(a, b) is b minus a, so the offset is the media time minus the owner time, as
    // Feed declares.
    feed.offset = GST_CLOCK_TIME_IS_VALID(running_time) ? GST_CLOCK_DIFF(running_time, *media_time) : 0;
    return true;
  }

  std::mutex mutex_;
  GstElement* owner_;
  std::vector<Feed> feeds_;
  std::array<GstCaps*, kMedia> caps_{};
  // Both media start unknown, which SessionPlaying reports as 0.
  std::array<GstClockTime, kMedia> last_running_time_{GST_CLOCK_TIME_NONE, GST_CLOCK_TIME_NONE};
  std::set<std::string> playing_;
};

namespace {

using HubRef = std::shared_ptr<RtspHub>;

// The data of every handler is a heap HubRef made by ConnectHub.
RtspHub& HubOf(gpointer data) { return **static_cast<HubRef*>(data); }

// Each connection owns its own copy of the shared pointer. The destroy notify frees that copy when
// the handler is disconnected or its instance is finalized, so the hub lives as long as any
// connection to it.
gulong ConnectHub(gpointer instance, const char* signal, GCallback callback, const HubRef& hub) {
  return g_signal_connect_data(
      instance, signal, callback, new HubRef(hub), [](gpointer data, GClosure*) { delete static_cast<HubRef*>(data); },
      static_cast<GConnectFlags>(0));
}

void OnMediaUnprepared(GstRTSPMedia* media, gpointer data) { HubOf(data).RemoveFeed(media); }

void OnMediaConfigure(GstRTSPMediaFactory*, GstRTSPMedia* media, gpointer data) {
  // The unprepared handler is connected before the feed is added, so a media that unprepares later
  // always takes its feed away.
  ConnectHub(media, "unprepared", G_CALLBACK(OnMediaUnprepared), *static_cast<HubRef*>(data));
  HubOf(data).AddFeed(media);
}

void OnPlayRequest(GstRTSPClient*, GstRTSPContext* ctx, gpointer data) {
  // A PLAY without a session is not reported.
  if (ctx->session != nullptr) HubOf(data).SessionPlaying(gst_rtsp_session_get_sessionid(ctx->session));
}

void OnClientConnected(GstRTSPServer*, GstRTSPClient* client, gpointer data) {
  // Each connecting client gets its own play-request handler.
  ConnectHub(client, "play-request", G_CALLBACK(OnPlayRequest), *static_cast<HubRef*>(data));
}

void OnSessionRemoved(GstRTSPSessionPool*, GstRTSPSession* session, gpointer data) {
  HubOf(data).SessionRemoved(gst_rtsp_session_get_sessionid(session));
}

gboolean CleanupSessions(gpointer pool) {
  // Removing expired sessions emits session-removed, which reports them stopped through
  // OnSessionRemoved.
  gst_rtsp_session_pool_cleanup(GST_RTSP_SESSION_POOL(pool));
  return G_SOURCE_CONTINUE;
}

// Both filters remove every client or session they are given.
GstRTSPFilterResult RemoveAll(GstRTSPServer*, GstRTSPClient*, gpointer) { return GST_RTSP_FILTER_REMOVE; }
GstRTSPFilterResult RemoveSession(GstRTSPSessionPool*, GstRTSPSession*, gpointer) { return GST_RTSP_FILTER_REMOVE; }

std::string MakeLaunch(bool video, bool audio) {
  // Queues of at most 2 MiB that drop their oldest data, for clients that
  // connect but are slow to play.
  const std::string appsrc = " is-live=true format=time max-bytes=2097152 leaky-type=downstream ! ";
  // Example: video and audio together give ( appsrc name=video … ! rtph264pay pt=96 name=pay0
  // appsrc name=audio … ! rtpmp4gpay pt=97 name=pay1 ). The payloaders are numbered in order so
  // that the media factory finds them as its streams. With neither medium the bin stays empty.
  std::string launch = "(";
  int payloader = 0;
  // The access units go out as they come, with the parameter sets they
  // carry: a payloader that adds its own puts them in front of every slice
  // of a key frame, and a decoder then sees two pictures of one time.
  if (video) launch += " appsrc name=video" + appsrc + "rtph264pay pt=96 name=pay" + std::to_string(payloader++);
  if (audio) launch += " appsrc name=audio" + appsrc + "rtpmp4gpay pt=97 name=pay" + std::to_string(payloader++);
  return launch + " )";
}

}  // namespace

RtspService::RtspService(GstElement* owner) : hub_(std::make_shared<RtspHub>(owner)) {}

// On failure it returns null with error set, and the unique_ptr's destructor frees whatever was
// built so far.
std::unique_ptr<RtspService> RtspService::Start(GstElement* owner, const Settings& settings, std::string* error) {
  std::unique_ptr<RtspService> service(new RtspService(owner));
  service->mount_ = settings.mount;
  service->context_ = g_main_context_new();
  service->loop_ = g_main_loop_new(service->context_, FALSE);

  GstRTSPServer* server = service->server_ = gst_rtsp_server_new();
  GstRTSPSessionPool* session_pool = GST_RTSP_SESSION_POOL(g_object_new(vorn_session_pool_get_type(), nullptr));
  // The server takes its own reference to the pool, so the local one is dropped.
  gst_rtsp_server_set_session_pool(server, session_pool);
  g_object_unref(session_pool);
  gst_rtsp_server_set_address(server, settings.address.c_str());
  gst_rtsp_server_set_service(server, std::to_string(settings.port).c_str());

  service->factory_ = gst_rtsp_media_factory_new();
  // Not shared: every client gets its own media, and with it its own feed and time offset.
  gst_rtsp_media_factory_set_shared(service->factory_, FALSE);
  // An empty launch until SetMedia names the media.
  gst_rtsp_media_factory_set_launch(service->factory_, MakeLaunch(false, false).c_str());
  ConnectHub(service->factory_, "media-configure", G_CALLBACK(OnMediaConfigure), service->hub_);
  GstRTSPMountPoints* mounts = gst_rtsp_server_get_mount_points(server);
  // The mount points take over a reference, hence the extra one.
  gst_rtsp_mount_points_add_factory(mounts, settings.mount.c_str(),
                                    GST_RTSP_MEDIA_FACTORY(g_object_ref(service->factory_)));
  g_object_unref(mounts);

  ConnectHub(server, "client-connected", G_CALLBACK(OnClientConnected), service->hub_);
  // This reference goes to the cleanup source, which releases it with g_object_unref, or is
  // released on failure.
  GstRTSPSessionPool* pool = gst_rtsp_server_get_session_pool(server);
  ConnectHub(pool, "session-removed", G_CALLBACK(OnSessionRemoved), service->hub_);

  GError* failure = nullptr;
  // The server binds its socket here, so an address that cannot be used fails here.
  service->server_source_ = gst_rtsp_server_create_source(server, nullptr, &failure);
  if (service->server_source_ == nullptr) {
    *error = failure != nullptr ? failure->message : "could not listen";
    // The message has already been copied into error before the GError is freed.
    g_clear_error(&failure);
    g_object_unref(pool);
    return nullptr;
  }
  g_source_attach(service->server_source_, service->context_);
  // The port actually bound, which can differ from the settings when the system chooses it.
  service->bound_port_ = gst_rtsp_server_get_bound_port(server);

  // Sessions of clients that went away without TEARDOWN expire here.
  service->cleanup_source_ = g_timeout_source_new_seconds(kSessionCleanupSeconds);
  // The timeout repeats every kSessionCleanupSeconds, since CleanupSessions always continues.
  g_source_set_callback(service->cleanup_source_, CleanupSessions, pool, g_object_unref);
  g_source_attach(service->cleanup_source_, service->context_);

  GMainContext* context = service->context_;
  GMainLoop* loop = service->loop_;
  // Called from a state change: a thread that cannot be made is a failure
  // to report, never an exception.
  try {
    service->thread_ = std::thread([context, loop] {
      pthread_setname_np(pthread_self(), "rtspsink");
      // Making the context the thread default keeps the server's clients and their sources on this
      // loop.
      g_main_context_push_thread_default(context);
      g_main_loop_run(loop);
      g_main_context_pop_thread_default(context);
    });
  } catch (const std::system_error& threadError) {
    *error = std::string("cannot start the server thread: ") + threadError.what();
    // The thread member stays empty and unjoinable, so the destructor skips the quit and the join.
    return nullptr;
  }
  return service;
}

RtspService::~RtspService() {
  // Detaching first stops messages and pushes to the owner before the server is taken apart.
  hub_->Detach();
  if (thread_.joinable()) {
    // Quit from inside the loop: a quit before the thread has entered
    // g_main_loop_run would be lost.
    GSource* quit = g_idle_source_new();
    // The idle source holds the loop pointer without owning it. The loop stays referenced until
    // the end of the destructor.
    g_source_set_callback(
        quit,
        [](gpointer loop) {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        loop_, nullptr);
    g_source_attach(quit, context_);
    g_source_unref(quit);
    // After the join, no server callback runs on the loop thread any more.
    thread_.join();
  }
  if (server_ != nullptr) {
    // Closing the clients and sessions stops their media.
    gst_rtsp_server_client_filter(server_, RemoveAll, nullptr);
    GstRTSPSessionPool* pool = gst_rtsp_server_get_session_pool(server_);
    gst_rtsp_session_pool_filter(pool, RemoveSession, nullptr);
    g_object_unref(pool);
    GstRTSPMountPoints* mounts = gst_rtsp_server_get_mount_points(server_);
    // Removing the mount means no new media is made for it.
    gst_rtsp_mount_points_remove_factory(mounts, mount_.c_str());
    g_object_unref(mounts);
  }
  for (GSource* source : {server_source_, cleanup_source_}) {
    if (source == nullptr) continue;
    // Destroying a source detaches it from the context. The unref then drops the reference the
    // service held.
    g_source_destroy(source);
    g_source_unref(source);
  }
  if (factory_ != nullptr) g_object_unref(factory_);
  if (server_ != nullptr) g_object_unref(server_);
  if (loop_ != nullptr) g_main_loop_unref(loop_);
  if (context_ != nullptr) g_main_context_unref(context_);
}

void RtspService::SetMedia(bool video, bool audio) {
  // Only media made after this call use the new launch line. Media of clients already connected
  // keep their own.
  gst_rtsp_media_factory_set_launch(factory_, MakeLaunch(video, audio).c_str());
}

void RtspService::SetCaps(Medium medium, GstCaps* caps) { hub_->SetCaps(medium, caps); }

void RtspService::Push(Medium medium, GstBuffer* buffer, GstClockTime running_time) {
  hub_->Push(medium, buffer, running_time);
}

void RtspService::EndOfStream(Medium medium) { hub_->EndOfStream(medium); }

}  // namespace vorn::board
