/*
 * Finds a stream's segments by position and cuts frame ranges into runs that the derived streams
 * turn into segments.
 */
#include "common/export/stream.h"

#include <algorithm>
#include <stdexcept>

namespace Export {

Segment& Stream::GetSegment(int index) const {
    if (index < 0 || index >= segments_.Count()) throw std::runtime_error("Invalid segment index.");
    Segment* segment = segments_.First();
    for (int i = 0; i < index; ++i) segment = segment->Next();
    return *segment;
}

void Stream::SplitFrames(uint64_t first, uint64_t last, int frameSize,
                         const std::function<void(uint64_t, uint32_t)>& add) {
    // At 4 bytes a frame, a run holds 536869888 frames, or 2147479552 bytes.
    const uint64_t perSegment = kSegmentSizeLimit / static_cast<uint64_t>(frameSize);
    while (first < last) {
        const uint64_t count = std::min(perSegment, last - first);
        add(first, static_cast<uint32_t>(count));
        first += count;
    }
}

} // namespace Export
