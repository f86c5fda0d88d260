#pragma once
// Writers and tool runners shared by the export tests.

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/export/export.h"

namespace ExportTest {

// Counts bytes and drops them.
class CountingWriter : public Export::Writer {
public:
    void Write(const void*, size_t size) override { count += size; }
    uint64_t count = 0;
};

// Keeps every byte.
class MemoryWriter : public Export::Writer {
public:
    void Write(const void* data, size_t size) override {
        const auto* p = static_cast<const uint8_t*>(data);
        bytes.insert(bytes.end(), p, p + size);
    }
    std::vector<uint8_t> bytes;
};

// Accepts limit bytes, then throws as a download whose client has gone.
class FailingWriter : public Export::Writer {
public:
    explicit FailingWriter(uint64_t limit) : limit_(limit) {}
    void Write(const void*, size_t size) override {
        if (count + size > limit_) throw std::runtime_error("client gone");
        count += size;
    }
    uint64_t count = 0;

private:
    uint64_t limit_;
};

// The message of the std::runtime_error the action throws; "" when it throws none.
std::string ErrorOf(const std::function<void()>& action);

// Writes one segment into memory, checking that it wrote exactly GetSize() bytes.
std::vector<uint8_t> WriteSegment(Export::Stream& stream, int index);
// Writes every segment of a stream into files base + "_<i>" + suffix; returns the paths.
std::vector<std::string> WriteSegmentFiles(Export::Stream& stream, const std::string& base,
                                           const std::string& suffix);

uint32_t U32At(const std::vector<uint8_t>& bytes, size_t offset);
uint16_t U16At(const std::vector<uint8_t>& bytes, size_t offset);
std::string TextAt(const std::vector<uint8_t>& bytes, size_t offset, size_t length);

// Runs a shell command and returns its standard output; throws when it fails.
std::string Run(const std::string& command);

// Frames ffprobe decodes in a stream ("v:0", "a:0") of a file.
long FfprobeFrameCount(const std::string& path, const std::string& stream);
// A field of ffprobe's -show_streams for one stream, e.g. "codec_name".
std::string FfprobeField(const std::string& path, const std::string& stream, const std::string& field);
// Decodes a file with ffmpeg into 16-bit samples. format is empty for a
// container, else the raw format ("mulaw", "alaw", "s16le").
std::vector<int16_t> FfmpegDecode(const std::string& path, const std::string& format, int rate, int channels);
// Buffers GStreamer's avidemux puts out on the pad "video_0" or "audio_0".
long AviDemuxBufferCount(const std::string& path, const std::string& pad);

} // namespace ExportTest
