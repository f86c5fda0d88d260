/* Capture framework stand-in: the test picture and counters for tests. */
#ifndef MCFW_STANDIN_H
#define MCFW_STANDIN_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Writes the picture the stand-in captures as frame `number` of `channel`:
 * diagonal luma stripes moving 4 lines a frame, a 64x64 white square moving
 * 8 pixels a frame, a flat chroma tint per channel, and `number` as a
 * little-endian 64-bit value in the first 8 luma bytes. */
void mcfw_standin_draw_frame(uint8_t *data, uint32_t width, uint32_t height, uint32_t channel,
                             uint32_t number);

/* The frame number written into the first luma bytes of a frame. */
uint64_t mcfw_standin_frame_number(const uint8_t *data);

/* Frames taken from the queues and not yet handed back. */
int mcfw_standin_frames_out(void);

/* Calls of buffer_queue_get so far. */
uint64_t mcfw_standin_queue_get_calls(void);

/* Frames captured on / dropped by a channel since the last capture_thr_create. */
uint32_t mcfw_standin_frames_captured(unsigned channel);
uint32_t mcfw_standin_frames_dropped(unsigned channel);

#ifdef __cplusplus
}
#endif

#endif /* MCFW_STANDIN_H */
