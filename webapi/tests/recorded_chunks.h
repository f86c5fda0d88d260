#pragma once
// Recorded chunks in a storage slot, as the recorder leaves them (files named
// "%F_%H-%M-%S.<pad>" with an ".index" beside video), made by real encoders,
// and the export descriptors helmd gives for them.

#include <json/json.h>

#include <string>

#include "chunk_fixture.h"

namespace webd_test {

struct RecordedChunks {
    static constexpr int kVideoSeconds = 3;
    static constexpr double kAudioSeconds = 2.7;  // shorter than the video, and not whole
    static constexpr int kRate = 8000;

    std::string slot;  // the mount path
    ExportFixture::VideoChunk h264;
    ExportFixture::VideoChunk mjpeg;
    ExportFixture::AudioChunk pcm16;
    ExportFixture::AudioChunk ulaw;
    ExportFixture::AudioChunk alaw;
    ExportFixture::VideoChunk big;  // 1 GiB of zero frames in a sparse file

    // Writes every file into the slot's mount path.
    static RecordedChunks Make(const std::string& slot);
};

// Frames of zeros in a sparse data file, a key frame a second: far more than
// the socket buffers between webd and a client hold, so a client that stops
// reading keeps its download running, at no cost in disk space.
ExportFixture::VideoChunk MakeSparseVideoChunk(const std::string& dir, const std::string& name, int frames,
                                               uint32_t frameSize);

// The descriptor of "get_chunk" or "get_oscillogram" for these files, as
// helmd builds it; the session is left to the request ("$request.session").
Json::Value Descriptor(const std::string& type, const std::string& name, const std::string& slot, long long chunkId,
                       const ExportFixture::VideoChunk* video, const std::string& videoCodec,
                       const ExportFixture::AudioChunk* audio);

}  // namespace webd_test
