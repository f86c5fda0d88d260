// The RTSP server behind the "rtspsink" element.
#pragma once

#include <gst/gst.h>
#include <gst/rtsp-server/rtsp-server.h>

#include <memory>
#include <string>
#include <thread>

namespace vorn::board {

enum class Medium { kVideo = 0, kAudio = 1 };

class RtspHub;

// Serves one mount of H.264 video and AAC audio fed by the element. Every
// client gets a media of its own whose appsrc elements receive copies of
// the element's buffers, re-stamped to the media's clock, video starting at
// a key frame. The server runs on a GLib main context and thread of its
// own, so it never depends on the loop that the application runs.
//
// Element messages posted for the owner:
//   "start_session" {session (string), video_timestamp (gint64),
//                    audio_timestamp (gint64)} when a client's session starts
//     playing; the timestamps are the running times (ns, in the element's
//     pipeline) of the last buffer received on the video and on the audio
//     pad, 0 for a pad that has had none;
//   "stop_session" {session (string)} when that session ends (TEARDOWN,
//     time-out, or the server stopping).
class RtspService {
 public:
  struct Settings {
    std::string address;  // listening address
    int port = 0;         // 0 lets the system choose
    std::string mount;    // "/channel_N"
  };

  // Binds the port and starts serving; on failure returns null and says why.
  static std::unique_ptr<RtspService> Start(GstElement* owner, const Settings& settings, std::string* error);
  ~RtspService();
  RtspService(const RtspService&) = delete;
  RtspService& operator=(const RtspService&) = delete;

  int bound_port() const { return bound_port_; }

  // Which media new clients get (existing clients keep theirs).
  void SetMedia(bool video, bool audio);
  void SetCaps(Medium medium, GstCaps* caps);
  // Copies the buffer to every client; running_time is its running time in
  // the owner's pipeline.
  void Push(Medium medium, GstBuffer* buffer, GstClockTime running_time);
  void EndOfStream(Medium medium);

 private:
  explicit RtspService(GstElement* owner);

  std::shared_ptr<RtspHub> hub_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::thread thread_;
  GstRTSPServer* server_ = nullptr;
  GstRTSPMediaFactory* factory_ = nullptr;
  GSource* server_source_ = nullptr;
  GSource* cleanup_source_ = nullptr;
  std::string mount_;
  int bound_port_ = 0;
};

}  // namespace vorn::board
