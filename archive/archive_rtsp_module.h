#pragma once
// The archive stream: an RTSP server on 127.0.0.1:<port>/archive that plays
// one recorded chunk (its video, its audio or both) to one client. What to
// play comes from the "archive_stream" row of config.db and the slot's
// storage.db; the URL is published in the row while the server serves.
//
// Threads: the owner (the module's loop) builds and stops the server; the
// server runs on a GLib main context of its own, on a thread the object
// joins when it stops; the appsrc streaming threads call the contexts.
// Everything the server's callbacks touch lives in a shared state that the
// callbacks keep alive, so a late callback never reaches a freed object.
// The server never stops itself: when the chunk has been played, or the
// client tore the session down or went away, it tells its owner through
// `onEnd`, and the owner calls Stop() on its own thread.

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "archive/archive_contexts.h"

typedef struct _GstRTSPServer GstRTSPServer;
typedef struct _GMainContext GMainContext;
typedef struct _GMainLoop GMainLoop;

namespace vorn {

class ArchiveStream {
public:
    virtual ~ArchiveStream() = default;
};

struct PlaybackState;

class ArchiveRTSP : public ArchiveStream {
public:
    // Reads the row and the chunk, starts serving and publishes the URL.
    // Throws the error triple (or the database and field errors) when the
    // chunk cannot be played or the server cannot listen; nothing is left
    // running and the URL is not published then. `onEnd` may be called from
    // any thread, at most once.
    explicit ArchiveRTSP(std::function<void()> onEnd);
    ~ArchiveRTSP() override;
    ArchiveRTSP(const ArchiveRTSP&) = delete;
    ArchiveRTSP& operator=(const ArchiveRTSP&) = delete;

    // Closes the chunk's files, clears the URL, ends the server's thread,
    // drops its clients and sessions and closes its port. Idempotent; never
    // throws.
    void Stop();

    // The launch description of the media for the given contexts (either may
    // be null, not both); GST_CREATE "Unknown codec" for a video codec the
    // catalog does not hold.
    static std::string MakeLaunch(const VideoContext* video, const AudioContext* audio);

    int Port() const { return port_; }
    bool Serving() const { return thread_.joinable(); }

private:
    void ReadAllOptions();
    void StartServer();
    void ReleaseServer();

    std::shared_ptr<PlaybackState> state_;
    int port_ = 0;
    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    GstRTSPServer* server_ = nullptr;
    unsigned serverSource_ = 0;
    unsigned endCheckSource_ = 0;
    std::thread thread_;
};

// The archive stream URL for a port.
std::string ArchiveUrl(int port);

// Writes "archive_stream_url" of the row; failures are logged, never thrown.
void PublishArchiveUrl(const std::string& url);

}  // namespace vorn
