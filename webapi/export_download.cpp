/*
 * Turns an export descriptor into a download. ResponseExport picks an exporter by export type.
 * Each exporter builds audio or video sources from the descriptor's fields and the recorded files,
 * then wraps them in a stream of that format. SendStream sums the segment sizes, creates the
 * FastCGIWriter with the total, and writes the header and then each segment. Numbers are read as
 * non-negative 64-bit values and cut down to 32 or 16 bits.
 */
#include "webapi/export_download.h"

#include <cstdint>
#include <limits>

#include "common/constants.h"
#include "common/errors.h"
#include "common/recorded_files.h"
#include "webapi/download_header.h"
#include "webapi/fastcgi_writer.h"

namespace vorn {

namespace {

constexpr long long kMaxInt64 = std::numeric_limits<long long>::max();
const char kOctetStream[] = "application/octet-stream";

// Every numeric field is requested in the range 0 to kMaxInt64.
long long ReadInteger(const Variant& descriptor, const std::string& key) {
    return GetInt64Field(key, descriptor, 0, kMaxInt64, WHERE);
}
int32_t Low32(const Variant& descriptor, const std::string& key) {
    // Keeps the low 32 bits and reads them as signed. 1714557600 passes unchanged, while
    // 2147483648 becomes -2147483648.
    return static_cast<int32_t>(static_cast<uint32_t>(ReadInteger(descriptor, key)));
}
int16_t Low16(const Variant& descriptor, const std::string& key) {
    // Keeps the low 16 bits, signed: 65537 becomes 1 and 40000 becomes -25536.
    return static_cast<int16_t>(static_cast<uint16_t>(ReadInteger(descriptor, key)));
}

// record_path + "/" + the file named under `key`, refused unless it is the
// recorder's own file in a storage slot.
std::string ChunkFile(const Variant& descriptor, const std::string& key) {
    const std::string path =
        RecordedFilePath(GetStringField(kRecordPath, descriptor, WHERE), GetStringField(key, descriptor, WHERE));
    // An empty path means RecordedFilePath refused it. The error names the key that held the file
    // name, not record_path.
    if (path.empty()) ThrowError(SOURCE_FAST_CGI, ErrorDetails(ARGUMENT, key), WHERE);
    return path;
}

double Duration(const Export::AudioSource& audio) {
    // The cast keeps fractions of a second: 12,345 frames at 8000 Hz give 1.543125 s rather than
    // 1.
    return static_cast<double>(audio.GetTotalFrames()) / audio.GetSampleRate();
}
double Duration(const Export::VideoSource& video) {
    // For example, 45,000 frames at 25 fps give 1800.0 s.
    return static_cast<double>(video.GetTotalFrames()) / video.GetFps();
}

// The registry key, chunk and tag every recording format reads.
struct RecordingKeys {
    std::string session;
    int64_t chunkId;
    int32_t tag;
};
RecordingKeys ReadRecordingKeys(const Variant& descriptor) {
    // The tag is chunk_start_time cut to 32 bits.
    return {GetStringField(kSession, descriptor, WHERE), ReadInteger(descriptor, kChunkId),
            Low32(descriptor, kChunkStartTime)};
}

// Registers the download (or answers 429), then sends the header and every
// segment, back to back, as one body.
void SendStream(Export::Stream& stream, const std::string& session, int64_t chunkId, const std::string& fileName,
                DownloadTarget target) {
    uint64_t total = 0;
    // The total must be known before anything is written, since both the writer and the
    // Content-Length use it.
    for (int i = 0; i < stream.GetSegmentCount(); ++i) total += stream.GetSegment(i).GetSize();
    // The writer is built before the header is written, so its registration comes first.
    FastCGIWriter writer(target.out, target.registry, session, chunkId, total);
    target.out.Write(DownloadHeader(kOctetStream, fileName, total));
    for (int i = 0; i < stream.GetSegmentCount(); ++i) stream.GetSegment(i).Write(writer);
}

// The formats made of one source from its start to its end.
template <typename StreamType, typename Source>
void ExportWholeSource(const std::unique_ptr<Source>& source, const Variant& descriptor, const std::string& fileName,
                       DownloadTarget target) {
    const RecordingKeys keys = ReadRecordingKeys(descriptor);
    // Covers the source from 0 to its full duration.
    StreamType stream(source.get(), 0, Duration(*source), keys.tag);
    SendStream(stream, keys.session, keys.chunkId, fileName, target);
}

}  // namespace

std::unique_ptr<Export::AudioSource> MakeAudioSource(const Variant& descriptor) {
    const int rate = Low32(descriptor, kAudioSamplerate);
    const int channels = Low32(descriptor, kAudioChannelCount);
    const std::string codecName = GetStringField(kAudioCodec, descriptor, WHERE);
    // PCM16 stays the default only when the name is kCodecPcm16. Any other unknown name throws
    // ARGUMENT.
    int codec = Export::kCodecPcm16;
    if (codecName == kCodecULaw) {
        codec = Export::kCodecMuLaw;
    } else if (codecName == kCodecALaw) {
        codec = Export::kCodecALaw;
    } else if (codecName != kCodecPcm16) {
        ThrowError(SOURCE_FAST_CGI, ErrorDetails(ARGUMENT, kAudioCodec), WHERE);
    }
    auto audio = std::make_unique<Export::AudioSource>(codec, rate, channels);
    audio->AddFragment(ChunkFile(descriptor, kChunkAudioFileName));
    return audio;
}

std::unique_ptr<Export::VideoSource> MakeVideoSource(const Variant& descriptor) {
    const int fps = Low32(descriptor, kVideoFramerate);
    const int height = Low32(descriptor, kVideoHeight);
    const int width = Low32(descriptor, kVideoWidth);
    const std::string codecName = GetStringField(kVideoCodec, descriptor, WHERE);
    // Catalog ids 0 "h264" and 1 "h264-intra" are H.264 to the export
    // library (codec 0), id 2 "mjpeg" is MJPEG (codec 1).
    constexpr int kMjpegCatalogId = 2;
    int codec = -1;
    // The loop does not stop at a match, so the last catalog entry with that name decides. With no
    // match, codec stays -1 and the next line throws.
    for (const auto& [id, name] : VideoCodecCatalog) {
        // Catalog id 2 maps to 1. Every other matching id maps to Export::kCodecH264.
        if (name == codecName) codec = id == kMjpegCatalogId ? 1 : Export::kCodecH264;
    }
    if (codec < 0) ThrowError(SOURCE_FAST_CGI, ErrorDetails(ARGUMENT, kVideoCodec), WHERE);
    auto video = std::make_unique<Export::VideoSource>(codec, fps, width, height);
    video->AddFragment(ChunkFile(descriptor, kChunkVideoFileName), ChunkFile(descriptor, kChunkVideoIndexFileName));
    return video;
}

void ExportAvi(const Variant& descriptor, const std::string& fileName, DownloadTarget target) {
    const RecordingKeys keys = ReadRecordingKeys(descriptor);
    std::unique_ptr<Export::AudioSource> audio;
    std::unique_ptr<Export::VideoSource> video;
    // A source is built only when its rate field is present. Otherwise AviStream gets a null
    // pointer for it.
    if (HasField(kAudioSamplerate, descriptor)) audio = MakeAudioSource(descriptor);
    if (HasField(kVideoFramerate, descriptor)) video = MakeVideoSource(descriptor);
    // The whole recording, its last partial second of audio included.
    const double end = audio ? Duration(*audio) : video ? Duration(*video) : 0;
    // With neither field present, end is 0 and both sources are null. For the benchmark's
    // recording, 14,400,000 audio frames give an end of 1800 s.
    Export::AviStream stream(audio.get(), video.get(), 0, end, keys.tag);
    SendStream(stream, keys.session, keys.chunkId, fileName, target);
}

void ExportWav(const Variant& descriptor, const std::string& fileName, DownloadTarget target) {
    ExportWholeSource<Export::WaveStream>(MakeAudioSource(descriptor), descriptor, fileName, target);
}

void ExportWsd(const Variant& descriptor, const std::string& fileName, DownloadTarget target) {
    const auto audio = MakeAudioSource(descriptor);
    Export::WsdInfo info;
    // Each WSD header number goes through the same truncation. start_time equals the tag that
    // other formats use.
    info.start_time = Low32(descriptor, kChunkStartTime);
    info.station_type = Low32(descriptor, kStationType);
    info.station_mode = Low32(descriptor, kStationMode);
    info.compression_type = Low32(descriptor, kCompressionType);
    info.team_index = Low16(descriptor, kTeamIndex);
    info.station_index = Low16(descriptor, kStationIndex);
    info.channel_index = Low16(descriptor, kChannelIndex);
    info.operator_name = GetStringField(kOperatorName, descriptor, WHERE);
    info.registration_number = GetStringField(kRegistrationNumber, descriptor, WHERE);
    info.number_a = GetStringField(kNumberA, descriptor, WHERE);
    info.number_b = GetStringField(kNumberB, descriptor, WHERE);
    info.sms = GetStringField(kSms, descriptor, WHERE);
    // Session and chunk id are read here directly, because this format takes no tag.
    const std::string session = GetStringField(kSession, descriptor, WHERE);
    const int64_t chunkId = ReadInteger(descriptor, kChunkId);
    Export::WsdStream stream(audio.get(), 0, Duration(*audio), info);
    SendStream(stream, session, chunkId, fileName, target);
}

void ExportRawAudio(const Variant& descriptor, const std::string& fileName, DownloadTarget target) {
    ExportWholeSource<Export::RawAudioStream>(MakeAudioSource(descriptor), descriptor, fileName, target);
}

void ExportRawVideo(const Variant& descriptor, const std::string& fileName, DownloadTarget target) {
    ExportWholeSource<Export::RawVideoStream>(MakeVideoSource(descriptor), descriptor, fileName, target);
}

void ExportOsc(const Variant& descriptor, const std::string& fileName, DownloadTarget target) {
    const auto audio = MakeAudioSource(descriptor);
    const int64_t chunkId = ReadInteger(descriptor, kChunkId);
    // The oscillogram covers the whole audio, from 0 to its duration.
    Export::TinyWave wave(audio.get(), 0, Duration(*audio));
    // Not registered: oscillograms are small and never refused.
    FastCGIWriter writer(target.out, target.registry, std::string(), chunkId, wave.GetSize());
    // The size comes from the same wave that is written next, so the header and body agree.
    target.out.Write(DownloadHeader(kOctetStream, fileName, wave.GetSize()));
    wave.Write(writer);
}

void ResponseExport(const Variant& descriptor, DownloadTarget target) {
    // Both fields are read before the check. An empty type or name gets a bare 400 with no body.
    const std::string type = GetStringField(kExportType, descriptor, WHERE);
    const std::string name = GetStringField(kExportName, descriptor, WHERE);
    if (type.empty() || name.empty()) {
        target.out.Write("Status: 400 Bad Request\r\n\r\n");
        return;
    }
    using Exporter = void (*)(const Variant&, const std::string&, DownloadTarget);
    // The static table is built on the first call. The suffix is appended to export_name, so
    // "thirty" with an AVI type becomes "thirty.avi". Both WAV and oscillogram use ".wav".
    static const std::map<std::string, std::pair<std::string, Exporter>> recordings = {
        {kWsdType, {".wsd", ExportWsd}},          {kWavType, {".wav", ExportWav}},
        {kOscType, {".wav", ExportOsc}},          {kAviType, {".avi", ExportAvi}},
        {kRawAudioType, {".raw_audio", ExportRawAudio}}, {kRawVideoType, {".raw_video", ExportRawVideo}},
    };
    const auto recording = recordings.find(type);
    if (recording != recordings.end()) {
        recording->second.second(descriptor, name + recording->second.first, target);
    } else if (type == kDocType) {
        // Doc and log exports use only the name, not the rest of the descriptor.
        ExportDoc(name, target);
    } else if (type == kLogType) {
        ExportLog(name, target);
    } else {
        // An unknown type is reported as a bad export_type argument.
        ThrowError(SOURCE_FAST_CGI, ErrorDetails(ARGUMENT, kExportType), WHERE);
    }
}

}  // namespace vorn
