/*
 * Reads recorded audio stored across data files and numbers its frames continuously across them.
 * AudioSource keeps fragments in the order of AddFragment, each holding its first frame and
 * whole-frame count. ForEachRange turns a frame range into byte ranges inside the fragments that
 * hold it. Write copies those ranges as stored when the output codec equals the input codec;
 * otherwise each fragment decodes blocks to 16-bit samples and re-encodes them, and ThinFrames
 * decodes the same way into a sink. The input codec and frame size are fixed at construction,
 * while SetOutputCodec changes the output frame size that FillFormat reports.
 */
#include "common/export/audio_source.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace Export {
namespace {

// Input bytes converted per step; even, so that 16-bit samples are never split.
constexpr uint32_t kConvertBlock = 4096;

// Example: stereo PCM gives 4 bytes a frame, and stereo mu-law gives 2.
int FrameSize(int codec, int channels) { return channels * BytesPerSample(codec); }

// Turns a block of recorded bytes into 16-bit samples; false for a codec that
// is not a recorded one.
bool DecodeBlock(int codec, const uint8_t* data, uint32_t size, int16_t* samples, int& count) {
    switch (codec) {
    case kCodecPcm16:
        // Bytes are assembled low byte first. The division would drop an odd trailing byte, but
        // frame-sized ranges keep PCM sizes even.
        count = static_cast<int>(size / 2);
        for (int i = 0; i < count; ++i)
            samples[i] = static_cast<int16_t>(uint16_t{data[2 * i]} | uint16_t{data[2 * i + 1]} << 8);
        return true;
    case kCodecMuLaw:
        count = static_cast<int>(size);
        ExpandMuLaw(data, samples, count);
        return true;
    case kCodecALaw:
        count = static_cast<int>(size);
        ExpandALaw(data, samples, count);
        return true;
    default:
        return false;
    }
}

} // namespace

// Example: a 1001-byte stereo PCM file (frame size 4) counts 250 frames, and its last byte is
// never read.
AudioFragment::AudioFragment(const std::string& path, uint64_t firstFrame, int frameSize)
    : Fragment(path), firstFrame_(firstFrame), frameCount_(GetSize() / static_cast<uint32_t>(frameSize)) {}

void AudioFragment::WriteConverted(uint32_t offset, uint32_t size, int inputCodec, int outputCodec,
                                   Writer& writer) {
    if (!IsValidRange(offset, size))
        throw std::runtime_error("Internal error: invalid parameters for AudioFragment::WriteConverted().");
    int16_t samples[kConvertBlock];
    // Each input byte yields at most one sample, so kConvertBlock samples suffice. The doubled
    // output buffer covers the largest case, PCM written from 8-bit input: 4096 mu-law bytes
    // become 4096 samples and 8192 bytes.
    uint8_t encoded[kConvertBlock * 2];
    while (size > 0) {
        const uint32_t piece = std::min(size, kConvertBlock);
        int count = 0;
        if (!DecodeBlock(inputCodec, Read(offset, piece), piece, samples, count))
            throw std::runtime_error("Internal error: invalid source codec in AudioFragment::WriteConverted().");
        // Samples are written low byte first, the same layout that DecodeBlock reads.
        if (outputCodec == kCodecPcm16) {
            for (int i = 0; i < count; ++i) {
                encoded[2 * i] = static_cast<uint8_t>(samples[i]);
                encoded[2 * i + 1] = static_cast<uint8_t>(static_cast<uint16_t>(samples[i]) >> 8);
            }
            writer.Write(encoded, static_cast<size_t>(count) * 2);
        } else if (CompressSamples(outputCodec, samples, encoded, count)) {
            writer.Write(encoded, static_cast<size_t>(count));
        } else {
            throw std::runtime_error("Internal error: invalid output codec in AudioFragment::WriteConverted().");
        }
        offset += piece;
        size -= piece;
    }
}

void AudioFragment::ThinSamples(uint32_t offset, uint32_t size, int inputCodec, ThinAudio& sink) {
    if (!IsValidRange(offset, size))
        throw std::runtime_error("Internal error: invalid parameters for AudioFragment::ThinSamples().");
    int16_t samples[kConvertBlock];
    while (size > 0) {
        const uint32_t piece = std::min(size, kConvertBlock);
        int count = 0;
        if (!DecodeBlock(inputCodec, Read(offset, piece), piece, samples, count))
            throw std::runtime_error("Internal error: invalid source codec in AudioFragment::ThinSamples().");
        // When the frame size does not divide 4096, a piece can end inside a frame. The sink then
        // sees the interleaved samples in order, but its blocks are not frame-aligned.
        sink.AddSamples(samples, count);
        offset += piece;
        size -= piece;
    }
}

AudioSource::AudioSource(int codec, int sampleRate, int channels)
    : inputCodec_(codec), outputCodec_(codec), sampleRate_(sampleRate), channels_(channels) {
    // The channel limit comes from the 16-bit nChannels field that FillFormat fills. The codec is
    // not checked here: any non-PCM number yields one byte per channel, and a codec that is not a
    // recorded one fails only when DecodeBlock meets it.
    if (sampleRate < 1 || channels < 1 || channels > std::numeric_limits<uint16_t>::max())
        throw std::runtime_error("Invalid audio attributes.");
    inputFrameSize_ = FrameSize(codec, channels);
    outputFrameSize_ = inputFrameSize_;
}

void AudioSource::AddFragment(const std::string& path) {
    // The fragment's first frame is the running total, so frame numbers run on without gaps in the
    // order of the calls.
    auto fragment = std::make_unique<AudioFragment>(path, totalFrames_, inputFrameSize_);
    totalFrames_ += fragment->GetFrameCount();
    fragments_.Append(std::move(fragment));
}

void AudioSource::SetOutputCodec(int codec) {
    // Nothing is checked here. Codecs 3 and 4 convert in Write but make FillFormat throw, and
    // other numbers throw once WriteConverted runs.
    outputCodec_ = codec;
    outputFrameSize_ = FrameSize(codec, channels_);
}

uint64_t AudioSource::FrameAt(double seconds) const {
    // Compared in double precision first: the cast of a huge product is undefined.
    const double frames = seconds * sampleRate_;
    if (!(frames > 0)) return 0;
    if (frames >= static_cast<double>(totalFrames_)) return totalFrames_;
    // Example: 1.5 seconds at 48000 Hz gives frame 72000.
    return std::min(static_cast<uint64_t>(frames), totalFrames_);
}

template <class Visit>
void AudioSource::ForEachRange(uint64_t first, uint64_t count, const char* invalid, const char* notFound,
                               Visit visit) {
    // The test compares count with totalFrames_ - first so that first + count can never overflow.
    if (count == 0 || first > totalFrames_ || count > totalFrames_ - first) throw std::runtime_error(invalid);
    for (AudioFragment* fragment = fragments_.First(); fragment && count > 0; fragment = fragment->Next()) {
        const uint64_t end = fragment->GetFirstFrame() + fragment->GetFrameCount();
        // Fragments ending at or before first are skipped; after the first match, first lands on
        // each following fragment's start, so later offsets are 0. Example: fragments of 100 and
        // 50 frames with first 90 and count 30 give 10 frames at frame offset 90, then 20 frames
        // at offset 0.
        if (first >= end) continue;
        const uint64_t frames = std::min(end - first, count);
        // Both fit 32 bits: they lie inside one data file.
        const auto offset = static_cast<uint32_t>((first - fragment->GetFirstFrame()) * inputFrameSize_);
        const auto length = static_cast<uint32_t>(frames * inputFrameSize_);
        visit(*fragment, offset, length);
        first += frames;
        count -= frames;
    }
    if (count > 0) throw std::runtime_error(notFound);
}

void AudioSource::Write(uint64_t first, uint32_t count, Writer& writer) {
    ForEachRange(first, count, "Internal: invalid parameters for AudioSource::Write().",
                 "Internal: fragment not found in AudioSource::Write().",
                 [&](AudioFragment& fragment, uint32_t offset, uint32_t length) {
                     // Equal codecs copy the stored bytes unchanged; otherwise each fragment
                     // decodes and re-encodes its own range.
                     if (inputCodec_ == outputCodec_) fragment.Write(offset, length, writer);
                     else fragment.WriteConverted(offset, length, inputCodec_, outputCodec_, writer);
                 });
}

void AudioSource::ThinFrames(uint64_t first, uint64_t count, ThinAudio& sink) {
    ForEachRange(first, count, "Internal: invalid parameters for AudioSource::ThinFrames().",
                 "Internal: fragment not found in AudioSource::ThinFrames().",
                 [&](AudioFragment& fragment, uint32_t offset, uint32_t length) {
                     // The sink always receives 16-bit linear samples, whatever the output codec.
                     fragment.ThinSamples(offset, length, inputCodec_, sink);
                 });
}

void AudioSource::FillFormat(WAVEFORMATEX& format) const {
    format = WAVEFORMATEX{};
    switch (outputCodec_) {
    // The tags are the wave format codes for PCM, mu-law and A-law. Codecs 3 and 4 have no tag
    // here and throw.
    case kCodecPcm16: format.wFormatTag = 1; format.wBitsPerSample = 16; break;
    case kCodecMuLaw: format.wFormatTag = 7; format.wBitsPerSample = 8; break;
    case kCodecALaw: format.wFormatTag = 6; format.wBitsPerSample = 8; break;
    default: throw std::runtime_error("Internal error: invalid output codec in AudioFragment::FillFormat().");
    }
    format.nChannels = static_cast<uint16_t>(channels_);
    format.nSamplesPerSec = static_cast<uint32_t>(sampleRate_);
    // Example: 44100 Hz stereo PCM gives block align 4 and 176400 bytes per second.
    format.nAvgBytesPerSec = static_cast<uint32_t>(sampleRate_) * static_cast<uint32_t>(outputFrameSize_);
    format.nBlockAlign = static_cast<uint16_t>(outputFrameSize_);
    format.cbSize = 0;
}

} // namespace Export
