/* Capture framework: capture thread control and per-channel frame queues.
 *
 * Stand-in for the board's capture framework on a development machine.  The
 * capture thread fills one frame queue per analogue input with NV12 frames
 * from a fixed pool; a consumer takes a frame with buffer_queue_get() and
 * hands it back by dropping the frame object built from its descriptor
 * (mcfw/vidframe.h).
 *
 * Environment (read by capture_thr_create, for tests):
 *   MCFW_STANDIN_FAIL=create,start,stop   those calls fail (return -1)
 *   MCFW_STANDIN_QUEUE_FAIL_AFTER=N       a channel's queue fails (EIO) once it
 *                                         has handed out N frames
 *   MCFW_STANDIN_QUEUE_FAIL_CHANNEL=C     ... only the queue of channel C
 *   MCFW_STANDIN_STALL=N:MS               after N frames per channel no frame
 *                                         is captured for MS milliseconds
 *   MCFW_STANDIN_HOLD=PATH                no frame is captured while the file
 *                                         PATH exists
 *   MCFW_STANDIN_TS_START_MS=T            capture times start at T (to reach the
 *                                         32-bit wrap); default: monotonic ms
 *   MCFW_STANDIN_FRAME_SIZE=WxH           frame size instead of 720 x 576/480
 *   MCFW_STANDIN_BUFFERS=N                frames in each channel's pool (8)
 */
#ifndef MCFW_CAPTURE_H
#define MCFW_CAPTURE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define MCFW_CAPTURE_CHANNELS 2

/* Channel mode that enables capture on a channel; any other mode leaves the
 * channel idle. */
#define MCFW_CHANNEL_MODE_CAPTURE 6

/* buffer_queue_get() result when no frame came within the time-out. */
#define MCFW_QUEUE_TIMEOUT 110

typedef struct {
  int mode;      /* MCFW_CHANNEL_MODE_CAPTURE to capture */
  int framerate; /* frames per second, at least 1 */
  int use_pal;   /* nonzero: 576 lines, else 480 */
  int use_nsf;   /* noise filter on (no effect in the stand-in) */
} CaptureChannelConfig;

/* Handed to every capture call by its owner, which keeps it alive for as
 * long as the capture exists. */
typedef struct {
  int stop; /* nonzero: the capture is stopping; the capture thread ends */
  CaptureChannelConfig channel[MCFW_CAPTURE_CHANNELS];
  void *framework; /* private to the framework */
} CaptureContext;

/* One captured frame as a queue hands it out. */
typedef struct {
  void *data;            /* NV12: luma plane, then interleaved U,V plane */
  uint32_t timestamp_ms; /* capture time in milliseconds, wraps at 2^32 */
  uint32_t height;       /* lines */
  uint32_t width;        /* pixels; also the line stride of both planes */
  uint32_t channel;      /* capture channel */
  uint32_t frame_number; /* per channel, counted from 0 at capture creation;
                          * a frame dropped before it was handed out leaves a gap */
  uint32_t buffer_index; /* private to the framework: slot in the pool */
} McfwFrameDesc;

typedef struct BufferQueueState BufferQueueState;
typedef struct {
  BufferQueueState *state;
} BufferQueue;

/* One frame queue per capture channel. */
extern BufferQueue frames_queue[MCFW_CAPTURE_CHANNELS];

/* Frames handed out and not yet released: consumers add 1 for every frame
 * they take, the framework subtracts 1 when a frame comes back. */
extern int full_framebuf_count;

/* Capture control.  All but capture_thr return 0 on success. */
int capture_thr_init(CaptureContext *ctx);
int capture_thr_create(CaptureContext *ctx);
int capture_thr_start(void);
void *capture_thr(void *ctx); /* thread body; returns once the capture stops */
int capture_thr_stop(void);
int capture_thr_delete(void);

/* Takes the oldest frame of `queue`, waiting up to timeout_ms: 0 and `desc`
 * filled, MCFW_QUEUE_TIMEOUT without a frame, another value on failure. */
int buffer_queue_get(BufferQueue *queue, McfwFrameDesc *desc, int timeout_ms);
/* Number of frames waiting in `queue`. */
int buffer_queue_get_level(BufferQueue *queue);

#ifdef __cplusplus
}
#endif

#endif /* MCFW_CAPTURE_H */
