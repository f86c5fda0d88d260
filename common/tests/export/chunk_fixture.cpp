/*
 * Builds recorded-chunk files for the export tests by running GStreamer launch lines and appending
 * each buffer that reaches a fakesink to a data file, plus, for video, an index of 5-byte records.
 * RunPipeline does the shared work: it parses the line, hooks the sink's handoff signal, waits for
 * end of stream or an error, and raises any handler failure only after the pipeline has stopped.
 * ChunkRecorder owns the open files and the running data size, which becomes each index record's
 * offset. Synthetic video skips GStreamer and feeds the recorder directly, and the file helpers
 * and TempDir give tests a scratch directory to read, write and truncate in.
 */
#include "chunk_fixture.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <unistd.h>

namespace ExportFixture {
namespace {

// Deleter so the pipeline, sink and bus references are released by gst_object_unref whenever the
// owning pointer leaves scope, including when a throw unwinds it.
struct GstObjectUnref {
    void operator()(gpointer object) const { gst_object_unref(object); }
};
// Bus messages are not GstObjects, so they need gst_message_unref rather than the object deleter.
struct GstMessageUnref {
    void operator()(GstMessage* message) const { gst_message_unref(message); }
};
using ElementPtr = std::unique_ptr<GstElement, GstObjectUnref>;
using BusPtr = std::unique_ptr<GstBus, GstObjectUnref>;
using MessagePtr = std::unique_ptr<GstMessage, GstMessageUnref>;

using BufferHandler = std::function<void(GstBuffer*)>;

// The handler runs on the streaming thread; its first failure is kept and
// raised once the pipeline has stopped.
struct Handoff {
    BufferHandler handler;
    std::exception_ptr error;
};

// Exceptions must not escape into GStreamer's C signal code, so they are caught and stored; once
// one is stored, later buffers are skipped so that only the first failure is reported.
void OnHandoff(GstElement*, GstBuffer* buffer, GstPad*, gpointer data) {
    auto* handoff = static_cast<Handoff*>(data);
    if (handoff->error) return;
    try {
        handoff->handler(buffer);
    } catch (...) {
        handoff->error = std::current_exception();
    }
}

// The message comes from errno, so it is only meaningful after a C call that sets errno on
// failure.
void Check(bool ok, const std::string& what) {
    if (!ok) throw std::runtime_error(what + ": " + std::strerror(errno));
}

} // namespace

void RunPipeline(const std::string& launch, BufferHandler handler) {
    // GStreamer allows repeated initialization, so every helper that runs a pipeline can call
    // this.
    gst_init(nullptr, nullptr);
    GError* error = nullptr;
    ElementPtr pipeline(gst_parse_launch(launch.c_str(), &error));
    // Any parse error throws, even when a pipeline was partly built; the owning pointer then
    // releases whatever was returned.
    if (error) {
        const std::string message = error->message;
        g_error_free(error);
        throw std::runtime_error("pipeline: " + message);
    }
    // The launch line must name its fakesink "sink" and enable signal-handoffs, or no buffers
    // reach the handler.
    ElementPtr sink(gst_bin_get_by_name(GST_BIN(pipeline.get()), "sink"));
    // The handoff state lives on this stack frame, so the pipeline has to reach the NULL state
    // before the function returns.
    Handoff handoff{std::move(handler), nullptr};
    g_signal_connect(sink.get(), "handoff", G_CALLBACK(OnHandoff), &handoff);
    gst_element_set_state(pipeline.get(), GST_STATE_PLAYING);
    BusPtr bus(gst_element_get_bus(pipeline.get()));
    // Waits up to 60 seconds for EOS or ERROR; on a timeout the message is null, and the check
    // below treats that as a failure.
    MessagePtr message(gst_bus_timed_pop_filtered(bus.get(), 60 * GST_SECOND,
                                                  GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR)));
    // Stopping first ensures the streaming thread no longer writes handoff.error before it is
    // read.
    gst_element_set_state(pipeline.get(), GST_STATE_NULL);
    // A handler failure is reported ahead of the pipeline's own result.
    if (handoff.error) std::rethrow_exception(handoff.error);
    if (!message || GST_MESSAGE_TYPE(message.get()) != GST_MESSAGE_EOS)
        throw std::runtime_error("pipeline did not end cleanly: " + launch);
}

// A set, non-empty TMPDIR is used, otherwise /tmp; mkdtemp replaces the XXXXXX in place, so
// pattern then holds the created path.
TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/vorn-export-XXXXXX";
    Check(mkdtemp(pattern.data()) != nullptr, "mkdtemp");
    path_ = pattern;
}

// Removal errors are ignored so the destructor never throws.
TempDir::~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

ChunkRecorder::ChunkRecorder(const std::string& dataPath, const std::string& indexPath)
    : data_(std::fopen(dataPath.c_str(), "wb")) {
    Check(data_ != nullptr, "open " + dataPath);
    if (!indexPath.empty()) {
        index_ = std::fopen(indexPath.c_str(), "wb");
        Check(index_ != nullptr, "open " + indexPath);
        // The header byte 5 precedes all records, so record i starts at byte 1 + 5 * i.
        std::fputc(5, index_);
    }
}

ChunkRecorder::~ChunkRecorder() {
    std::fclose(data_);
    if (index_) std::fclose(index_);
}

// Each index record is written before its data and carries the data size before this buffer as its
// offset, so buffers of 1001 and 1000 bytes get offsets 0 and 1001; the offset is cut to 32 bits,
// little-endian.
void ChunkRecorder::Add(const void* data, size_t size, bool key) {
    if (index_) {
        const auto offset = static_cast<uint32_t>(dataSize_);
        const uint8_t record[5] = {static_cast<uint8_t>(offset), static_cast<uint8_t>(offset >> 8),
                                   static_cast<uint8_t>(offset >> 16), static_cast<uint8_t>(offset >> 24),
                                   static_cast<uint8_t>(key ? 1 : 0)};
        Check(std::fwrite(record, 1, 5, index_) == 5, "write index");
    }
    Check(std::fwrite(data, 1, size, data_) == size, "write data");
    dataSize_ += size;
}

VideoChunk MakeH264Chunk(const std::string& dir, const std::string& name, const VideoOptions& options) {
    VideoChunk chunk;
    chunk.dataPath = dir + "/" + name;
    chunk.indexPath = chunk.dataPath + ".index";
    chunk.fps = options.fps;
    chunk.width = options.width;
    chunk.height = options.height;
    {
        ChunkRecorder recorder(chunk.dataPath, chunk.indexPath);
        const std::string launch =
            "videotestsrc num-buffers=" + std::to_string(options.frames) + " pattern=ball ! video/x-raw,width=" +
            std::to_string(options.width) + ",height=" + std::to_string(options.height) + ",framerate=" +
            std::to_string(options.fps) + "/1 ! x264enc key-int-max=" + std::to_string(options.gop) +
            " bframes=0 option-string=scenecut=0 speed-preset=ultrafast"
            " ! video/x-h264,stream-format=byte-stream,alignment=au"
            " ! fakesink name=sink signal-handoffs=true sync=false";
        RunPipeline(launch, [&](GstBuffer* buffer) {
            GstMapInfo map;
            if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) throw std::runtime_error("map");
            // A buffer counts as a key frame exactly when GStreamer has not marked it as a delta
            // unit.
            const bool key = !GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT);
            recorder.Add(map.data, map.size, key);
            // Sizes and key flags are appended on the streaming thread, in buffer order, in step
            // with the index records.
            chunk.sizes.push_back(static_cast<uint32_t>(map.size));
            chunk.keys.push_back(key);
            gst_buffer_unmap(buffer, &map);
        });
        chunk.dataSize = recorder.DataSize();
    }
    return chunk;
}

VideoChunk MakeSyntheticVideoChunk(const std::string& dir, const std::string& name,
                                   const std::vector<uint32_t>& sizes, const std::vector<bool>& keys, int fps) {
    VideoChunk chunk;
    chunk.dataPath = dir + "/" + name;
    chunk.indexPath = chunk.dataPath + ".index";
    chunk.fps = fps;
    chunk.width = 320;
    chunk.height = 240;
    chunk.sizes = sizes;
    chunk.keys = keys;
    ChunkRecorder recorder(chunk.dataPath, chunk.indexPath);
    std::vector<uint8_t> frame;
    for (size_t i = 0; i < sizes.size(); ++i) {
        frame.resize(sizes[i]);
        // Byte b of frame i is (i * 31 + b) mod 256, so frames differ from each other and copied
        // bytes can be matched against their source offsets.
        for (size_t b = 0; b < frame.size(); ++b) frame[b] = static_cast<uint8_t>(i * 31 + b);
        recorder.Add(frame.data(), frame.size(), keys[i]);
    }
    chunk.dataSize = recorder.DataSize();
    return chunk;
}

AudioChunk MakeAudioChunk(const std::string& dir, const std::string& name, int codec, int rate, int channels,
                          uint64_t frames) {
    constexpr uint64_t kFramesPerBuffer = 800;
    AudioChunk chunk;
    chunk.path = dir + "/" + name;
    chunk.codec = codec;
    chunk.rate = rate;
    chunk.channels = channels;
    // Rounded up to whole buffers: 16000 frames give 20 buffers, while 1000 frames give 2 buffers
    // and so 1600 frames.
    const uint64_t buffers = (frames + kFramesPerBuffer - 1) / kFramesPerBuffer;
    // Codec 1 adds mulawenc and codec 2 alawenc; any other codec records the raw S16LE samples.
    const char* encoder = codec == 1 ? " ! mulawenc" : codec == 2 ? " ! alawenc" : "";
    const std::string launch = "audiotestsrc num-buffers=" + std::to_string(buffers) +
                               " samplesperbuffer=" + std::to_string(kFramesPerBuffer) +
                               " wave=white-noise volume=0.8 ! audio/x-raw,format=S16LE,rate=" +
                               std::to_string(rate) + ",channels=" + std::to_string(channels) + encoder +
                               " ! fakesink name=sink signal-handoffs=true sync=false";
    // An empty index path makes an audio chunk without an index file.
    ChunkRecorder recorder(chunk.path, "");
    RunPipeline(launch, [&](GstBuffer* buffer) {
        GstMapInfo map;
        if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) throw std::runtime_error("map");
        recorder.Add(map.data, map.size, true);
        gst_buffer_unmap(buffer, &map);
    });
    // The frame count is derived from bytes written: 2 bytes per sample for codec 0 and 1
    // otherwise, times channels, so 16000 mono mu-law bytes give 16000 frames.
    chunk.frames = recorder.DataSize() / static_cast<uint64_t>(channels * (codec == 0 ? 2 : 1));
    return chunk;
}

std::vector<uint8_t> ReadFile(const std::string& path) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    Check(file != nullptr, "open " + path);
    std::vector<uint8_t> bytes;
    uint8_t block[65536];
    size_t got;
    while ((got = std::fread(block, 1, sizeof block, file)) > 0) bytes.insert(bytes.end(), block, block + got);
    std::fclose(file);
    return bytes;
}

void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    Check(file != nullptr, "open " + path);
    // An empty vector skips fwrite, and the file is still created empty.
    const bool ok = bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    // The file is closed before the check so it is not left open when the write fails.
    std::fclose(file);
    Check(ok, "write " + path);
}

void TruncateFile(const std::string& path, uint64_t size) {
    // A size beyond the current length extends the file with zero bytes, which lets an empty file
    // grow to a large size without writing it.
    Check(::truncate(path.c_str(), static_cast<off_t>(size)) == 0, "truncate " + path);
}

} // namespace ExportFixture
