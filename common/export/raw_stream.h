#pragma once
// Raw export: the recorded payload without a container, in one segment.

#include "common/export/audio_source.h"
#include "common/export/stream.h"
#include "common/export/video_source.h"

namespace Export {

// The video frames [FrameAt(start), FrameAt(end)) back to back, as recorded.
class RawVideoStream : public Stream {
public:
    // "Invalid time bounds." when start is below 0 or end below start.
    RawVideoStream(VideoSource* video, double start, double end, int value);
};

// The audio frames [FrameAt(start), FrameAt(end)) in the output codec.
class RawAudioStream : public Stream {
public:
    // "Invalid time bounds." when start is below 0 or end below start.
    RawAudioStream(AudioSource* audio, double start, double end, int value);
};

} // namespace Export
