#pragma once
// The export library: readers of recorded chunk files and the writers of the
// export formats. A caller builds the sources, adds the fragments in recording
// order, builds one stream over them and, for every segment, sends
// GetSize() and then Write(). Sources outlive the stream; the stream does not
// own them. Every error is a std::runtime_error with a fixed message.

#include "common/export/audio_codec.h"
#include "common/export/audio_source.h"
#include "common/export/avi_stream.h"
#include "common/export/raw_stream.h"
#include "common/export/stream.h"
#include "common/export/tiny_wave.h"
#include "common/export/video_source.h"
#include "common/export/wave_stream.h"
#include "common/export/writer.h"
#include "common/export/wsd_stream.h"
