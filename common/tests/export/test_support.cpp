#include "test_support.h"

#include <cstdio>
#include <gst/gst.h>
#include <memory>
#include <sys/wait.h>

#include "chunk_fixture.h"

namespace ExportTest {

std::vector<uint8_t> WriteSegment(Export::Stream& stream, int index) {
    Export::Segment& segment = stream.GetSegment(index);
    const uint32_t size = segment.GetSize();
    MemoryWriter writer;
    segment.Write(writer);
    if (writer.bytes.size() != size)
        throw std::runtime_error("segment wrote " + std::to_string(writer.bytes.size()) + " bytes, announced " +
                                 std::to_string(size));
    return writer.bytes;
}

std::vector<std::string> WriteSegmentFiles(Export::Stream& stream, const std::string& base,
                                           const std::string& suffix) {
    std::vector<std::string> paths;
    for (int i = 0; i < stream.GetSegmentCount(); ++i) {
        paths.push_back(base + "_" + std::to_string(i) + suffix);
        ExportFixture::WriteFile(paths.back(), WriteSegment(stream, i));
    }
    return paths;
}

uint32_t U32At(const std::vector<uint8_t>& bytes, size_t offset) {
    return uint32_t{bytes.at(offset)} | uint32_t{bytes.at(offset + 1)} << 8 | uint32_t{bytes.at(offset + 2)} << 16 |
           uint32_t{bytes.at(offset + 3)} << 24;
}

uint16_t U16At(const std::vector<uint8_t>& bytes, size_t offset) {
    return static_cast<uint16_t>(bytes.at(offset) | bytes.at(offset + 1) << 8);
}

std::string TextAt(const std::vector<uint8_t>& bytes, size_t offset, size_t length) {
    return std::string(bytes.begin() + static_cast<long>(offset), bytes.begin() + static_cast<long>(offset + length));
}

std::string Run(const std::string& command) {
    std::FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) throw std::runtime_error("cannot run " + command);
    std::string output;
    char block[4096];
    size_t got;
    while ((got = std::fread(block, 1, sizeof block, pipe)) > 0) output.append(block, got);
    const int status = pclose(pipe);
    if (status != 0) throw std::runtime_error("failed (" + std::to_string(status) + "): " + command);
    return output;
}

// Our temporary paths hold no quote, so single quotes are enough.
static std::string Quote(const std::string& text) { return "'" + text + "'"; }

long FfprobeFrameCount(const std::string& path, const std::string& stream) {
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
    if (!format.empty())
        input = "-f " + format + " -ar " + std::to_string(rate) + " -ac " + std::to_string(channels) + " ";
    const std::string pcm = Run("ffmpeg -v error -nostdin " + input + "-i " + Quote(path) + " -f s16le -");
    std::vector<int16_t> samples(pcm.size() / 2);
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = static_cast<int16_t>(static_cast<uint8_t>(pcm[2 * i]) | static_cast<uint8_t>(pcm[2 * i + 1]) << 8);
    return samples;
}

namespace {

struct Unref {
    void operator()(gpointer object) const { gst_object_unref(object); }
};
struct MessageUnref {
    void operator()(GstMessage* message) const { gst_message_unref(message); }
};

void CountBuffer(GstElement*, GstBuffer*, GstPad*, gpointer counter) { ++*static_cast<long*>(counter); }

} // namespace

long AviDemuxBufferCount(const std::string& path, const std::string& pad) {
    gst_init(nullptr, nullptr);
    const std::string launch = "filesrc location=\"" + path + "\" ! avidemux name=demux demux." + pad +
                               " ! fakesink name=sink signal-handoffs=true sync=false";
    GError* error = nullptr;
    std::unique_ptr<GstElement, Unref> pipeline(gst_parse_launch(launch.c_str(), &error));
    if (error) {
        g_error_free(error);
        throw std::runtime_error("cannot build " + launch);
    }
    long count = 0;
    std::unique_ptr<GstElement, Unref> sink(gst_bin_get_by_name(GST_BIN(pipeline.get()), "sink"));
    g_signal_connect(sink.get(), "handoff", G_CALLBACK(CountBuffer), &count);
    gst_element_set_state(pipeline.get(), GST_STATE_PLAYING);
    std::unique_ptr<GstBus, Unref> bus(gst_element_get_bus(pipeline.get()));
    std::unique_ptr<GstMessage, MessageUnref> message(gst_bus_timed_pop_filtered(
        bus.get(), 30 * GST_SECOND, GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR)));
    gst_element_set_state(pipeline.get(), GST_STATE_NULL);
    if (!message || GST_MESSAGE_TYPE(message.get()) != GST_MESSAGE_EOS) return -1;
    return count;
}

} // namespace ExportTest
