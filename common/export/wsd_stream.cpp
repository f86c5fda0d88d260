/*
 * Builds a WSD export as a stream of segments, each written as its own 272-byte header, an
 * extension whose length the station mode picks, and then the source's samples for that segment's
 * frame range. The constructor sets the source's output codec and splits the frame range into
 * pieces. Each piece becomes a WsdSegment. GetSize and Write of a segment must agree byte for
 * byte, so both take the header length from HeaderLength. Segments hold a reference to the
 * stream's own copy of the info, so they stay valid only while the stream lives.
 */
#include "common/export/wsd_stream.h"

#include <cstdio>
#include <ctime>
#include <stdexcept>

namespace Export {
namespace {

// Fixed part of the header: 14 bytes of numbers, date 12, time 10, duration 10, operator 4,
// reserved 190, registration 16, five 16-bit fields and 6 zero bytes add up to 272.
constexpr uint32_t kHeaderSize = 272;

// Header length including the extension that the station mode asks for.
uint32_t HeaderLength(int32_t stationMode) {
    // Mode 1 adds a 16-byte number and mode 3 adds 20 + 20 + 66 = 106 bytes; these lengths must
    // match what PutExtension writes.
    switch (stationMode) {
    case 1: return kHeaderSize + 16;
    case 3: return kHeaderSize + 106;
    default: return kHeaderSize;
    }
}

// Bits per sample written into the header; an unknown compression type writes 0.
uint16_t BitsPerSample(int32_t compressionType) {
    switch (compressionType) {
    case 0: return 16;
    case 1:
    case 2: return 8;
    default: return 0;
    }
}

class WsdSegment : public Segment {
public:
    WsdSegment(AudioSource* audio, uint64_t first, uint32_t count, const WsdInfo& info)
        : audio_(audio), first_(first), count_(count), info_(info) {}

    // Example: mode 0 and 1000 frames of 2 bytes give 272 + 2000 = 2272 bytes.
    uint32_t GetSize() override {
        return HeaderLength(info_.station_mode) + count_ * static_cast<uint32_t>(audio_->GetOutputFrameSize());
    }

    // The header goes out in one write and the samples follow it directly.
    void Write(Writer& writer) override {
        ByteBuffer header;
        PutHeader(header);
        PutExtension(header);
        header.SendTo(writer);
        audio_->Write(first_, count_, writer);
    }

private:
    void PutHeader(ByteBuffer& out) const {
        const time_t start = info_.start_time;
        struct tm utc {};
        // The start time is shown in UTC, not local time.
        gmtime_r(&start, &utc);
        char date[12] = {};
        char time[10] = {};
        char duration[32] = {};
        std::strftime(date, sizeof date, "%d-%m-%Y", &utc);
        std::strftime(time, sizeof time, "%H:%M:%S", &utc);
        // Whole seconds, cut down: 100000 frames at 8000 Hz give 12 s, shown as 00:00:12.
        const uint64_t seconds = count_ / static_cast<uint32_t>(audio_->GetSampleRate());
        std::snprintf(duration, sizeof duration, "%02d:%02d:%02d", static_cast<int>(seconds / 3600),
                      static_cast<int>(seconds % 3600 / 60), static_cast<int>(seconds % 60));

        out.PutU16(static_cast<uint16_t>(HeaderLength(info_.station_mode)));
        out.PutU16(static_cast<uint16_t>(info_.station_type));
        out.PutU16(BitsPerSample(info_.compression_type));
        out.PutU32(static_cast<uint32_t>(audio_->GetSampleRate()));
        out.PutU16(static_cast<uint16_t>(audio_->GetChannels()));
        out.PutU16(static_cast<uint16_t>(info_.compression_type));
        out.PutText(date, sizeof date);
        out.PutText(time, sizeof time);
        out.PutText(std::string_view(duration).substr(0, 9), 10);  // terminated even past 99 hours
        out.PutText(info_.operator_name, 4);
        // Reserved bytes that put the registration number at offset 240.
        out.PutZeros(190);
        out.PutText(info_.registration_number, 16);
        out.PutU16(static_cast<uint16_t>(info_.team_index));
        out.PutU16(static_cast<uint16_t>(info_.station_index));
        out.PutU16(static_cast<uint16_t>(info_.channel_index));
        out.PutU16(static_cast<uint16_t>(info_.station_mode));
        out.PutU16(static_cast<uint16_t>(info_.spare));
        out.PutZeros(6);
    }

    // Writes exactly HeaderLength(mode) - 272 bytes, so nothing for modes other than 1 and 3.
    void PutExtension(ByteBuffer& out) const {
        if (info_.station_mode == 1) {
            out.PutText(info_.number_a, 16);
        } else if (info_.station_mode == 3) {
            out.PutText(info_.number_a, 20);
            out.PutText(info_.number_b, 20);
            out.PutText(info_.sms, 66);
        }
    }

    AudioSource* audio_;
    uint64_t first_;
    uint32_t count_;
    const WsdInfo& info_;
};

// Output codec for a compression type; -1 keeps the source's codec.
int OutputCodec(int32_t compressionType) {
    switch (compressionType) {
    case 0: return kCodecPcm16;
    case 1: return kCodecLevelTable;
    case 2: return kCodecALawLevel;
    default: return -1;
    }
}

} // namespace

// Segments are built from the member info_, which is already initialized, and never from the
// caller's info.
WsdStream::WsdStream(AudioSource* audio, double start, double end, const WsdInfo& info) : info_(info) {
    if (!audio) throw std::runtime_error("Invalid source.");
    // The codec is set before GetOutputFrameSize is read for the split.
    if (const int codec = OutputCodec(info_.compression_type); codec >= 0) audio->SetOutputCodec(codec);
    // Each piece comes back as a first frame and a count, and each becomes a segment with its own
    // header.
    SplitFrames(audio->FrameAt(start), audio->FrameAt(end), audio->GetOutputFrameSize(),
                [&](uint64_t first, uint32_t count) {
                    AddSegment(std::make_unique<WsdSegment>(audio, first, count, info_));
                });
}

} // namespace Export
