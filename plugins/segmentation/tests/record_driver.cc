// segmentation-record: records one live test channel through the
// "segmentation" element and drives it with the events the media daemon
// sends, printing every element message.
//
//   segmentation-record --mount DIR [--seconds 7] [--chunk 2] [--channel 3]
//                       [--video h264|jpeg|none] [--audio pcm16|mulaw|alaw|none]
//                       [--rate 8000]
//
// The plug-in is found through GST_PLUGIN_PATH (build/lib/gstreamer-1.0).

#include <gst/gst.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <thread>

#include "recording_pipeline.h"

namespace {

// Settings from the command line. An empty video or audio string leaves that stream out of the
// channel. Seconds, chunk, channel and rate keep these defaults unless given.
struct Options {
  std::string mount;
  int seconds = 7;
  int chunk = 2;
  int channel = 3;
  std::string video = "h264";
  std::string audio = "pcm16";
  int rate = 8000;
};

// Prints the usage text and exits with status 2.
[[noreturn]] void Usage() {
  std::fprintf(stderr,
               "usage: segmentation-record --mount DIR [--seconds N] [--chunk S] [--channel ID]\n"
               "       [--video h264|jpeg|none] [--audio pcm16|mulaw|alaw|none] [--rate HZ]\n");
  std::exit(2);
}

Options Parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    // Every option takes a value, so an option in last place without one ends the run through
    // Usage.
    if (i + 1 >= argc) Usage();
    const std::string value = argv[++i];
    // Numbers go through atoi, so a non-numeric value becomes 0 rather than an error.
    if (option == "--mount") options.mount = value;
    else if (option == "--seconds") options.seconds = std::atoi(value.c_str());
    else if (option == "--chunk") options.chunk = std::atoi(value.c_str());
    else if (option == "--channel") options.channel = std::atoi(value.c_str());
    else if (option == "--video") options.video = value == "none" ? "" : value;
    else if (option == "--audio") options.audio = value == "none" ? "" : value;
    else if (option == "--rate") options.rate = std::atoi(value.c_str());
    else Usage();
  }
  // A run needs a mount directory and at least one stream. With both set to "none" the recorder
  // would have no source.
  if (options.mount.empty() || (options.video.empty() && options.audio.empty())) Usage();
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  // gst_init runs first so it strips its own GStreamer options from argv before Parse sees the
  // rest.
  gst_init(&argc, &argv);
  const Options options = Parse(argc, argv);
  try {
    using segmentation::test::RecordingPipeline;
    RecordingPipeline pipeline(
        segmentation::test::LiveChannelDescription(options.channel, options.video, options.audio, options.rate),
        [](const segmentation::test::ElementMessage& message) {
          // The callback runs in the thread that posted the message. Flushing makes each line
          // appear at once when output is piped.
          std::printf("%s %s\n", message.source.c_str(), message.ToString().c_str());
          std::fflush(stdout);
        });
    pipeline.SetState(GST_STATE_PLAYING);
    const int id = options.channel;
    // The storage change goes first so the recorder has a mount point when recording is enabled.
    // chunk becomes max_duration.
    pipeline.SendChannelEvent(id, segmentation::test::StorageChangeEvent(options.mount));
    pipeline.SendChannelEvent(id, segmentation::test::RecordEnableEvent(options.chunk));
    std::this_thread::sleep_for(std::chrono::seconds(options.seconds));
    // The sleep sets how long recording stays enabled before the disable event.
    pipeline.SendChannelEvent(id, segmentation::test::kRecordDisableEvent);
    pipeline.SetState(GST_STATE_READY);  // the bus is read before NULL flushes it
  } catch (const std::exception& error) {
    std::fprintf(stderr, "segmentation-record: %s\n", error.what());
    return 1;
  }
  return 0;
}
