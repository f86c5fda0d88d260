#pragma once
// An export is a stream of segments; each segment is one complete output file
// whose exact size is known before its first byte is written.

#include <cstdint>
#include <functional>
#include <memory>

#include "common/export/list.h"
#include "common/export/writer.h"

namespace Export {

// Every output file stays at or below this many bytes (not 2^31: some players
// and file systems stumble just below 2 GiB).
constexpr uint32_t kSegmentSizeLimit = 0x7ffff000;

class Segment : public ListItem<Segment> {
public:
    virtual ~Segment() = default;
    // Writes exactly GetSize() bytes; the writer's exceptions pass through.
    virtual void Write(Writer& writer) = 0;
    virtual uint32_t GetSize() = 0;
};

class Stream {
public:
    virtual ~Stream() = default;
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    int GetSegmentCount() const { return segments_.Count(); }
    // "Invalid segment index." outside 0 to count - 1.
    Segment& GetSegment(int index) const;

protected:
    Stream() = default;
    void AddSegment(std::unique_ptr<Segment> segment) { segments_.Append(std::move(segment)); }
    // Cuts the frames [first, last) into runs that fit the segment size limit
    // at frameSize bytes a frame, the last run holding the rest; nothing when
    // first >= last.
    static void SplitFrames(uint64_t first, uint64_t last, int frameSize,
                            const std::function<void(uint64_t first, uint32_t count)>& add);

private:
    List<Segment> segments_;
};

} // namespace Export
