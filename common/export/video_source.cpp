/*
 * Reads recorded video into a frame table and walks through it. Each VideoFragment loads its whole
 * index at construction and derives frame sizes from consecutive offsets. VideoSource appends
 * fragments and numbers their frames on from the frames already added. VideoFrame is a cursor:
 * Load points it at one table entry, and Next advances it, crossing into the following fragment at
 * the end of the current one. GetFirstFrame places a cursor by searching the fragments in order.
 */
#include "common/export/video_source.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace Export {
namespace {

constexpr uint8_t kIndexHeader = 5;
constexpr size_t kIndexRecordSize = 5;
// 65536 - 1 = 65535 bytes, a multiple of 5, so each block read holds 13107 whole records.
constexpr size_t kIndexReadBlock = 64 * 1024 - 64 * 1024 % kIndexRecordSize;

uint32_t LoadU32(const uint8_t* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

} // namespace

VideoFragment::VideoFragment(const std::string& dataPath, const std::string& indexPath, int firstFrame)
    : Fragment(dataPath), firstFrame_(firstFrame) {
    ReadIndex(indexPath);
}

// The index is one header byte of value 5, then one 5-byte record per frame:
// the frame's offset in the data file (uint32, little-endian) and its key flag.
// A partial last record (a file cut short) is ignored. Every frame runs to the
// next frame's offset, the last one to the end of the data file.
void VideoFragment::ReadIndex(const std::string& indexPath) {
    const FileHandle index(indexPath);
    const int64_t indexSize = index.Size();
    if (indexSize < 1) throw std::runtime_error("Index file is empty.");
    uint8_t header = 0;
    index.ReadAt(0, &header, 1);
    if (header != kIndexHeader) throw std::runtime_error("Index file is invalid.");

    const uint64_t records = static_cast<uint64_t>(indexSize - 1) / kIndexRecordSize;
    if (records == 0) throw std::runtime_error("Index file is empty.");
    // Offsets rise strictly inside the data file, so there cannot be more
    // frames than data bytes; a larger index is garbage, not worth reading.
    if (records > GetSize()) throw std::runtime_error("Index record is invalid.");

    frames_.resize(records);
    std::vector<uint8_t> block(kIndexReadBlock);
    for (uint64_t done = 0; done < records;) {
        const uint64_t count = std::min<uint64_t>(records - done, kIndexReadBlock / kIndexRecordSize);
        // The 1 skips the header byte.
        index.ReadAt(1 + done * kIndexRecordSize, block.data(), count * kIndexRecordSize);
        for (uint64_t i = 0; i < count; ++i) {
            const uint8_t* record = block.data() + i * kIndexRecordSize;
            // The size is set in the backward pass below, once the next offset is known.
            frames_[done + i] = Frame{LoadU32(record), 0, record[4]};
        }
        done += count;
    }

    uint32_t limit = GetSize();
    // For example, a 1000-byte data file with offsets 0, 400 and 700 gives sizes 400, 300 and 300.
    // Each offset must lie below the one after it, or below the file size for the last frame; this
    // rejects repeated or falling offsets and makes every size at least 1.
    for (auto frame = frames_.rbegin(); frame != frames_.rend(); ++frame) {
        if (frame->offset >= limit || frame->offset > uint32_t{std::numeric_limits<int32_t>::max()})
            throw std::runtime_error("Index record is invalid.");
        frame->size = limit - frame->offset;
        limit = frame->offset;
    }
}

void VideoFrame::Load(VideoFragment* fragment, int number) {
    // There is no bounds check here: Next and GetFirstFrame only call with a number inside the
    // fragment.
    const VideoFragment::Frame& frame = fragment->GetFrame(number - fragment->GetFirstFrame());
    fragment_ = fragment;
    number_ = number;
    offset_ = frame.offset;
    size_ = frame.size;
    key_ = frame.key;
}

bool VideoFrame::Next() {
    if (!fragment_) return false;
    const int next = number_ + 1;
    if (next < fragment_->GetFirstFrame() + fragment_->GetFrameCount()) {
        Load(fragment_, next);
        return true;
    }
    VideoFragment* following = fragment_->Next();
    // When there is no following fragment, the cursor stays on the last frame.
    if (!following || following->GetFirstFrame() != next) return false;
    Load(following, next);
    return true;
}

void VideoFrame::Write(Writer& writer) const {
    // A cursor that was never placed has no fragment.
    if (!fragment_) throw std::runtime_error("Internal: VideoSource::GetFirstFrame(): Invalid frame number.");
    fragment_->Write(offset_, size_, writer);
}

VideoSource::VideoSource(int codec, int fps, int width, int height)
    : codec_(codec), fps_(fps), width_(width), height_(height) {
    if (fps <= 0 || width <= 0 || height <= 0) throw std::runtime_error("Invalid video attributes.");
}

void VideoSource::AddFragment(const std::string& dataPath, const std::string& indexPath) {
    auto fragment = std::make_unique<VideoFragment>(dataPath, indexPath, totalFrames_);
    // The check comes before the addition, because totalFrames_ + count could overflow int.
    if (fragment->GetFrameCount() > std::numeric_limits<int>::max() - totalFrames_)
        throw std::runtime_error("Index record is invalid.");
    totalFrames_ += fragment->GetFrameCount();
    fragments_.Append(std::move(fragment));
}

int VideoSource::FrameAt(double seconds) const {
    // Compared in double precision first: the cast of a huge product is undefined.
    const double frames = seconds * fps_;
    // NaN and negative times fail this test and map to frame 0; at 25 fps, 2.5 s gives 62.5, which
    // becomes frame 62.
    if (!(frames > 0)) return 0;
    if (frames >= totalFrames_) return totalFrames_;
    return static_cast<int>(frames);
}

void VideoSource::GetFirstFrame(VideoFrame& frame, int number) const {
    for (VideoFragment* fragment = fragments_.First(); fragment; fragment = fragment->Next()) {
        if (number >= fragment->GetFirstFrame() && number < fragment->GetFirstFrame() + fragment->GetFrameCount()) {
            frame.Load(fragment, number);
            return;
        }
    }
    throw std::runtime_error("Internal: VideoSource::GetFirstFrame(): Invalid frame number.");
}

const char* VideoSource::GetFourCC() const { return codec_ == kCodecH264 ? "h264" : "mjpg"; }

void VideoSource::FillFormat(BITMAPINFOHEADER& format) const {
    // This zeroes the fields not set below, such as the resolution and palette counts.
    format = BITMAPINFOHEADER{};
    format.biSize = kBitmapInfoHeaderSize;
    format.biWidth = width_;
    format.biHeight = height_;
    format.biPlanes = 1;
    format.biBitCount = 24;
    std::memcpy(format.biCompression, GetFourCC(), 4);
    format.biSizeImage = static_cast<uint32_t>(width_) * static_cast<uint32_t>(height_) * 3u;
}

} // namespace Export
