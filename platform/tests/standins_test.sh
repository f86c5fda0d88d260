#!/bin/bash
# The time and firmware stand-ins as the control daemon runs them: through
# the shell, found first on PATH (platform/bin) or under a board root copied
# from platform/root. Checks what each records, prints and returns, and that
# the machine's clock is never set.
set -u

here=$(cd "$(dirname "$0")" && pwd)
platform=$(dirname "$here")
PATH=$platform/bin:$PATH
export PATH TZ=UTC LC_ALL=C

board=$(mktemp -d)
trap 'rm -rf "$board"' EXIT
cp -R "$platform/root/." "$board/"
export VORN_ROOT=$board
calls=$board/var/log/standin-calls.log
state=$board/var/lib/standin

failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

# expect NAME STATUS OUTPUT -- COMMAND...: status and whole output of COMMAND.
expect() {
    local name=$1 status=$2 output=$3
    shift 4
    local got got_status
    got=$("$@" 2>&1)
    got_status=$?
    [ "$got_status" -eq "$status" ] || fail "$name: status $got_status, expected $status (output: $got)"
    [ "$output" = '*' ] || [ "$got" = "$output" ] || fail "$name: output '$got', expected '$output'"
}

# expect_calls LINE...: the lines recorded since the last check, then forget them.
expect_calls() {
    local expected got
    expected=$(printf '%s\n' "$@")
    got=$(cat "$calls" 2>/dev/null)
    [ "$got" = "${expected%$'\n'}" ] || fail "calls: got '$got', expected '${expected%$'\n'}'"
    rm -f "$calls"
}

[ "$(command -v date)" = "$platform/bin/date" ] || fail "the date stand-in is not first on PATH"

# expect_now NAME -- COMMAND...: COMMAND succeeds and prints the machine's
# time in seconds, read before and after it (a second may tick in between).
expect_now() {
    local name=$1 before got got_status after
    shift 2
    before=$(/usr/bin/date +%s)
    got=$("$@" 2>&1)
    got_status=$?
    after=$(/usr/bin/date +%s)
    [ "$got_status" -eq 0 ] || fail "$name: status $got_status, expected 0 (output: $got)"
    [[ $got =~ ^[0-9]+$ ]] && [ "$got" -ge "$before" ] && [ "$got" -le "$after" ] ||
        fail "$name: output '$got', expected the time between $before and $after"
}

# --- date: display forms pass through, with or without a board root.
expect_now "date +%s" -- date +%s
expect_now "date +%s without root" -- env -u VORN_ROOT date +%s
expect "zone offset" 0 "+05:30:00" -- env TZ=Asia/Kolkata date +%::z
# A zone without daylight saving time, so that the answer holds all year.
expect "negative offset" 0 "-09:30:00" -- env TZ=Pacific/Marquesas date +%::z
expect "abbreviation" 0 "UTC" -- env TZ=UTC date +%Z
expect "date -u -d" 0 "1970-01-01 00:00:00" -- date -u -d @0 "+%F %T"
expect "date --date=" 0 "1970-01-02" -- date --utc --date=@86400 +%F
expect_calls

# --- date: setting forms are recorded, print the time they would set, and
# never touch the clock.
before=$(/usr/bin/date +%s)
expect "--utc --set @N" 0 "Tue Nov 14 22:13:20 UTC 2023" -- date --utc --set @1700000000
expect "-s VALUE" 0 "Mon Feb  3 04:05:06 UTC 2020" -- date -s "2020-02-03 04:05:06"
expect "--set=VALUE" 0 "1970-01-01" -- date --set=@0 +%F
expect "MMDDhhmmCCYY.ss" 0 "Mon Feb  3 04:05:07 UTC 2020" -- date -u 020304052020.07
expect "MMDDhhmmYY" 0 "Wed Feb  3 04:05:00 UTC 1999" -- date 0203040599
expect "bad value" 1 "date: invalid date 'garbage'" -- date --set=garbage
expect "bad operand" 1 "date: invalid date '020304'" -- date 020304
expect_calls "date --utc --set @1700000000" "date -s 2020-02-03 04:05:06" "date --set=@0 +%F" \
    "date -u 020304052020.07" "date 0203040599" "date --set=garbage" "date 020304"
now=$(/usr/bin/date +%s)
# Each form above would move it by years; an hour is beyond any slow machine.
if [ $((now - before)) -lt 0 ] || [ $((now - before)) -ge 3600 ]; then
    fail "the machine's clock moved: $before -> $now"
fi

expect "set without root" 97 '*' -- env -u VORN_ROOT date --utc --set @0
expect_calls
mkdir -p "$state/fail" && echo 3 > "$state/fail/date"
expect "set failing on request" 3 '*' -- date --utc --set @5
expect_calls "date --utc --set @5"
rm -f "$state/fail/date"

# --- hwclock: recorded; reading forms print the system time.
expect "hwclock --systohc" 0 "" -- hwclock --systohc --utc
hwclock -r | grep -Eq '^[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9:.]+\+00:00$' || fail "hwclock -r layout"
expect_calls "hwclock --systohc --utc" "hwclock -r"

# --- ntpdate: a reachable server answers; a listed one does not.
expect "ntpdate -q" 0 '*' -- ntpdate -q 192.168.2.7
ntpdate -q 192.168.2.7 | grep -q '^server 192.168.2.7, stratum 2' || fail "ntpdate -q output"
echo 10.0.0.9 > "$state/ntpdate-unreachable"
ntpdate 10.0.0.9 | grep -q 'no server suitable for synchronization found' || fail "unreachable server output"
expect "ntpdate unreachable" 1 '*' -- ntpdate 10.0.0.9
expect "ntpdate no server" 1 '*' -- ntpdate
expect_calls "ntpdate -q 192.168.2.7" "ntpdate -q 192.168.2.7" "ntpdate 10.0.0.9" "ntpdate 10.0.0.9" "ntpdate"

# --- S49ntp: start, stop, restart; the daemon's would-be state.
ntp=$board/etc/init.d/S49ntp
expect "S49ntp stop" 0 "Stopping ntpd: OK" -- "$ntp" stop
[ "$(cat "$state/ntpd")" = stopped ] || fail "ntpd state after stop"
expect "S49ntp start" 0 "Starting ntpd: OK" -- "$ntp" start
[ "$(cat "$state/ntpd")" = running ] || fail "ntpd state after start"
expect "S49ntp bad action" 1 '*' -- "$ntp" reload
echo 4 > "$state/fail/S49ntp"
expect "S49ntp failing on request" 4 '*' -- "$ntp" stop
rm -f "$state/fail/S49ntp"
expect_calls "S49ntp stop" "S49ntp start" "S49ntp reload" "S49ntp stop"

# --- test_firmware.sh: checks the upload and prepares the upgrade script.
test_script=$board/opt/vorn/scripts/test_firmware.sh
upload=$board/tmp/post_file
expect "no upload" 1 "test_firmware.sh: cannot read $upload" -- "$test_script" "$upload"
[ ! -e "$board/tmp/firmware/firmware.sh" ] || fail "an upgrade script without an upload"
mkdir -p "$board/tmp" && echo image > "$upload"
expect "upload accepted" 0 "firmware check passed" -- "$test_script" "$upload"
[ -x "$board/tmp/firmware/firmware.sh" ] || fail "the upgrade script is not prepared"
expect "upgrade script" 0 "" -- "$board/tmp/firmware/firmware.sh"
expect_calls "test_firmware.sh $upload" "test_firmware.sh $upload" "firmware.sh"

# Rejection with output in no particular encoding, after a long check.
printf 'bad \xff\xfe image\n' > "$state/test_firmware.out"
echo 5 > "$state/fail/test_firmware.sh"
echo 0.3 > "$state/test_firmware.delay"
started=$(date +%s%N)
"$test_script" "$upload" > "$board/firmware-output"
status=$?
elapsed_ms=$((($(date +%s%N) - started) / 1000000))
[ "$status" -eq 5 ] || fail "rejected firmware: status $status"
cmp -s "$board/firmware-output" "$state/test_firmware.out" || fail "rejected firmware: output changed"
[ "$elapsed_ms" -ge 300 ] || fail "the check took ${elapsed_ms} ms, not the 0.3 s asked"
expect_calls "test_firmware.sh $upload"

# --- amixer: recorded argument by argument; quiet settings print nothing.
expect "amixer sset" 0 "" -- sh -c "amixer -q sset -c 1 'Mic PGA',0 on"
expect "amixer PGA level" 0 "" -- sh -c "amixer -q sset -c 0 'PGA Level',0 12.0dB,0dB"
echo 2 > "$state/fail/amixer"
expect "amixer failing on request" 2 '*' -- amixer -q sset -c 0 'Mic Pre-Amp',0 off
rm -f "$state/fail/amixer"
expect_calls "amixer -q sset -c 1 Mic PGA,0 on" "amixer -q sset -c 0 PGA Level,0 12.0dB,0dB" \
    "amixer -q sset -c 0 Mic Pre-Amp,0 off"

# --- mcfw.sh: the capture firmware restart succeeds unless told to fail.
mcfw=$board/opt/ipnc/scripts/mcfw.sh
expect "mcfw.sh restart" 0 "capture firmware running" -- "$mcfw" restart
expect "mcfw.sh bad action" 2 '*' -- "$mcfw" reload
echo 6 > "$state/fail/mcfw.sh"
expect "mcfw.sh failing on request" 6 '*' -- "$mcfw" restart
rm -f "$state/fail/mcfw.sh"
expect_calls "mcfw.sh restart" "mcfw.sh reload" "mcfw.sh restart"

# --- Every stand-in refuses to run without a board root, and records nothing.
for command in "hwclock --systohc --utc" "ntpdate -q 192.168.2.7" "$ntp start" \
    "$board/opt/vorn/scripts/logdbrotate.sh clean_all" "$test_script $upload" \
    "amixer -q sset -c 0 Capture,0 on" "$mcfw restart"; do
    # shellcheck disable=SC2086 # the command is a list of words
    expect "$command without root" 97 '*' -- env -u VORN_ROOT $command
done
expect_calls

# The ip stand-in reaches a kernel only inside the namespace a test named;
# here, in this machine's own namespace, it refuses before running anything.
expect "ip in another namespace" 97 '*' -- env STANDIN_IP_NETNS=vorn-no-such-namespace ip route show dev eth0
expect "ip namespace name with a path" 97 '*' -- env STANDIN_IP_NETNS=../x ip link show eth0
expect_calls "ip route show dev eth0" "ip link show eth0"

if [ "$failures" -ne 0 ]; then
    echo "$failures check(s) failed" >&2
    exit 1
fi
echo "all stand-in checks passed"
