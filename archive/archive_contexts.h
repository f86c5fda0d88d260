#pragma once
// The playback contexts of one recorded chunk: the video frames found through
// the chunk's ".index" file, and the raw audio samples. Each context feeds
// one appsrc of the archive RTSP media through its need-data and seek-data
// callbacks, one frame or one block of samples per call, read from the file
// at the moment it is asked for.
//
// The files are read with the export library's readers (the same frame table
// and byte ranges an export uses). Every read is positional, so a reset or a
// seek puts the next buffer exactly where the cursor says, whatever was read
// before.

#include <gst/app/gstappsrc.h>
#include <gst/gst.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "common/database/database_lock.h"
#include "common/export/fragment.h"
#include "common/export/video_source.h"

namespace vorn {

// What both contexts share: the chunk's duration, the data file's size and
// the end flag that the server watches.
class MyContext {
public:
    static constexpr uint32_t kDefaultAudioBlock = 4096;  // samples, when appsrc does not say

    virtual ~MyContext() = default;
    MyContext(const MyContext&) = delete;
    MyContext& operator=(const MyContext&) = delete;

    // Back to the start of the chunk: time 0, no seek pending, not ended.
    virtual void Reset();

    // Set at the end of the stream, and by the server when the client leaves.
    void MarkEnded() { ended_ = true; }
    bool Ended() const { return ended_; }

    // Closes the data file for good: the stream is over. The context lives
    // on while an appsrc still holds it; its callbacks then end the stream
    // at once, and a Reset does not open the file again.
    void Close();
    bool Closed() const;

    int64_t FileSize() const { return fileSize_; }
    uint64_t Duration() const { return duration_; }  // seconds

protected:
    // Checks that the data file is a regular file: INTERNAL "Frames file stat
    // error" otherwise.
    MyContext(const std::string& path, uint64_t duration);

    // Drops the reader of the data file; called once, with mutex_ held.
    virtual void CloseFile() = 0;

    // The cursor below belongs to the appsrc's streaming thread; Reset comes
    // from the server's thread before the media streams. The mutex keeps both
    // apart anyway.
    mutable std::mutex mutex_;
    int64_t timestamp_ = 0;       // ns, of the next buffer
    int64_t seekPosition_ = -1;   // frame (video) or sample (audio); -1 none pending
    bool closed_ = false;

private:
    std::atomic<bool> ended_{false};
    int64_t fileSize_ = 0;
    uint64_t duration_ = 0;
};

class VideoContext : public MyContext {
public:
    // Opens the data file and loads the frame table of the index file;
    // INTERNAL with the file or index error on failure.
    VideoContext(const std::string& path, uint64_t duration, const std::string& indexPath);

    // The chunk's video as storage.db describes it (the caller holds the
    // slot's database); null when its record has no video profile.
    static std::unique_ptr<VideoContext> ReadVideoOption(int64_t chunkId, LockDatabaseType& storage,
                                                         const std::string& mount);

    void Reset() override;

    // The next frame as a buffer (PTS, duration, delta flag), or null at the
    // end of the chunk or on a read error; null also marks the context ended.
    GstBuffer* NextBuffer();
    // A seek to `offset` ns (whole seconds count): the next buffer is the key
    // frame at or before that second's first frame. GST_CLOCK_TIME_NONE is ignored.
    void Seek(guint64 offset);

    // appsrc callbacks, the context as user data.
    static void OnNeedData(GstAppSrc* appsrc, guint length, gpointer context);
    static gboolean OnSeekData(GstAppSrc* appsrc, guint64 offset, gpointer context);

    // The frame table goes with the file: a closed context has no frames.
    int FrameCount() const { return fragment_ ? fragment_->GetFrameCount() : 0; }
    const Export::VideoFragment::Frame& Frame(int index) const { return fragment_->GetFrame(index); }
    int FrameIndex() const { return frameIndex_; }
    int64_t NextTimestamp() const { return timestamp_; }
    guint64 FrameDuration() const;

    int framerate = 0;
    int height = 0;
    int width = 0;
    std::string codec;

private:
    void CloseFile() override { fragment_.reset(); }

    std::unique_ptr<Export::VideoFragment> fragment_;
    int frameIndex_ = 0;
};

class AudioContext : public MyContext {
public:
    // Opens the data file; samplerate, bytesPerSample and codec are filled in
    // by the reader.
    AudioContext(const std::string& path, uint64_t duration);

    // The chunk's audio; null when its record has no audio profile or the
    // profile is not a format of the audio catalog (one channel).
    static std::unique_ptr<AudioContext> ReadAudioOption(int64_t chunkId, LockDatabaseType& storage,
                                                         const std::string& mount);

    void Reset() override;

    // The next block of `length` samples (kDefaultAudioBlock for
    // (guint)-1); the last block of the file may be shorter. Null at the end
    // or on a read error, which marks the context ended.
    GstBuffer* NextBuffer(guint length);
    // A seek to `offset` ns: the next block starts at that whole second.
    void Seek(guint64 offset);

    static void OnNeedData(GstAppSrc* appsrc, guint length, gpointer context);
    static gboolean OnSeekData(GstAppSrc* appsrc, guint64 offset, gpointer context);

    uint64_t SamplePosition() const { return samplePosition_; }
    int64_t NextTimestamp() const { return timestamp_; }

    int samplerate = 0;
    int bytesPerSample = 0;
    std::string codec;

private:
    void CloseFile() override { fragment_.reset(); }

    std::unique_ptr<Export::Fragment> fragment_;
    uint64_t samplePosition_ = 0;  // of the next block
};

}  // namespace vorn
