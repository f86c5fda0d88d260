#pragma once
// Recorded chunks for the export tests, written the way the recorder writes
// them: the data file is the concatenation of the buffers as they arrived,
// the ".index" file one header byte 5 and one {uint32 offset, key flag}
// record per video buffer. Video comes from x264enc, audio from audiotestsrc
// with mulawenc or alawenc, each buffer of the encoder being one recorder
// buffer.

#include <cstdint>
#include <cstdio>
#include <functional>
#include <gst/gst.h>
#include <string>
#include <vector>

namespace ExportFixture {

// A temporary directory, removed with its files on destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& Path() const { return path_; }
    std::string File(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Writes one chunk's data file (and index file for video) buffer by buffer.
class ChunkRecorder {
public:
    // indexPath empty: an audio chunk without index.
    ChunkRecorder(const std::string& dataPath, const std::string& indexPath);
    ~ChunkRecorder();
    ChunkRecorder(const ChunkRecorder&) = delete;
    ChunkRecorder& operator=(const ChunkRecorder&) = delete;

    void Add(const void* data, size_t size, bool key);
    uint64_t DataSize() const { return dataSize_; }

private:
    std::FILE* data_;
    std::FILE* index_ = nullptr;
    uint64_t dataSize_ = 0;
};

struct VideoChunk {
    std::string dataPath;
    std::string indexPath;
    int fps = 25;
    int width = 0;
    int height = 0;
    std::vector<uint32_t> sizes;  // one per frame
    std::vector<bool> keys;
    uint64_t dataSize = 0;
    int FrameCount() const { return static_cast<int>(sizes.size()); }
};

struct VideoOptions {
    int frames = 50;
    int fps = 25;
    int width = 160;
    int height = 120;
    int gop = 10;  // a key frame every gop frames, none in between
};

// H.264 byte-stream from x264enc, one access unit per buffer; files are
// <dir>/<name> and <dir>/<name>.index.
VideoChunk MakeH264Chunk(const std::string& dir, const std::string& name, const VideoOptions& options);

// Synthetic video: frames of the given sizes filled with a counter pattern.
VideoChunk MakeSyntheticVideoChunk(const std::string& dir, const std::string& name,
                                   const std::vector<uint32_t>& sizes, const std::vector<bool>& keys, int fps = 25);

struct AudioChunk {
    std::string path;
    int codec = 0;  // 0 pcm16, 1 mu-law, 2 A-law
    int rate = 8000;
    int channels = 1;
    uint64_t frames = 0;
};

// Audio from audiotestsrc (white noise), encoded by mulawenc or alawenc for
// codecs 1 and 2; frames is rounded up to whole encoder buffers of 800 frames.
AudioChunk MakeAudioChunk(const std::string& dir, const std::string& name, int codec, int rate, int channels,
                          uint64_t frames);

// Runs a launch line whose sink is "fakesink name=sink signal-handoffs=true"
// to its end, handing every buffer to the handler (on the streaming thread);
// throws when the pipeline fails or the handler threw.
void RunPipeline(const std::string& launch, std::function<void(GstBuffer*)> handler);

std::vector<uint8_t> ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes);
// Cuts a file to size bytes (a power loss that kept only the head).
void TruncateFile(const std::string& path, uint64_t size);

} // namespace ExportFixture
