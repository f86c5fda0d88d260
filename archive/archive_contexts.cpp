/*
 * Implements the video and audio playback contexts. The constructors check the data files and open
 * the export readers, and ReadVideoOption and ReadAudioOption build a context from the chunk and
 * profile rows of storage.db. Each appsrc need-data call becomes one positional read through
 * ReadBuffer into a fresh GstBuffer. Seek only records a pending frame or sample under the mutex,
 * and the next NextBuffer call consumes it. After Close has dropped the reader, NextBuffer marks
 * the context ended and returns null, which Push turns into end-of-stream.
 */
#include "archive/archive_contexts.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <utility>

#include "common/constants.h"
#include "common/database/sql_text.h"
#include "common/errors.h"
#include "common/recorded_file_name.h"
#include "common/variant.h"

namespace vorn {
namespace {

// Caps the frame rate and sample rate read from the database, so their casts to int in
// ReadVideoOption and ReadAudioOption cannot overflow.
constexpr long long kMaxRate = std::numeric_limits<int>::max();

// Every failure of a context becomes an INTERNAL error of the archive source. It is noreturn, so a
// bare if before it needs no return after it.
[[noreturn]] void ThrowInternal(const std::string& message, const std::string& where) {
    ThrowError(SOURCE_ARCHIVE, ErrorDetails(INTERNAL, message), where);
}

// A regular file of that path (not a directory, not missing); its size.
bool StatRegularFile(const std::string& path, int64_t& size) {
    struct stat info {};
    // stat follows symbolic links. On a failed stat or a non-regular file the function returns
    // false and leaves size untouched.
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
    size = static_cast<int64_t>(info.st_size);
    return true;
}

// The export reader's texts in the words of the playback errors.
std::string PlaybackMessage(const std::string& readerMessage) {
    // Matches the reader's exact texts only. Any other message is passed through unchanged.
    static const std::pair<const char*, const char*> kMessages[] = {
        {"Index file is invalid.", "Index file prefix error"},
        {"Index file is empty.", "Index file is empty"},
        {"Index record is invalid.", "Index file record is invalid"},
        {"Invalid size of data file.", "Frames file size error"},
    };
    for (const auto& [reader, playback] : kMessages) {
        if (readerMessage == reader) return playback;
    }
    return readerMessage;
}

// Copies what an export reader hands out into one mapped buffer.
class MemoryWriter : public Export::Writer {
public:
    MemoryWriter(uint8_t* data, size_t size) : data_(data), left_(size) {}
    // Each write appends after the previous one, so a reader may deliver one frame in several
    // pieces. Writing past the mapped size throws, and ReadBuffer turns that into a null buffer.
    void Write(const void* data, size_t size) override {
        if (size > left_) throw std::runtime_error("buffer overrun");
        std::memcpy(data_, data, size);
        data_ += size;
        left_ -= size;
    }

private:
    uint8_t* data_;
    size_t left_;
};

// A buffer of `size` bytes filled by `read`; null when it cannot be
// allocated or the read fails.
template <typename Read>
GstBuffer* ReadBuffer(size_t size, Read read) {
    GstBuffer* buffer = gst_buffer_new_allocate(nullptr, size, nullptr);
    if (buffer == nullptr) return nullptr;
    GstMapInfo map;
    if (!gst_buffer_map(buffer, &map, GST_MAP_WRITE)) {
        gst_buffer_unref(buffer);
        return nullptr;
    }
    // The buffer is unmapped before it is released, whether or not the read threw.
    bool complete = true;
    try {
        MemoryWriter writer(map.data, map.size);
        read(writer);
    } catch (const std::exception&) {
        complete = false;
    }
    gst_buffer_unmap(buffer, &map);
    if (!complete) {
        gst_buffer_unref(buffer);
        return nullptr;
    }
    return buffer;
}

// A file name read from storage.db joined to the mount path, only in the
// recorder's own form: a medium can carry any database.
std::string RecordedPath(const std::string& mount, const std::string& name, const std::string& where) {
    // The raw name is shown only through PrintableFileName in the error text.
    if (!IsRecordedFileName(name)) ThrowInternal("Recorded file name error: " + PrintableFileName(name), where);
    return mount + "/" + name;
}

void Push(GstAppSrc* appsrc, GstBuffer* buffer) {
    // gst_app_src_push_buffer takes the buffer's reference. A null buffer (end of chunk, closed
    // context or read error) ends the stream instead.
    if (buffer != nullptr) {
        gst_app_src_push_buffer(appsrc, buffer);
    } else {
        gst_app_src_end_of_stream(appsrc);
    }
}

}  // namespace

MyContext::MyContext(const std::string& path, uint64_t duration) : duration_(duration) {
    // fileSize_ is filled by the stat. AudioContext counts its samples from it, and it becomes the
    // appsrc size.
    if (!StatRegularFile(path, fileSize_)) ThrowInternal("Frames file stat error", WHERE);
}

void MyContext::Reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    timestamp_ = 0;
    seekPosition_ = -1;
    // A closed context stays ended across a Reset, because its reader is gone.
    ended_ = closed_;
}

void MyContext::Close() {
    std::lock_guard<std::mutex> lock(mutex_);
    ended_ = true;
    // The exchange lets CloseFile run only on the first Close. ended_ is set on every call.
    if (std::exchange(closed_, true)) return;
    CloseFile();
}

bool MyContext::Closed() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return closed_;
}

VideoContext::VideoContext(const std::string& path, uint64_t duration, const std::string& indexPath)
    : MyContext(path, duration) {
    int64_t indexSize = 0;
    if (!StatRegularFile(indexPath, indexSize)) ThrowInternal("Index file stat error", WHERE);
    // An empty index is rejected before the reader is built, with the same text that the reader's
    // "Index file is invalid." maps to.
    if (indexSize == 0) ThrowInternal("Index file prefix error", WHERE);
    try {
        fragment_ = std::make_unique<Export::VideoFragment>(path, indexPath, 0);
    } catch (const std::runtime_error& error) {
        ThrowInternal(PlaybackMessage(error.what()), WHERE);
    }
}

void VideoContext::Reset() {
    MyContext::Reset();
    std::lock_guard<std::mutex> lock(mutex_);
    frameIndex_ = 0;
}

guint64 VideoContext::FrameDuration() const {
    // For example, framerate 25 gives 40 000 000 ns. A rate of 0 gives 0, which NextBuffer treats
    // as the end.
    return framerate > 0 ? gst_util_uint64_scale_int(1, GST_SECOND, framerate) : 0;
}

GstBuffer* VideoContext::NextBuffer() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) {
        MarkEnded();
        return nullptr;
    }
    const guint64 frameDuration = FrameDuration();
    // Example at 25 fps: a seek to 7.5 s gives target 175. If frame 150 is the last key frame at
    // or before it, frameIndex_ becomes 150 and timestamp_ becomes 6 s. A target past the table
    // leaves timestamp_ as it was and ends the stream below.
    if (seekPosition_ >= 0) {
        const int64_t target = std::exchange(seekPosition_, -1);
        if (target >= FrameCount()) {
            frameIndex_ = FrameCount();
        } else {
            // H.264 decodes only from a key frame: go back to the one before.
            int index = static_cast<int>(target);
            while (index > 0 && Frame(index).key == 0) --index;
            frameIndex_ = index;
            timestamp_ = static_cast<int64_t>(frameIndex_ * frameDuration);
        }
    }
    if (frameIndex_ >= FrameCount() || frameDuration == 0) {
        MarkEnded();
        return nullptr;
    }
    const auto& frame = Frame(frameIndex_);
    // The reader copies frame.size bytes from frame.offset of the data file straight into the
    // mapped buffer.
    GstBuffer* buffer =
        ReadBuffer(frame.size, [&](Export::Writer& writer) { fragment_->Write(frame.offset, frame.size, writer); });
    if (buffer == nullptr) {
        MarkEnded();
        return nullptr;
    }
    // Only key frames lack DELTA_UNIT, so downstream elements can tell where decoding may start.
    if (frame.key != 0) {
        GST_BUFFER_FLAG_UNSET(buffer, GST_BUFFER_FLAG_DELTA_UNIT);
    } else {
        GST_BUFFER_FLAG_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT);
    }
    // PTS is frameIndex_ × frame duration counted from the last reset or seek, since timestamp_
    // advances by exactly one duration per buffer.
    GST_BUFFER_DTS(buffer) = GST_CLOCK_TIME_NONE;
    GST_BUFFER_PTS(buffer) = static_cast<GstClockTime>(timestamp_);
    GST_BUFFER_DURATION(buffer) = frameDuration;
    timestamp_ += static_cast<int64_t>(frameDuration);
    ++frameIndex_;
    return buffer;
}

void VideoContext::Seek(guint64 offset) {
    if (offset == GST_CLOCK_TIME_NONE) return;
    std::lock_guard<std::mutex> lock(mutex_);
    // Dividing first keeps whole seconds only: 7.9 s at 30 fps gives 7 × 30 = 210. The target is
    // clamped to kMaxId before the signed cast.
    const guint64 target = offset / GST_SECOND * static_cast<guint64>(framerate);
    seekPosition_ = static_cast<int64_t>(std::min<guint64>(target, static_cast<guint64>(kMaxId)));
}

// Runs on the appsrc streaming thread, with the context as user data.
void VideoContext::OnNeedData(GstAppSrc* appsrc, guint, gpointer context) {
    Push(appsrc, static_cast<VideoContext*>(context)->NextBuffer());
}

gboolean VideoContext::OnSeekData(GstAppSrc*, guint64 offset, gpointer context) {
    static_cast<VideoContext*>(context)->Seek(offset);
    // The seek is always accepted. The new position applies on the next need-data call.
    return TRUE;
}

std::unique_ptr<VideoContext> VideoContext::ReadVideoOption(int64_t chunkId, LockDatabaseType& storage,
                                                            const std::string& mount) {
    const std::string where = WHERE;
    const Variant row =
        storage->GetCommand(kChunk, {kChunkDuration, kChunkVideoFileName, kChunkVideoIndexFileName, kRecordId},
                            {WhereEqual(kChunkId, chunkId)}, 1, kDatabaseTimeout);
    const long long record = GetInt64Field(kRecordId, row, 0, kMaxId, where);
    // A record without a video profile yields null rather than an error, so an audio-only chunk
    // can still be played.
    if (!storage->CheckId(kVideoProfile, kVideoProfileId, std::to_string(record), kDatabaseTimeout)) return nullptr;
    const Variant profile = storage->GetCommand(kVideoProfile, {kVideoFramerate, kVideoCodec, kVideoFormatId},
                                                {WhereEqual(kVideoProfileId, record)}, 1, kDatabaseTimeout);

    const std::string path = RecordedPath(mount, GetStringField(kChunkVideoFileName, row, where), where);
    const std::string indexPath = RecordedPath(mount, GetStringField(kChunkVideoIndexFileName, row, where), where);
    const auto duration = static_cast<uint64_t>(GetInt64Field(kChunkDuration, row, 0, kMaxId, where));

    // The constructor stats and opens the files before the profile values are checked, so file
    // errors are reported first.
    auto context = std::make_unique<VideoContext>(path, duration, indexPath);
    context->framerate = static_cast<int>(GetInt64Field(kVideoFramerate, profile, 0, kMaxRate, where));
    // A zero frame rate would end the stream on the first buffer, so it is refused here.
    if (context->framerate == 0) ThrowInternal("Video frame rate error", where);
    context->codec = GetStringField(kVideoCodec, profile, where);
    const long long format = GetInt64Field(kVideoFormatId, profile, 0, kMaxId, where);
    const auto entry = VideoFormatCatalog.find(static_cast<int>(format));
    // An id beyond int range is refused even when its truncated value is found in the catalog.
    if (format > std::numeric_limits<int>::max() || entry == VideoFormatCatalog.end()) {
        throw FindException(kVideoFormatId + " " + where);
    }
    // The catalog entry's size is what VideoCaps puts in the JPEG caps.
    context->height = entry->second.height;
    context->width = entry->second.width;
    return context;
}

AudioContext::AudioContext(const std::string& path, uint64_t duration) : MyContext(path, duration) {
    try {
        // The audio data has no index file. Only runtime errors from the reader get playback
        // wording.
        fragment_ = std::make_unique<Export::Fragment>(path);
    } catch (const std::runtime_error& error) {
        ThrowInternal(PlaybackMessage(error.what()), WHERE);
    }
}

void AudioContext::Reset() {
    MyContext::Reset();
    std::lock_guard<std::mutex> lock(mutex_);
    samplePosition_ = 0;
}

GstBuffer* AudioContext::NextBuffer(guint length) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Without a sample rate or sample size no block can be sized or timed, so the stream ends at
    // once.
    if (closed_ || samplerate <= 0 || bytesPerSample <= 0) {
        MarkEnded();
        return nullptr;
    }
    // The length is counted in samples here. Both 0 and (guint)-1 mean that the appsrc did not
    // say.
    const uint64_t wanted = (length == static_cast<guint>(-1) || length == 0) ? kDefaultAudioBlock : length;
    // Seek has already set timestamp_ for the pending position.
    if (seekPosition_ >= 0) samplePosition_ = static_cast<uint64_t>(std::exchange(seekPosition_, -1));
    // Trailing bytes that make no whole sample are dropped: 10001 bytes at 2 bytes per sample give
    // 5000 samples.
    const uint64_t total = static_cast<uint64_t>(FileSize()) / static_cast<uint64_t>(bytesPerSample);
    if (samplePosition_ >= total) {
        MarkEnded();
        return nullptr;
    }
    // The last block of the file is played too, however short.
    const uint64_t count = std::min(wanted, total - samplePosition_);
    const auto offset = static_cast<uint32_t>(samplePosition_ * static_cast<uint64_t>(bytesPerSample));
    const auto size = static_cast<uint32_t>(count * static_cast<uint64_t>(bytesPerSample));
    GstBuffer* buffer = ReadBuffer(size, [&](Export::Writer& writer) { fragment_->Write(offset, size, writer); });
    if (buffer == nullptr) {
        MarkEnded();
        return nullptr;
    }
    const auto rate = static_cast<guint64>(samplerate);
    // Start and end both come from absolute sample positions, so consecutive durations add up
    // without rounding drift. At 8000 Hz, samples 0–4096 run from 0 to 512 ms.
    const GstClockTime start = gst_util_uint64_scale(samplePosition_, GST_SECOND, rate);
    const GstClockTime end = gst_util_uint64_scale(samplePosition_ + count, GST_SECOND, rate);
    GST_BUFFER_DTS(buffer) = GST_CLOCK_TIME_NONE;
    GST_BUFFER_PTS(buffer) = start;
    GST_BUFFER_DURATION(buffer) = end - start;
    samplePosition_ += count;
    // The next block's PTS is this block's end.
    timestamp_ = static_cast<int64_t>(end);
    return buffer;
}

void AudioContext::Seek(guint64 offset) {
    if (offset == GST_CLOCK_TIME_NONE) return;
    std::lock_guard<std::mutex> lock(mutex_);
    // Example: 3.7 s at 8000 Hz gives sample 24000. A negative rate counts as 0, so the seek goes
    // to sample 0.
    const guint64 target = offset / GST_SECOND * static_cast<guint64>(std::max(samplerate, 0));
    seekPosition_ = static_cast<int64_t>(std::min<guint64>(target, static_cast<guint64>(kMaxId)));
    // timestamp_ is recomputed from the clamped position, so PTS and sample position agree.
    timestamp_ = static_cast<int64_t>(
        samplerate > 0 ? gst_util_uint64_scale(static_cast<guint64>(seekPosition_), GST_SECOND, samplerate) : 0);
}

void AudioContext::OnNeedData(GstAppSrc* appsrc, guint length, gpointer context) {
    Push(appsrc, static_cast<AudioContext*>(context)->NextBuffer(length));
}

gboolean AudioContext::OnSeekData(GstAppSrc*, guint64 offset, gpointer context) {
    static_cast<AudioContext*>(context)->Seek(offset);
    return TRUE;
}

std::unique_ptr<AudioContext> AudioContext::ReadAudioOption(int64_t chunkId, LockDatabaseType& storage,
                                                            const std::string& mount) {
    const std::string where = WHERE;
    const Variant row = storage->GetCommand(kChunk, {kChunkDuration, kChunkAudioFileName, kRecordId},
                                            {WhereEqual(kChunkId, chunkId)}, 1, kDatabaseTimeout);
    const long long record = GetInt64Field(kRecordId, row, 0, kMaxId, where);
    if (!storage->CheckId(kAudioProfile, kAudioProfileId, std::to_string(record), kDatabaseTimeout)) return nullptr;
    const Variant profile = storage->GetCommand(kAudioProfile, {kAudioSamplerate, kAudioCodec},
                                                {WhereEqual(kAudioProfileId, record)}, 1, kDatabaseTimeout);

    const std::string path = RecordedPath(mount, GetStringField(kChunkAudioFileName, row, where), where);
    const auto duration = static_cast<uint64_t>(GetInt64Field(kChunkDuration, row, 0, kMaxId, where));

    auto context = std::make_unique<AudioContext>(path, duration);
    context->samplerate = static_cast<int>(GetInt64Field(kAudioSamplerate, profile, 0, kMaxRate, where));
    context->codec = GetStringField(kAudioCodec, profile, where);
    // The first catalog entry matching the codec, the sample rate and one channel decides the
    // sample size. A non-matching codec gives null.
    for (const auto& format : AudioFormatCatalog) {
        if (format.codec == context->codec && format.samplerate == context->samplerate && format.channelCount == 1) {
            // Fewer than 8 bits per sample would make bytesPerSample 0, which NextBuffer would
            // only end on, so the context is dropped.
            if (format.bitsPerSample / 8 == 0) return nullptr;
            context->bytesPerSample = format.bitsPerSample / 8;
            return context;
        }
    }
    return nullptr;
}

}  // namespace vorn
