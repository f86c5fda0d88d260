/*
 * Shared helpers for the export tests: ErrorOf turns a thrown std::runtime_error into its message
 * so tests compare errors as strings, WriteSegment and WriteSegmentFiles write segments while
 * checking their announced size, and little-endian readers pick fields out of byte buffers. Run
 * executes shell commands and the ffprobe and ffmpeg helpers parse its output, throwing on
 * failure, while AviDemuxBufferCount turns a pipeline std::runtime_error into -1.
 */
#include "test_support.h"

#include <cstdio>

#include "chunk_fixture.h"

namespace ExportTest {

// Only std::runtime_error and its subclasses are caught; others such as std::out_of_range pass
// through and fail the test.
std::string ErrorOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const std::runtime_error& error) {
        return error.what();
    }
    return "";
}

std::vector<uint8_t> WriteSegment(Export::Stream& stream, int index) {
    Export::Segment& segment = stream.GetSegment(index);
    const uint32_t size = segment.GetSize();
    MemoryWriter writer;
    segment.Write(writer);
    // Thrown as std::runtime_error so that ErrorOf reports a size mismatch just like an export
    // error.
    if (writer.bytes.size() != size)
        throw std::runtime_error("segment wrote " + std::to_string(writer.bytes.size()) + " bytes, announced " +
                                 std::to_string(size));
    return writer.bytes;
}

std::vector<std::string> WriteSegmentFiles(Export::Stream& stream, const std::string& base,
                                           const std::string& suffix) {
    std::vector<std::string> paths;
    for (int i = 0; i < stream.GetSegmentCount(); ++i) {
        // E.g. base "out" and suffix ".avi" give out_0.avi, out_1.avi.
        paths.push_back(base + "_" + std::to_string(i) + suffix);
        ExportFixture::WriteFile(paths.back(), WriteSegment(stream, i));
    }
    return paths;
}

// Little-endian; bytes.at throws std::out_of_range when fewer than four bytes remain after offset.
uint32_t U32At(const std::vector<uint8_t>& bytes, size_t offset) {
    return uint32_t{bytes.at(offset)} | uint32_t{bytes.at(offset + 1)} << 8 | uint32_t{bytes.at(offset + 2)} << 16 |
           uint32_t{bytes.at(offset + 3)} << 24;
}

uint16_t U16At(const std::vector<uint8_t>& bytes, size_t offset) {
    // {0x34, 0x12} gives 0x1234; the bytes are promoted to int before the shift.
    return static_cast<uint16_t>(bytes.at(offset) | bytes.at(offset + 1) << 8);
}

std::string TextAt(const std::vector<uint8_t>& bytes, size_t offset, size_t length) {
    return std::string(bytes.begin() + static_cast<long>(offset), bytes.begin() + static_cast<long>(offset + length));
}

std::string Run(const std::string& command) {
    // POSIX popen; only standard output is captured, stderr goes to the test's own.
    std::FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) throw std::runtime_error("cannot run " + command);
    std::string output;
    char block[4096];
    size_t got;
    while ((got = std::fread(block, 1, sizeof block, pipe)) > 0) output.append(block, got);
    const int status = pclose(pipe);
    // pclose returns the wait status, so any non-zero exit or signal throws and the output is
    // dropped.
    if (status != 0) throw std::runtime_error("failed (" + std::to_string(status) + "): " + command);
    return output;
}

// Our temporary paths hold no quote, so single quotes are enough.
static std::string Quote(const std::string& text) { return "'" + text + "'"; }

long FfprobeFrameCount(const std::string& path, const std::string& stream) {
    // -count_frames makes ffprobe decode the stream to fill nb_read_frames; std::stol ignores the
    // trailing newline.
    return std::stol(Run("ffprobe -v error -count_frames -select_streams " + stream +
                         " -show_entries stream=nb_read_frames -of csv=p=0 " + Quote(path)));
}

std::string FfprobeField(const std::string& path, const std::string& stream, const std::string& field) {
    std::string value = Run("ffprobe -v error -select_streams " + stream + " -show_entries stream=" + field +
                            " -of csv=p=0 " + Quote(path));
    while (!value.empty() && (value.back() == '\n' || value.back() == ',')) value.pop_back();
    return value;
}

std::vector<int16_t> FfmpegDecode(const std::string& path, const std::string& format, int rate, int channels) {
    std::string input;
    // Raw input has no header, so format, rate and channels must precede -i; containers need none.
    if (!format.empty())
        input = "-f " + format + " -ar " + std::to_string(rate) + " -ac " + std::to_string(channels) + " ";
    const std::string pcm = Run("ffmpeg -v error -nostdin " + input + "-i " + Quote(path) + " -f s16le -");
    std::vector<int16_t> samples(pcm.size() / 2);
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = static_cast<int16_t>(static_cast<uint8_t>(pcm[2 * i]) | static_cast<uint8_t>(pcm[2 * i + 1]) << 8);
    return samples;
}

long AviDemuxBufferCount(const std::string& path, const std::string& pad) {
    long count = 0;
    try {
        // The handoff callback runs once per buffer reaching fakesink; sync=false runs the
        // pipeline without real-time pacing.
        ExportFixture::RunPipeline("filesrc location=\"" + path + "\" ! avidemux name=demux demux." + pad +
                                       " ! fakesink name=sink signal-handoffs=true sync=false",
                                   [&](GstBuffer*) { ++count; });
    } catch (const std::runtime_error&) {
        // -1 tells a failed pipeline apart from one that put out zero buffers.
        return -1;
    }
    return count;
}

} // namespace ExportTest
