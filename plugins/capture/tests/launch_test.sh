#!/usr/bin/env bash
# The capture element through the GStreamer command-line tools, as the media
# daemon's launch descriptions use it.
set -uo pipefail

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

# Element and plug-in metadata.
gst-inspect-1.0 mcfwcapture >"$out/inspect" 2>&1 || fail "gst-inspect-1.0 mcfwcapture"
for text in "McFW Capture" "Source/Video" "McFW-based video capture plug-in" "format: NV12" "Proprietary"; do
  grep -q "$text" "$out/inspect" || fail "gst-inspect lacks '$text'"
done

# Prints the PTS (ns) of every buffer fakesink reports, one a line.
pts_of() {
  grep -o 'chain.*pts: [0-9:.]*' "$1" | sed 's/.*pts: //' |
    awk -F'[:.]' '{ print ((($1 * 60 + $2) * 60 + $3) * 1000000000 + $4) }'
}

# How long gst-launch-1.0 played its pipeline (from PLAYING to the end), in
# ms: the tool's own start-up, slow on a busy machine, is not counted.
played_ms() {
  sed -n 's/^Execution ended after \([0-9]*\):\([0-9]*\):\([0-9]*\)\.\([0-9]\{3\}\).*/\1 \2 \3 \4/p' "$1" |
    awk '{ print (($1 * 60 + $2) * 60 + $3) * 1000 + $4 }'
}

# 100 frames at 25 frames a second: timestamps rising in steps of 40 ms (a
# frame the capture dropped on a busy machine makes a step of several), and
# never played faster than the frames come. How long they took is shown: on a
# busy machine it is the machine's pace.
gst-launch-1.0 -v mcfwcapture channel_id=0 framerate=25/1 ! fakesink silent=false num-buffers=100 \
  >"$out/one" 2>&1 || fail "single channel pipeline"
elapsed_ms=$(played_ms "$out/one")
pts_of "$out/one" >"$out/one.pts"
[ "$(wc -l <"$out/one.pts")" -eq 100 ] || fail "expected 100 buffers, got $(wc -l <"$out/one.pts")"
[ "$(head -1 "$out/one.pts")" = 0 ] || fail "first PTS is $(head -1 "$out/one.pts")"
awk 'NR > 1 && ($1 <= prev || ($1 - prev) % 40000000 != 0) { bad = 1 } { prev = $1 } END { exit bad }' \
  "$out/one.pts" || fail "PTS not rising in steps of 40 ms"
echo "100 frames played in ${elapsed_ms:-an unknown time} ms"
[ -n "$elapsed_ms" ] && [ "$elapsed_ms" -ge 3700 ] ||
  fail "100 frames took ${elapsed_ms:-an unknown time} ms, less than the 4 s they span"
grep -q "622080 bytes" "$out/one" || fail "buffers are not 720x576 NV12"
grep -q "GstMcfwVidFrameMeta" "$out/one" || fail "buffers lack the frame meta"

# Both inputs at once, as the media daemon creates them.
gst-launch-1.0 \
  mcfwcapture name=vsrc_ch_id_0 do-timestamp=false channel_id=0 overlay=true timezone=Europe/Moscow framerate=25/1 \
  ! fakesink num-buffers=25 \
  mcfwcapture name=vsrc_ch_id_1 do-timestamp=false channel_id=1 overlay=true timezone=Europe/Moscow framerate=25/1 \
  ! fakesink num-buffers=25 >"$out/two" 2>&1 || fail "two channel pipeline: $(tail -3 "$out/two")"
grep -q "Got EOS" "$out/two" || fail "two channel pipeline did not reach EOS"

# A capture that cannot be created fails the pipeline, naming the call.
MCFW_STANDIN_FAIL=create timeout 60 gst-launch-1.0 mcfwcapture ! fakesink >"$out/fail" 2>&1 &&
  fail "pipeline ran although the capture could not be created"
grep -q "capture_thr_create() failed: -1" "$out/fail" || fail "no capture_thr_create() error: $(tail -3 "$out/fail")"

# A frame queue failure ends the pipeline with an error, without a hang.
MCFW_STANDIN_QUEUE_FAIL_AFTER=10 timeout 60 gst-launch-1.0 mcfwcapture ! fakesink >"$out/queue" 2>&1
status=$?
[ "$status" -ne 0 ] && [ "$status" -ne 124 ] || fail "queue failure: exit status $status"
grep -q "buffer_queue_get(frames_queue\[\]) failed: 5" "$out/queue" || fail "no queue error: $(tail -3 "$out/queue")"

# Out-of-range properties are refused.
for property in channel_id=2 framerate=31/1; do
  timeout 60 gst-launch-1.0 mcfwcapture "$property" num-buffers=1 ! fakesink >"$out/range" 2>&1
  grep -qi "range\|could not set\|invalid\|failed" "$out/range" || fail "$property accepted"
done

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "all checks passed"
