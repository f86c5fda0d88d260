#pragma once
// Readers of recorded video: data files with their ".index" files, numbered
// frame by frame across the fragments of one source.

#include <cstdint>
#include <string>
#include <vector>

#include "common/export/fragment.h"
#include "common/export/list.h"
#include "common/export/writer.h"

namespace Export {

enum VideoCodec : int {
    kCodecH264 = 0,  // any other value is MJPEG
};

// One video data file and its index: the table of its frames.
class VideoFragment : public Fragment, public ListItem<VideoFragment> {
public:
    struct Frame {
        uint32_t offset;
        uint32_t size;
        uint8_t key;
    };

    // Throws the file errors, "Index file is invalid.", "Index file is empty."
    // or "Index record is invalid.".
    VideoFragment(const std::string& dataPath, const std::string& indexPath, int firstFrame);

    int GetFirstFrame() const { return firstFrame_; }
    int GetFrameCount() const { return static_cast<int>(frames_.size()); }
    const Frame& GetFrame(int indexInFragment) const { return frames_[indexInFragment]; }

private:
    void ReadIndex(const std::string& indexPath);

    int firstFrame_;
    std::vector<Frame> frames_;
};

class VideoSource;

// A cursor on one frame of a source.
class VideoFrame {
public:
    // Moves to the following frame, into the next fragment when needed; false
    // (cursor unchanged) when there is none.
    bool Next();
    // Copies the frame's bytes as recorded.
    void Write(Writer& writer) const;

    int GetNumber() const { return number_; }
    uint32_t GetOffset() const { return offset_; }
    uint32_t GetSize() const { return size_; }
    bool IsKey() const { return key_ != 0; }

private:
    friend class VideoSource;
    void Load(VideoFragment* fragment, int number);

    VideoFragment* fragment_ = nullptr;
    int number_ = -1;
    uint32_t offset_ = 0;
    uint32_t size_ = 0;
    uint8_t key_ = 0;
};

class VideoSource {
public:
    // "Invalid video attributes." unless fps, width and height are above 0.
    VideoSource(int codec, int fps, int width, int height);
    VideoSource(const VideoSource&) = delete;
    VideoSource& operator=(const VideoSource&) = delete;

    // Appends a fragment; its frames follow the frames already added.
    void AddFragment(const std::string& dataPath, const std::string& indexPath);

    // The frame at a time from the start: truncated, 0 below 0 (and for NaN),
    // the total frame count past the end.
    int FrameAt(double seconds) const;
    // Places the cursor on a frame; "Internal: VideoSource::GetFirstFrame():
    // Invalid frame number." when no fragment holds it.
    void GetFirstFrame(VideoFrame& frame, int number) const;
    // The AVI stream format: 24-bit frames of the codec's FourCC.
    void FillFormat(BITMAPINFOHEADER& format) const;

    int GetCodec() const { return codec_; }
    // "h264" or "mjpg".
    const char* GetFourCC() const;
    int GetFps() const { return fps_; }
    int GetWidth() const { return width_; }
    int GetHeight() const { return height_; }
    int GetTotalFrames() const { return totalFrames_; }
    int GetFragmentCount() const { return fragments_.Count(); }

private:
    int codec_;
    int fps_;
    int width_;
    int height_;
    int totalFrames_ = 0;
    List<VideoFragment> fragments_;
};

} // namespace Export
