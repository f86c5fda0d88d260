#!/bin/sh
# gst-inspect-1.0 finds the element in libgstslicer.so with its five request
# sink templates and its descriptions.
set -eu
out=$(gst-inspect-1.0 segmentation)
fail() { echo "inspect_test: $*"; echo "$out"; exit 1; }
echo "$out" | grep -q 'Filename .*/libgstslicer\.so$' || fail "not loaded from libgstslicer.so"
echo "$out" | grep -q 'Name  *segmentation$' || fail "plug-in name"
echo "$out" | grep -q 'Description  *Segmentation video or audio data$' || fail "element description"
echo "$out" | grep -q 'Rank  *none (0)' || fail "rank"
[ "$(echo "$out" | grep -c 'SINK template:')" = 5 ] || fail "five sink templates"
[ "$(echo "$out" | grep -c 'Availability: On request')" = 5 ] || fail "request pads"
for t in pcm16 alaw mulaw h264 jpeg; do
  echo "$out" | grep -q "SINK template: '${t}_%u'" || fail "template ${t}_%u"
done
echo "$out" | grep -q 'name  *: The name of the object' || fail "property descriptions"
echo ok
