#!/bin/sh
# Stand-in for the board's firmware test script (copied under $VORN_ROOT by
# the tests and the simulated board). Usage: test_firmware.sh FILE
# It checks nothing of the firmware itself. Records the call in
# $VORN_ROOT/var/log/standin-calls.log; a test drives the result through
# $VORN_ROOT/var/lib/standin/:
#   test_firmware.delay         seconds to take first (a long check)
#   test_firmware.out           bytes written to the output as they are
#   fail/test_firmware.sh       exit status (the firmware is rejected)
#   test_firmware.seen          replaced by a copy of FILE (what was checked)
# Otherwise FILE must be readable, and the upgrade script
# $VORN_ROOT/tmp/firmware/firmware.sh is prepared; it only records its call
# and how it was started (see the script below).
tool=test_firmware.sh
if [ -z "${VORN_ROOT:-}" ]; then
    echo "$tool (stand-in): VORN_ROOT is not set; refusing to run on this machine" >&2
    exit 97
fi
state=$VORN_ROOT/var/lib/standin
mkdir -p "$VORN_ROOT/var/log"
printf '%s\n' "$tool${*:+ $*}" >> "$VORN_ROOT/var/log/standin-calls.log"
[ ! -f "$state/test_firmware.delay" ] || sleep "$(head -n 1 "$state/test_firmware.delay")"
[ ! -f "$state/test_firmware.out" ] || cat "$state/test_firmware.out"
if [ -f "$state/fail/$tool" ]; then
    code=$(head -n 1 "$state/fail/$tool")
    exit "${code:-1}"
fi
[ $# -eq 1 ] || { echo "Usage: $0 FILE" >&2; exit 2; }
if [ ! -f "$1" ] || [ ! -r "$1" ]; then
    echo "$tool: cannot read $1" >&2
    exit 1
fi
[ ! -f "$state/test_firmware.seen" ] || cat "$1" > "$state/test_firmware.seen"
upgrade=$VORN_ROOT/tmp/firmware
mkdir -p "$upgrade" || exit 1
cat > "$upgrade/firmware.sh" <<'SCRIPT'
#!/bin/sh
# Upgrade script prepared by the stand-in firmware test: records its call,
# and in $VORN_ROOT/var/lib/standin/firmware.started its pid and where its
# standard input, output and error lead. While hold/firmware.sh is there,
# it waits after noting its call. With firmware.seen there, it then
# replaces that file by a copy of the upload $VORN_ROOT/tmp/post_file as it
# finds it ("no upload" when there is none). With firmware.delay there it
# then takes that many seconds (as the same pid), like an upgrade in progress.
[ -n "${VORN_ROOT:-}" ] || exit 97
state=$VORN_ROOT/var/lib/standin
mkdir -p "$state" || exit 97
printf '%s\n' "firmware.sh${*:+ $*}" >> "$VORN_ROOT/var/log/standin-calls.log"
while [ -f "$state/hold/firmware.sh" ]; do sleep 0.1; done
if [ -f "$state/firmware.seen" ]; then
    cat "$VORN_ROOT/tmp/post_file" > "$state/firmware.seen.tmp" 2>/dev/null || printf 'no upload' > "$state/firmware.seen.tmp"
    mv -f "$state/firmware.seen.tmp" "$state/firmware.seen"
fi
started="pid $$"
for fd in 0 1 2; do started="$started
fd$fd $(readlink "/proc/$$/fd/$fd")"; done
printf '%s\n' "$started" > "$state/firmware.started.tmp" && mv -f "$state/firmware.started.tmp" "$state/firmware.started"
[ ! -f "$state/firmware.delay" ] || exec sleep "$(head -n 1 "$state/firmware.delay")"
SCRIPT
chmod 755 "$upgrade/firmware.sh"
echo "firmware check passed"
