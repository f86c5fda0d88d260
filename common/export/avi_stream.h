#pragma once
// AVI export: audio only, video only, or video with audio, cut into files that
// each start with a key frame and stay within the segment size limit.

#include <cstdint>

#include "common/export/audio_source.h"
#include "common/export/stream.h"
#include "common/export/video_source.h"

namespace Export {

class AviStream : public Stream {
public:
    // Either source may be null, not both. start and end are seconds from the
    // chunk's start; value goes into each file's private chunk. Throws "Invalid
    // time bounds.", "Invalid source.", "First key frame not found.", "Group of
    // pictures exceeds the segment size limit." and the readers' errors.
    AviStream(AudioSource* audio, VideoSource* video, double start, double end, int value);

private:
    void CutVideo(AudioSource* audio, VideoSource& video, double start, double end, int value);
};

} // namespace Export
