/*
 * Builds the recorded chunk files of a test storage slot and the export descriptors for them. Make
 * writes six chunks into the slot directory: H.264 and JPEG video from real GStreamer encoders,
 * three audio chunks and one large sparse video chunk. Each VideoChunk keeps the per-frame sizes
 * and key flags behind its index, so tests can check an export against them. Descriptor turns one
 * video and/or audio chunk into a JSON map, taking the file names from the chunk paths.
 */
#include "recorded_chunks.h"

#include <stdexcept>

#include "common/errors.h"

namespace webd_test {

namespace {

// Shared stem of the file names Make writes, except the big chunk's; Make appends a codec suffix
// to it.
const std::string kStem = "2024-05-01_10-00-00";

// MJPEG as the recorder stores it: one JPEG picture per buffer, every one a key frame.
ExportFixture::VideoChunk MakeJpegChunk(const std::string& dir, const std::string& name, int frames) {
    ExportFixture::VideoChunk chunk;
    chunk.dataPath = dir + "/" + name;
    chunk.indexPath = chunk.dataPath + ".index";
    chunk.width = 160;
    chunk.height = 120;
    // The recorder is made before the pipeline runs, so each handed-off buffer is added to it. Its
    // DataSize is read only after RunPipeline returns.
    ExportFixture::ChunkRecorder recorder(chunk.dataPath, chunk.indexPath);
    ExportFixture::RunPipeline("videotestsrc num-buffers=" + std::to_string(frames) +
                                   " pattern=ball ! video/x-raw,width=160,height=120,framerate=25/1 ! jpegenc"
                                   " ! fakesink name=sink signal-handoffs=true sync=false",
                               [&](GstBuffer* buffer) {
                                   GstMapInfo map;
                                   // A buffer that cannot be mapped ends the chunk with an
                                   // exception, so sizes never fall out of step with what the
                                   // recorder holds.
                                   if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) throw std::runtime_error("map");
                                   recorder.Add(map.data, map.size, true);
                                   chunk.sizes.push_back(static_cast<uint32_t>(map.size));
                                   chunk.keys.push_back(true);
                                   gst_buffer_unmap(buffer, &map);
                               });
    chunk.dataSize = recorder.DataSize();
    return chunk;
}

}  // namespace

ExportFixture::VideoChunk MakeSparseVideoChunk(const std::string& dir, const std::string& name, int frames,
                                               uint32_t frameSize) {
    ExportFixture::VideoChunk chunk;
    chunk.dataPath = dir + "/" + name;
    chunk.indexPath = chunk.dataPath + ".index";
    chunk.width = 320;
    chunk.height = 240;
    // This size is computed in 64 bits, since 1024 frames of 1 MiB make 1 GiB. The file is created
    // empty and then truncated up to this size, which allocates no data blocks.
    chunk.dataSize = static_cast<uint64_t>(frames) * frameSize;
    ExportFixture::WriteFile(chunk.dataPath, {});
    ExportFixture::TruncateFile(chunk.dataPath, chunk.dataSize);
    // The index begins with one byte, then holds five bytes per frame: the frame's offset in
    // little-endian order, then its key-frame flag.
    std::vector<uint8_t> index{5};
    for (int i = 0; i < frames; ++i) {
        // Offsets fit in 32 bits here, because the last of 1024 frames of 1 MiB starts at 1023
        // MiB. For example, frame 3 at 1 MiB starts at 3145728, which is written as bytes 00 00 30
        // 00 followed by flag 0.
        const uint32_t offset = static_cast<uint32_t>(i) * frameSize;
        index.insert(index.end(), {static_cast<uint8_t>(offset), static_cast<uint8_t>(offset >> 8),
                                   static_cast<uint8_t>(offset >> 16), static_cast<uint8_t>(offset >> 24),
                                   static_cast<uint8_t>(i % 25 == 0)});
        chunk.sizes.push_back(frameSize);
        // Every 25th frame, counting from frame 0, is a key frame.
        chunk.keys.push_back(i % 25 == 0);
    }
    ExportFixture::WriteFile(chunk.indexPath, index);
    return chunk;
}

namespace {

// With no slash, rfind gives npos, and npos + 1 wraps to 0, so the whole string is returned.
std::string FileName(const std::string& path) { return path.substr(path.rfind('/') + 1); }

}  // namespace

RecordedChunks RecordedChunks::Make(const std::string& slot) {
    RecordedChunks chunks;
    chunks.slot = slot;
    ExportFixture::VideoOptions options;
    options.frames = kVideoSeconds * 25;
    options.gop = 25;
    chunks.h264 = ExportFixture::MakeH264Chunk(slot, kStem + ".h264_0", options);
    chunks.mjpeg = MakeJpegChunk(slot, kStem + ".jpeg_1", 2 * 25);
    // 2.7 s at 8000 Hz gives 21600 sample frames, fewer than the video's 3 s.
    const auto frames = static_cast<uint64_t>(kAudioSeconds * kRate);
    // Codec numbers 0, 1 and 2 index the codecs table in Descriptor, giving pcm16, u-law and
    // a-law.
    chunks.pcm16 = ExportFixture::MakeAudioChunk(slot, kStem + ".pcm16_0", 0, kRate, 1, frames);
    chunks.ulaw = ExportFixture::MakeAudioChunk(slot, kStem + ".u-law_0", 1, kRate, 1, frames);
    chunks.alaw = ExportFixture::MakeAudioChunk(slot, kStem + ".a-law_0", 2, kRate, 1, frames);
    chunks.big = MakeSparseVideoChunk(slot, "2024-05-01_11-00-00.h264_2", 1024, 1024 * 1024);
    return chunks;
}

Json::Value Descriptor(const std::string& type, const std::string& name, const std::string& slot, long long chunkId,
                       const ExportFixture::VideoChunk* video, const std::string& videoCodec,
                       const ExportFixture::AudioChunk* audio) {
    // Only "osc" takes the oscillogram return code and leaves out session and chunk_start_time;
    // every other type gets the chunk code.
    const bool osc = type == "osc";
    Json::Value descriptor(Json::objectValue);
    descriptor["return_code"] = Json::Int64(0x10000 + kDownloadFlag + (osc ? OK_API_GET_OSCILLOGRAM : OK_API_GET_CHUNK));
    descriptor["export_type"] = type;
    descriptor["export_name"] = name;
    descriptor["chunk_id"] = Json::Int64(chunkId);
    descriptor["record_path"] = slot;
    if (!osc) {
        descriptor["session"] = "$request.session";
        descriptor["chunk_start_time"] = Json::Int64(1714557600);
    }
    if (video != nullptr) {
        descriptor["chunk_video_file_name"] = FileName(video->dataPath);
        descriptor["chunk_video_index_file_name"] = FileName(video->indexPath);
        descriptor["video_codec"] = videoCodec;
        descriptor["video_framerate"] = 25;
        descriptor["video_width"] = video->width;
        descriptor["video_height"] = video->height;
    }
    if (audio != nullptr) {
        // audio->codec indexes this table directly, so it must be 0, 1 or 2.
        static const char* codecs[] = {"pcm16", "u-law", "a-law"};
        descriptor["chunk_audio_file_name"] = FileName(audio->path);
        descriptor["audio_codec"] = codecs[audio->codec];
        descriptor["audio_samplerate"] = audio->rate;
        descriptor["audio_channel_count"] = audio->channels;
    }
    if (type == "wsd") {
        descriptor["station_type"] = 1;
        descriptor["station_mode"] = 0;
        descriptor["compression_type"] = 0;
        descriptor["team_index"] = 70000;  // reaches the header as its low 16 bits
        descriptor["station_index"] = 2;
        descriptor["channel_index"] = 1;
        for (const char* key : {"operator_name", "registration_number", "number_a", "number_b", "sms"}) {
            descriptor[key] = "";
        }
    }
    return descriptor;
}

}  // namespace webd_test
