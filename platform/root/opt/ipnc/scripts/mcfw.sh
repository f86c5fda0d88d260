#!/bin/sh
# Stand-in for the board's capture firmware script (copied under $VORN_ROOT by
# the tests and the simulated board). Usage: mcfw.sh start|stop|restart
# The capture framework here is a library stand-in that needs no firmware, so
# the script only records its call in $VORN_ROOT/var/log/standin-calls.log and
# answers as the board's script does once the firmware runs. A test makes it
# fail by writing an exit status into $VORN_ROOT/var/lib/standin/fail/mcfw.sh.
tool=mcfw.sh
if [ -z "${VORN_ROOT:-}" ]; then
    echo "$tool (stand-in): VORN_ROOT is not set; refusing to run on this machine" >&2
    exit 97
fi
state=$VORN_ROOT/var/lib/standin
mkdir -p "$VORN_ROOT/var/log"
printf '%s\n' "$tool${*:+ $*}" >> "$VORN_ROOT/var/log/standin-calls.log"
if [ -f "$state/fail/$tool" ]; then
    code=$(head -n 1 "$state/fail/$tool")
    echo "$tool (stand-in): failing on request" >&2
    exit "${code:-1}"
fi
case "${1:-}" in
    start|restart) echo "capture firmware running" ;;
    stop) echo "capture firmware stopped" ;;
    *) echo "Usage: $0 start|stop|restart" >&2; exit 2 ;;
esac
