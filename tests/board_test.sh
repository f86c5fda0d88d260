#!/bin/bash
# The whole simulated board as scripts/run starts it (scripts/run-board on
# this build tree), used from outside through nginx, SNMP and RTSP only:
# log in, run the README's examples up to the RTSP playback, which say in
# one line each that no chunk has closed yet and keep no export; record on
# channel 0 until a chunk closes, export it as AVI and WAV (ffprobe accepts
# both), play it over RTSP, and run the README's examples as written, on the
# board's root as VORN_BOARD names it; then its chunk blocks once the
# session has ended, which say so and keep no export. The board resets
# where the board would (keeperd's failure exit, the API's reboot): the run
# says so in one line and the board comes back and records. Then Ctrl-C
# (SIGINT to its process group) during a reset stops it: nothing of it may
# be left running, mounted or attached, and no file may lie in an unmounted
# mount point. Something else takes a loop
# device the board had; the board starts again with every card in its own
# slot and the recording still listed. A login right after the login lines
# succeeds; a second start on the running board's root, by scripts/run-board
# or scripts/run, says in one line which run holds the board and ends
# non-zero, changing nothing; a lock file left naming another process does
# not keep the board from starting. Last, runs killed with SIGKILL (the
# marked step at the end): the next start ends what they left. The last run
# is started from a terminal, which is then closed: that stops everything
# too, and so does a terminal closed while a start lays the board out.
# Starts that cannot succeed end in one line having started nothing: one
# without root (and a layout that fails part-way leaves no half-made
# image), and one whose HTTP, FastCGI or SNMP port another program holds,
# which scripts/run finds before it builds and without making a new root;
# what a killed run left on those ports does not count (scripts/run ends it
# first).
#   board_test.sh BUILD_DIR ROOT [all|main|resets]
#   (ports: VORN_HTTP_PORT, VORN_WEBD_PORT, VORN_SNMP_LISTEN, VORN_ARCHIVE_PORT)
# "resets" starts a board and runs its resets, the Ctrl-C during one, and
# then the run whose every process is killed and the closed terminal;
# "main" runs everything else, with a plain stop in place of the resets.
# The two, on roots and ports of their own, take half the time side by side.
set -u
usage="usage: board_test.sh BUILD_DIR ROOT [all|main|resets]"
build=$(cd "${1:?$usage}" && pwd)
root=${2:?$usage}
part=${3:-all}
case $part in all | main | resets) ;; *) echo "$usage" >&2; exit 2 ;; esac
source_dir=$(cd "$(dirname "$0")/.." && pwd)
http=127.0.0.1:${VORN_HTTP_PORT:?}
snmp=${VORN_SNMP_LISTEN:?}
snmp=${snmp#udp:}
# The archive stream's port: the first free one from VORN_ARCHIVE_PORT (20554).
archive_port=${VORN_ARCHIVE_PORT:-20554}
while [ -n "$(ss -Hltn "sport = :$archive_port")" ]; do archive_port=$((archive_port + 1)); done

webd_port=${VORN_WEBD_PORT:-9000}

work=$(mktemp -d)
board_pid=
terminal_pid=
holder_pid=
foreign_loop=
failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}
step() { echo "--- ${SECONDS}s: $*"; }

stop_board() {
    [ -n "$board_pid" ] || return 0
    kill -INT -- "-$board_pid" 2>/dev/null
    for _ in $(seq 3000); do kill -0 "$board_pid" 2>/dev/null || break; sleep 0.1; done
    if kill -0 "$board_pid" 2>/dev/null; then
        fail "the board did not stop within 300 s of SIGINT"
        kill -KILL -- "-$board_pid" 2>/dev/null
    fi
    wait "$board_pid" 2>/dev/null
    board_pid=
}
cleanup() {
    stop_board
    close_terminal
    release_port
    [ -z "$foreign_loop" ] || losetup -d "$foreign_loop" 2>/dev/null
    "$source_dir/platform/devices/release-mounts" "$root"
    rm -rf "$work"
}
trap cleanup EXIT

# A terminal: an interactive shell on a pseudo-terminal of its own (made by
# script, which keeps the transcript in $work/board.out), where COMMAND is
# typed and runs as the shell's foreground job. The shell starts with every
# signal at its default, as from a desktop's terminal, and shows no prompt,
# so that each line of the command's output begins a line.
open_terminal() {
    local keys
    rm -f "$work/keys"
    mkfifo "$work/keys"
    echo 'PS1=' >"$work/terminal.rc"
    exec {keys}<>"$work/keys"
    setsid env --default-signal script -qfc "bash --rcfile $work/terminal.rc --noediting -i" /dev/null <&$keys \
        >"$work/board.out" 2>&1 &
    terminal_pid=$!
    printf '%q ' "$@" >&$keys
    echo >&$keys
    exec {keys}>&-
}
# Closes the terminal as closing its window does: its master side goes, the
# kernel hangs up the shell in it, which sends its job a SIGHUP and ends,
# and the kernel sends the job another a few ms later.
close_terminal() {
    [ -n "$terminal_pid" ] || return 0
    kill -KILL "$terminal_pid" 2>/dev/null
    wait "$terminal_pid" 2>/dev/null
    terminal_pid=
}
# The pid of the run that holds the board's lock.
lock_holder() { head -n 1 "$root/var/run/run-board.pid" 2>/dev/null; }
# Waits up to LIMIT seconds for process PID to end.
ends_within() {
    local pid=$1 limit=$2
    for _ in $(seq $((limit * 10))); do kill -0 "$pid" 2>/dev/null || return 0; sleep 0.1; done
    return 1
}

# Starts the board in a session of its own, as a terminal runs scripts/run
# (with SIGINT not ignored, as it is for a background command of a script).
# A user logs in as soon as the login lines appear.
# start_board [piped|terminal|run]: piped, the board's output goes through a
# reader in its process group, as with "scripts/run | tee", so that one
# Ctrl-C ends both; terminal, it is typed into a terminal (open_terminal);
# run, scripts/run starts it, with this build tree (built already).
start_board() {
    # The lines of a run before must not be taken for this run's: the
    # started shell empties the file only once it runs.
    rm -f "$work/board.out"
    if [ "${1:-}" = run ]; then
        VORN_BOARD=$root VORN_RUN_BUILD_DIR=$build VORN_BUILD_JOBS=4 setsid env --default-signal=INT \
            "$source_dir/scripts/run" >"$work/board.out" 2>&1 &
    elif [ "${1:-}" = terminal ]; then
        open_terminal env VORN_BOARD="$root" "$source_dir/scripts/run-board" "$build"
    elif [ "${1:-}" = piped ]; then
        VORN_BOARD=$root setsid env --default-signal=INT \
            bash -c '"$0" "$1" 2>&1 | cat >"$2"' "$source_dir/scripts/run-board" "$build" "$work/board.out" &
    else
        VORN_BOARD=$root setsid env --default-signal=INT "$source_dir/scripts/run-board" "$build" >"$work/board.out" 2>&1 &
    fi
    board_pid=$!
    for _ in $(seq 3000); do
        if grep -q '^Ctrl-C stops everything' "$work/board.out" 2>/dev/null; then
            # The run itself: the reader's sibling when piped; in a
            # terminal, the shell's job, which leads its process group.
            run_pid=$board_pid
            [ "${1:-}" != piped ] ||
                run_pid=$(ps -o pid=,args= --ppid "$board_pid" | awk '/scripts\/run-board/ { print $1; exit }')
            if [ "${1:-}" = terminal ]; then
                run_pid=$(lock_holder)
                board_pid=$run_pid
            fi
            # A login at once gets its session.
            local answer
            answer=$(api '{"act":"login","user_login":"admin","user_password":"bexor"}' 2>&1)
            session=$(jq -r '.session // empty' <<<"$answer" 2>/dev/null)
            [ -n "$session" ] || fail "a login right after the login lines got no session: ${answer:0:400}"
            return 0
        fi
        kill -0 "$board_pid" 2>/dev/null || break
        sleep 0.1
    done
    fail "the board did not start: $(cat "$work/board.out")"
    return 1
}

# Starts the board once more on the same root while it runs (NAME COMMAND...):
# refused in one line that names the running board's pid, and non-zero.
second_start() {
    local name=$1 out status
    shift
    out=$(cd "$source_dir" && VORN_BOARD=$root timeout -k 300 120 "$@" </dev/null 2>&1)
    status=$?
    [ "$status" != 0 ] && [ "$status" != 124 ] || fail "a second $name on the running board ended with status $status"
    [ "$(printf '%s\n' "$out" | wc -l)" = 1 ] && grep -qF "already runs (pid $run_pid)" <<<"$out" ||
        fail "a second $name on the running board said: $out"
}
# What a second start must leave as it was: the mounts and loop devices of
# the board and the pids of its processes.
# (losetup's raw form: its columns widen with other boards' device names.)
board_state() {
    grep -F " $root/" /proc/self/mounts
    losetup -l -n --raw -O NAME,BACK-FILE | grep -F " $root/"
    head -n 1 "$root"/var/run/*.pid
}

# The README's blocks fenced as sh, in order (with LAST, up to the first
# block that holds that text), with the test's ports and a file of its own
# for the AVI export; each runs as written otherwise.
readme_blocks() { readme_sh "${1:-}" ""; }
# The first of the README's blocks that holds TEXT, in the same way.
readme_block() { readme_sh "" "$1"; }
readme_sh() {
    awk -v last="$1" -v only="$2" '
        /^```sh$/ { inside = 1; block = ""; next }
        inside && /^```$/ {
            inside = 0
            if (only != "") { if (index(block, only)) { printf "%s", block; exit } next }
            printf "%s", block
            if (last != "" && index(block, last)) exit
            next
        }
        inside { block = block $0 "\n" }' "$source_dir/README.md" |
        sed -e "s|127\.0\.0\.1:8080|$http|g" -e "s|127\.0\.0\.1:16161|$snmp|g" \
            -e "s|127\.0\.0\.1:8554|127.0.0.1:$archive_port|g" -e "s|archive_stream_port: 8554|archive_stream_port: $archive_port|g" \
            -e "s|/tmp/chunk\.|$work/readme.|g"
}
# The README's chunk blocks, run in a new shell after the blocks named (the
# text each holds), in that order; "chunks" stands for the chunk list. Their
# output goes to $work/NAME.out.
readme_chunk_blocks() {
    local name=$1 block
    shift
    rm -f "$work/readme.avi" "$work/readme.part"
    for block in "$@"; do
        [ "$block" != chunks ] || block=get_archive_chunk_list
        readme_block "$block"
    done >"$work/$name.sh"
    run_readme "$work/$name.sh" >"$work/$name.out" 2>&1 ||
        fail "the README's blocks failed ($name): $(tail -n 20 "$work/$name.out")"
}
# Whether $work/NAME.out holds exactly one line that begins with TEXT.
says_once() { [ "$(grep -c "^$2" "$work/$1.out")" = 1 ]; }
# No export is kept as a chunk (a 0-byte file, a JSON answer), and none lies
# half-loaded.
no_chunk_file() {
    [ ! -e "$work/readme.avi" ] && [ ! -e "$work/readme.part" ] ||
        fail "the README's export block kept a file ($1): $(ls -l "$work"/readme.avi "$work"/readme.part 2>&1; head -c 300 "$work"/readme.avi 2>&1)"
}
# Runs README blocks (bash's arguments) as a reader does: in a new shell
# from the source folder, the board's root in VORN_BOARD.
run_readme() {
    (cd "$source_dir" && env -i HOME="$HOME" PATH=/usr/sbin:/usr/bin:/sbin:/bin VORN_BOARD="$root" bash -e -o pipefail "$@")
}

# A JSON command through nginx.
api() { curl -sS --max-time 70 -H 'Content-Type: application/json' -d "$1" "http://$http/api"; }
# Repeats COMMAND every 2 s for up to LIMIT seconds until it succeeds.
wait_for() {
    local limit=$1
    shift
    local deadline=$((SECONDS + limit))
    until "$@"; do
        [ $SECONDS -lt $deadline ] || return 1
        sleep 2
    done
}
log_in() {
    session=$(api '{"act":"login","user_login":"admin","user_password":"bexor"}' 2>/dev/null | jq -r '.session // empty')
    [ -n "$session" ]
}
storage_list() { api "{\"act\":\"get_storage_list\",\"session\":\"$session\"}"; }
chunk_list() { api "{\"act\":\"get_archive_chunk_list\",\"session\":\"$session\",\"storage_slot_id\":$1}"; }
# The first closed chunk of channel 0 on any slot: "slot chunk".
closed_chunk() {
    local slot found
    for slot in 0 1 2; do
        found=$(chunk_list "$slot" | jq -r '[.chunk_list[]? | select(.chunk_finish == 1)] | first | .chunk_id // empty')
        if [ -n "$found" ]; then
            chunk="$slot $found"
            return 0
        fi
    done
    return 1
}

# Board processes: any whose environment holds the board's VORN_ROOT or
# whose command line names a path under the root (this test names only the
# root itself), still there a moment later.
# Read without a process per entry: on a loaded machine a scan of every
# process otherwise takes most of a minute.
holds_entry() {  # holds_entry FILE equal|containing TEXT, over NUL-separated entries
    local entry=
    while IFS= read -r -d '' entry || [ -n "$entry" ]; do
        case "$2" in
            equal) [ "$entry" != "$3" ] || return 0 ;;
            containing) [[ "$entry" != *"$3"* ]] || return 0 ;;
        esac
        entry=
    done 2>/dev/null <"$1"
    return 1
}
board_processes() {
    local entry pid found=()
    for entry in /proc/[0-9]*; do
        pid=${entry#/proc/}
        [ "$pid" != $$ ] && [ "$pid" != "$BASHPID" ] || continue
        if holds_entry "$entry/environ" equal "VORN_ROOT=$root" || holds_entry "$entry/cmdline" containing "$root/"; then
            found+=("$pid")
        fi
    done
    sleep 1
    for pid in "${found[@]}"; do
        [ -d "/proc/$pid" ] && echo "$pid: $(tr '\0' ' ' 2>/dev/null < "/proc/$pid/cmdline")"
    done
}

# Nothing of the board runs, is mounted or attached, and no file lies in an
# unmounted mount point.
nothing_left() {
    local left stray
    left=$(board_processes)
    [ -z "$left" ] || fail "processes left after the $1: $left"
    grep -F " $root/" /proc/self/mounts && fail "mounts left after the $1"
    losetup -l -n -O NAME,BACK-FILE | grep -F " $root/" && fail "loop devices left after the $1"
    stray=$(find "$root/media" -mindepth 2 2>/dev/null)
    [ -z "$stray" ] || fail "files in unmounted mount points after the $1: $stray"
}

# Another program on one of the board's ports (hold_port KIND PORT): nginx
# answering /api as the board does (board-like) or not at all (tcp), or
# snmptrapd (udp). It listens when hold_port returns.
hold_port() {
    local kind=$1 port=$2 dir=$work/holder api='return 404;' protocol=-t
    [ "$kind" != udp ] || protocol=-u
    rm -rf "$dir"
    mkdir -p "$dir"
    if [ "$kind" = udp ]; then
        echo "disableAuthorization yes" >"$dir/snmptrapd.conf"
        snmptrapd -f -m '' -Lf /dev/null -C -c "$dir/snmptrapd.conf" "udp:127.0.0.1:$port" </dev/null >/dev/null 2>&1 &
    else
        [ "$kind" != board-like ] || api="default_type application/json; return 200 '{\"success\":true,\"act\":\"help\"}';"
        cat >"$dir/nginx.conf" <<CONF
pid $dir/nginx.pid;
daemon off;
events { worker_connections 16; }
http {
    access_log off;
    client_body_temp_path $dir/body; proxy_temp_path $dir/proxy; fastcgi_temp_path $dir/fastcgi;
    uwsgi_temp_path $dir/uwsgi; scgi_temp_path $dir/scgi;
    server { listen 127.0.0.1:$port; location /api { $api } }
}
CONF
        nginx -p "$dir/" -c "$dir/nginx.conf" -e "$dir/error.log" </dev/null >/dev/null 2>&1 &
    fi
    holder_pid=$!
    for _ in $(seq 300); do
        [ -z "$(ss -Hln "$protocol" "sport = :$port")" ] || return 0
        kill -0 "$holder_pid" 2>/dev/null || break
        sleep 0.1
    done
    fail "no $kind listener on port $port: $(cat "$dir/error.log" 2>/dev/null)"
}
release_port() {
    [ -n "$holder_pid" ] || return 0
    kill -TERM "$holder_pid" 2>/dev/null
    wait "$holder_pid" 2>/dev/null
    holder_pid=
}

# The board's processes and media after a start that replaced another run
# or a reset: one supervisor and one bus, each medium attached and mounted
# once, and the board records.
# nginx overwrites its processes' environment and command line; they hold
# the board's log files open.
file_holders() { find /proc/[0-9]*/fd -maxdepth 1 -lname "$root/*" -printf '%h\n' 2>/dev/null | cut -d/ -f3 | sort -u; }
# Every process of the board, nginx's included.
every_board_process() { { board_processes | cut -d: -f1; file_holders; } | sort -u; }
no_board_process() { [ -z "$(every_board_process)" ]; }
# The board's processes as "pid program" lines.
board_programs() {
    local pid
    for pid in $(every_board_process); do
        echo "$pid $(basename "$(readlink "/proc/$pid/exe" 2>/dev/null)")"
    done
}
program_pids() { board_programs | awk -v program="$1" '$2 == program { print $1 }'; }
one_each() {
    local programs program count
    programs=$(board_programs)
    for program in keeperd tini dbus-daemon vorn-syslogd vorn-watchdog-standin helmd mediad; do
        count=$(awk -v program="$program" '$2 == program' <<<"$programs" | wc -l)
        [ "$count" = 1 ] || fail "$count processes run $program for the board after $1: $programs"
    done
}
images_attached_once() {
    local image devices
    for image in "$root"/var/lib/standin/media/{sd1,sd2,hdd}.img; do
        devices=$(losetup -n -O NAME -j "$image")
        [ "$(printf '%s' "$devices" | grep -c .)" = 1 ] || fail "${image##*/} is attached to '$devices' after $1"
    done
}
# Each medium mounted once, from the device its slot holds now.
media_mounted_afresh() {
    local entry node slot sources
    for entry in mmcblk0p1:sd1 mmcblk1p1:sd2 sda1:hdd; do
        node=${entry%%:*}
        slot=${entry#*:}
        sources=$(findmnt -n -o SOURCE --mountpoint "$root/media/$slot" | xargs -r -n 1 readlink -f)
        [ "$sources" = "$(readlink -f "$root/dev/$node")" ] || return 1
    done
}
records_since() {
    local slot
    for slot in 0 1 2; do
        chunk_list "$slot" | jq -e "[.chunk_list[]? | select(.chunk_start_time >= $1)] | length > 0" >/dev/null &&
            return 0
    done
    return 1
}
started_afresh() {
    local since=$1
    one_each "$2"
    images_attached_once "$2"
    wait_for 240 media_mounted_afresh ||
        fail "the media are not each mounted once from their own device after $2: $(grep -F " $root/" /proc/self/mounts)"
    [ "$(api "{\"act\":\"start_record_channel\",\"session\":\"$session\",\"record_channel_id\":0}" | jq -r .success)" = true ] ||
        fail "start_record_channel refused after $2"
    wait_for 240 records_since "$since" || fail "the board records nothing after $2: $(storage_list)"
}

# Starts that cannot succeed: without root, and with a layout that fails.
refused_starts() {
    step "a start without root"
    # As another user, scripts/run and scripts/run-board say in one line that
    # they need root and end non-zero before they build or lay out anything,
    # here on a root that user could write to. (Where the source folder is
    # closed to that user, a copy of the scripts stands in for it.)
    other_user=$(mktemp -d)
    chmod 755 "$other_user"
    chown nobody "$other_user"
    from=$source_dir
    if ! setpriv --reuid=nobody --regid=nogroup --clear-groups test -r "$source_dir/scripts/run-board"; then
        from=$other_user/source
        mkdir -p "$from"
        cp -r "$source_dir/scripts" "$from/"
    fi
    for command in run-board run; do
        out=$(cd "$other_user" && VORN_BOARD=$other_user/board VORN_RUN_BUILD_DIR=$work/no-build \
            setpriv --reuid=nobody --regid=nogroup --clear-groups timeout -k 60 120 "$from/scripts/$command" "$build" </dev/null 2>&1)
        status=$?
        [ "$status" != 0 ] && [ "$status" != 124 ] || fail "scripts/$command as nobody ended with status $status"
        [ "$(printf '%s\n' "$out" | wc -l)" = 1 ] && grep -q "^scripts/$command needs root" <<<"$out" ||
            fail "scripts/$command as nobody said: $(head -c 2000 <<<"$out")"
        [ ! -e "$other_user/board" ] || fail "scripts/$command as nobody laid out: $(find "$other_user/board" | head -n 20)"
        grep -F " $other_user/" /proc/self/mounts && fail "scripts/$command as nobody left mounts"
        "$source_dir/platform/devices/release-mounts" "$other_user"
        rm -rf "$other_user/board"
    done
    rm -rf "$other_user"

    step "a layout that fails part-way"
    # Laying the media out with a build that lacks the tool which puts the
    # recording database on a new image fails once the first image is made and
    # mounted: neither the half-made image nor its mount or loop device stays.
    mkdir -p "$work/lacking/bin"
    ln -s "$build/share" "$work/lacking/share"
    "$source_dir/scripts/lay-out-board" --media "$work/layout" "$work/lacking" >/dev/null 2>"$work/layout.err" &&
        fail "laying out with a build that lacks vorn-storage-db succeeded"
    made=$(find "$work/layout" -name '*.img*' -o -name 'media.*')
    [ -z "$made" ] || fail "a failed layout left $made ($(cat "$work/layout.err"))"
    grep -F " $work/layout/" /proc/self/mounts && fail "a failed layout left its mount"
    losetup -l -n -O NAME,BACK-FILE | grep -F " $work/layout/" && fail "a failed layout left its loop device"
    "$source_dir/platform/devices/release-mounts" "$work/layout"
    rm -rf "$work/layout"
}

# The board resets where the board would, and comes back.
reset_steps() {
    step "reset by the supervisor"
    # A daemon that cannot be restarted: keeperd ends and leaves the watchdog
    # armed, and the board's watchdog resets the board. Here mediad's program
    # fails at once from now on and mediad is killed: keeperd's next pass
    # restarts it in vain. The run says so in one line naming keeperd's line,
    # stops everything as Ctrl-C does and starts the board again as a power-on
    # would (with mediad's own program): one of each process, each medium
    # attached and mounted once, and the board records.
    # How many times the run printed its login lines; whether more than $1.
    login_blocks() { grep -c '^Ctrl-C stops everything' "$work/board.out"; }
    logins_after() { [ "$(login_blocks)" -gt "$1" ]; }
    # reset_and_back LINE WHAT: the run says LINE once, then nothing but its
    # login lines, and the board answers a login again.
    reset_and_back() {
        local line=$1 what=$2 logins said_at
        logins=$(login_blocks)
        wait_for 400 grep -qxF "$line" "$work/board.out" ||
            { fail "the run said nothing of $what: $(tail -n 5 "$work/board.out")"; return 1; }
        said_at=$SECONDS
        wait_for 400 logins_after "$logins" ||
            { fail "the board did not start again after $what: $(tail -n 5 "$work/board.out")"; return 1; }
        echo "the login lines came $((SECONDS - said_at)) s after the run said: $line"
        [ "$(grep -cxF "$line" "$work/board.out")" = 1 ] &&
            [ "$(grep -A 2 -xF "$line" "$work/board.out" | tail -n 2 | head -c 16)" = $'\nSimulated board' ] ||
            fail "the run said more of $what: $(grep -A 3 -xF "$line" "$work/board.out")"
        wait_for 180 log_in || fail "no login after $what"
    }
    printf '#!/bin/sh\nexit 1\n' >"$work/failing-mediad"
    chmod +x "$work/failing-mediad"
    ln -sfn "$work/failing-mediad" "$root/opt/vorn/bin/mediad"
    old_keeperd=$(program_pids keeperd)
    since=$(date +%s)
    # shellcheck disable=SC2046
    kill -KILL $(program_pids mediad)
    reset_and_back "the board resets, as its watchdog would: keeperd ended and left it armed (\"close without magic\" in $root/var/lib/standin/watchdog.log) after \"Process mediad failed, restarting device... :(\"; starting it again as a power-on would" \
        "keeperd's failure exit"
    [ ! -d "/proc/$old_keeperd" ] || fail "the keeperd that ended before the reset is back: $old_keeperd"
    started_afresh "$since" "the supervisor's reset"

    step "reboot"
    # The API's reboot: keeperd stops the web server and the daemons and calls
    # the board's reboot, after which the board starts again as above.
    since=$(date +%s)
    [ "$(api "{\"act\":\"reboot\",\"session\":\"$session\"}" | jq -r .success)" = true ] || fail "reboot refused"
    reset_and_back "the board reboots: its reboot was called (\"reboot\" in $root/var/log/standin-calls.log); starting it again as a power-on would" \
        "the API's reboot"
    started_afresh "$since" "the reboot"

    step "Ctrl-C during a reset"
    # The board's reboot holds where keeperd called it (the stand-in's hold), so
    # the reset's stop waits for keeperd: Ctrl-C (SIGINT to the run's process
    # group) comes while the reset stops the board. The stop goes on to its end,
    # the board does not start again, and nothing of it is left.
    reboots=$(grep -c '^the board reboots: ' "$work/board.out")
    logins=$(login_blocks)
    mkdir -p "$root/var/lib/standin/hold"
    touch "$root/var/lib/standin/hold/reboot"
    [ "$(api "{\"act\":\"reboot\",\"session\":\"$session\"}" | jq -r .success)" = true ] || fail "reboot refused"
    for _ in $(seq 1200); do
        [ "$(grep -c '^the board reboots: ' "$work/board.out")" = "$reboots" ] || break
        sleep 0.1
    done
    [ "$(grep -c '^the board reboots: ' "$work/board.out")" -gt "$reboots" ] || fail "the run said nothing of the held reboot"
    kill -INT -- "-$board_pid"
    rm -f "$root/var/lib/standin/hold/reboot"
    ends_within "$board_pid" 300 || fail "the run did not end within 300 s of Ctrl-C during its reset"
    wait "$board_pid" 2>/dev/null
    board_pid=
    [ "$(login_blocks)" = "$logins" ] || fail "the board started again after Ctrl-C during its reset: $(tail -n 5 "$work/board.out")"
    nothing_left "Ctrl-C during a reset"
}

# The one line the start said about the run before.
said_once() {
    local lines
    lines=$(grep -F "an earlier run left on the board at $root" "$work/board.out")
    echo "the start said: ${lines:-nothing of the earlier run}"
    [ "$(printf '%s\n' "$lines" | grep -c .)" = 1 ] && grep -q "^$1" <<<"$lines" ||
        fail "the start after $2 said: $(head -n 5 "$work/board.out")"
}

# Every process of a run killed, and the last run's terminal closed.
killed_outright_steps() {
    step "every process of the run killed"
    start_board || exit 1
    wait_for 180 log_in || { fail "no login"; exit 1; }
    wait_for 240 media_mounted_afresh || fail "the media were not mounted: $(grep -F " $root/" /proc/self/mounts)"
    victims=$(every_board_process)
    kill -KILL -- "-$board_pid"
    # shellcheck disable=SC2086
    kill -KILL $victims 2>/dev/null
    wait "$board_pid" 2>/dev/null
    board_pid=
    wait_for 60 no_board_process || fail "the board's processes outlived SIGKILL: $(every_board_process)"
    grep -qF " $root/media/" /proc/self/mounts || fail "the killed run left no media mounted"
    since=$(date +%s)
    # This start is typed into a terminal, which the next step closes.
    start_board terminal || exit 1
    said_once "releasing what an earlier run left on the board at $root: " "every process was killed"
    started_afresh "$since" "every process was killed"

    step "terminal closed"
    # Closing the terminal stops everything, as Ctrl-C does: keeperd stops the
    # daemons once, and nothing of the board is left. Signals that come while
    # it stops (a hang-up, Ctrl-C, TERM, a few ms apart) neither end the stop
    # nor start it again.
    stopping_lines() { grep -c "Stopping 'helmd'" "$root/var/log/messages"; }
    nginx_stops() { grep -c '^nginx.init stop' "$root/var/log/standin-calls.log"; }
    stops_before=$(stopping_lines)
    nginx_stops_before=$(nginx_stops)
    close_terminal
    for _ in $(seq 3000); do
        [ "$(nginx_stops)" = "$nginx_stops_before" ] && kill -0 "$run_pid" 2>/dev/null || break
        sleep 0.1
    done
    for signal in HUP HUP INT TERM; do
        kill "-$signal" "$run_pid" 2>/dev/null
        sleep 0.005
    done
    ends_within "$run_pid" 300 || fail "the run did not end within 300 s of its terminal closing"
    board_pid=
    [ "$(($(stopping_lines) - stops_before))" = 1 ] ||
        fail "keeperd stopped the daemons $(($(stopping_lines) - stops_before)) times after the terminal closed"
    nothing_left "terminal closed"
    [ -z "$(file_holders)" ] || fail "processes with the board's files open after the terminal closed: $(file_holders)"
}

[ "$part" = resets ] || refused_starts

# --- A new board: channel 0 records in 10 s chunks when told to, channel 1 is
# off.
"$source_dir/platform/devices/release-mounts" "$root"
rm -rf "$root"
"$source_dir/scripts/lay-out-board" "$root" "$build" >/dev/null || { fail "lay-out-board failed"; exit 1; }
sqlite3 -bail "$root/var/lib/vorn/config.db" \
    "UPDATE record_channel_list SET record_channel_enable=1, record_enable=0, max_duration=10 WHERE record_channel_id=0;" \
    "UPDATE record_channel_list SET record_channel_enable=0, record_enable=0 WHERE record_channel_id<>0;" \
    "UPDATE video_source_list SET video_enable=1;" "UPDATE audio_source_list SET audio_enable=1;"
touch "$root/var/lib/standin/recording-set"

step "start"
start_board || exit 1
wait_for 180 log_in || { fail "no login through nginx"; exit 1; }
if [ "$part" = resets ]; then
    reset_steps
    killed_outright_steps
    [ "$failures" = 0 ] && echo "board resets: all checks passed"
    exit $((failures > 0))
fi

step "README before the first chunk closes"
# Channel 0 records only once told to: no chunk has closed yet. The README's
# blocks up to the RTSP playback run as written: the chunk list says that
# none has closed yet, and the export and the playback each say in one line
# that they have no chunk, and keep no file.
readme_blocks 'rtsp://' >"$work/readme-early.sh"
rm -f "$work/readme.avi" "$work/readme.part"
run_readme "$work/readme-early.sh" >"$work/readme-early.out" 2>&1 ||
    fail "the README's first blocks failed before a chunk closed: $(tail -n 20 "$work/readme-early.out")"
says_once readme-early 'no closed chunk yet: ' && says_once readme-early 'no chunk to export: ' &&
    says_once readme-early 'no chunk to play: ' && ! grep -qiE 'error|invalid|refused' "$work/readme-early.out" ||
    fail "the README's chunk blocks before a chunk closed said: $(tail -n 20 "$work/readme-early.out")"
no_chunk_file "before a chunk closed"

step "SNMP"
snmpset -v2c -c quaxle -m '' -t 10 "$snmp" .1.3.6.1.4.1.32473.7.4.1.0 s admin .1.3.6.1.4.1.32473.7.4.2.0 s bexor \
    .1.3.6.1.4.1.32473.7.4.3.0 i 1 >/dev/null || fail "SNMP login refused"
[ "$(snmpwalk -v2c -c quaxle -m '' -On -t 10 "$snmp" .1.3.6.1.4.1.32473.7 2>&1 | grep -c '^\.1\.3\.6\.1\.4\.1\.32473\.7\.')" -gt 10 ] ||
    fail "the SNMP walk of the enterprise tree is nearly empty"
# The SNMP login ended the web session of the same account.
log_in || fail "no login through nginx after the SNMP login"

step "record"
[ "$(api "{\"act\":\"start_record_channel\",\"session\":\"$session\",\"record_channel_id\":0}" | jq -r .success)" = true ] ||
    fail "start_record_channel refused"
chunk=
wait_for 300 closed_chunk || { fail "no chunk closed: $(storage_list)"; exit 1; }
read -r slot chunk_id <<<"$chunk"
echo "chunk $chunk_id on slot $slot"
[ "$(storage_list | jq -r ".storage_list[] | select(.storage_slot_id == $slot) | .storage_state")" = 3 ] ||
    fail "slot $slot holds the new chunk but does not show the recording state 3"

step "second start"
state=$(board_state)
cp "$root/var/log/board.log" "$work/board.log.before"
# scripts/run with a build tree that would not build: it must end before building.
mkdir -p "$work/no-build"
: >"$work/no-build/CMakeCache.txt"
second_start scripts/run-board "$source_dir/scripts/run-board" "$build"
second_start scripts/run env VORN_RUN_BUILD_DIR="$work/no-build" "$source_dir/scripts/run"
[ "$(board_state)" = "$state" ] || fail "a second start changed the running board: $state -> $(board_state)"
cmp -s -n "$(stat -c %s "$work/board.log.before")" "$work/board.log.before" "$root/var/log/board.log" ||
    fail "a second start rewrote board.log"
[ "$(storage_list | jq -r ".storage_list[] | select(.storage_slot_id == $slot) | .storage_state")" = 3 ] ||
    fail "the board does not record on slot $slot after a second start: $(storage_list)"

step "export"
for type in avi wav; do
    api "{\"act\":\"get_chunk\",\"session\":\"$session\",\"chunk_id\":\"$chunk_id\",\"storage_slot_id\":\"$slot\",\"export_type\":\"$type\",\"device_export_pattern\":\"{date}_{time}_{channel}\"}" \
        >"$work/chunk.$type"
    streams=$(ffprobe -v error -show_entries stream=codec_type -of csv=p=0 "$work/chunk.$type" 2>&1)
    case "$type:$streams" in
        avi:*video*audio* | avi:*audio*video* | wav:audio) ;;
        *) fail "$type export: ffprobe says '$streams' ($(head -c 200 "$work/chunk.$type"))" ;;
    esac
done

step "RTSP"
url=$(api "{\"act\":\"start_archive_stream\",\"session\":\"$session\",\"chunk_id\":$chunk_id,\"chunk_offset\":0,\"storage_slot_id\":$slot,\"stream_type\":\"RTSP\",\"archive_stream_port\":$archive_port}" |
    jq -r '.archive_stream_url // empty')
[ "$url" = "rtsp://127.0.0.1:$archive_port/archive" ] || fail "start_archive_stream gave '$url'"
timeout 60 ffmpeg -v error -rtsp_transport tcp -i "$url" -frames:v 50 -f null - </dev/null ||
    fail "the chunk did not play over RTSP"

step "README examples"
# Every block, in order, on the board's root as VORN_BOARD names it: a block
# names sim/board only as the root it falls back to.
readme_blocks >"$work/readme.sh"
sed 's|${VORN_BOARD:-sim/board}||g' "$work/readme.sh" | grep -n 'sim/board' &&
    fail "a README block names sim/board where VORN_BOARD moves the board"
rm -f "$work/readme.avi" "$work/readme.part"
run_readme "$work/readme.sh" >"$work/readme.out" 2>&1 ||
    fail "the README's examples failed: $(tail -n 20 "$work/readme.out")"
[ -s "$work/readme.avi" ] && [ ! -e "$work/readme.part" ] ||
    fail "the README's export kept no chunk: $(tail -n 20 "$work/readme.out")"

# The logger writes logs.db all the time: the README's log query waits out
# a write instead of failing with "database is locked". A write holds the
# database until the query has met its lock, which the query's sqlite3
# shows by sleeping in its busy handler, and ends only then.
query=$(grep -m1 '^sqlite3 .*logs\.db' "$work/readme.sh") || fail "no log query in the README"
rm -f "$work/log-locked" "$work/log-release"
printf 'BEGIN EXCLUSIVE;\n.shell touch %s\n.shell until [ -e %s ]; do sleep 0.1; done\nCOMMIT;\n' \
    "$work/log-locked" "$work/log-release" | sqlite3 -bail -cmd '.timeout 60000' "$root/var/log/sqlite3/logs.db" &
writer=$!
# The pids of process $1 and of its descendants.
process_tree() {
    local child
    echo "$1"
    for child in $(ps -o pid= --ppid "$1"); do process_tree "$child"; done
}
# Whether a sqlite3 among process $1 and its descendants sleeps in SQLite's
# busy handler.
sqlite_waits() {
    local pid
    for pid in $(process_tree "$1"); do
        [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = sqlite3 ] &&
            [[ "$(cat "/proc/$pid/wchan" 2>/dev/null)" == *nanosleep* ]] && return 0
    done
    return 1
}
until [ -e "$work/log-locked" ]; do kill -0 "$writer" 2>/dev/null || break; sleep 0.1; done
[ -e "$work/log-locked" ] || fail "logs.db could not be locked for the log query"
run_readme -c "$query" >"$work/log-query.out" 2>&1 &
reader=$!
until sqlite_waits "$reader"; do kill -0 "$reader" 2>/dev/null || break; sleep 0.1; done
sqlite_waits "$reader" || fail "the README's log query did not wait for the write: $(cat "$work/log-query.out")"
touch "$work/log-release"
wait "$reader" || fail "the README's log query failed during a write: $(cat "$work/log-query.out")"
wait "$writer" || fail "the write that held logs.db failed"

# A command body above nginx's limit of 1 MiB gets nginx's own HTML page,
# which the README's "HTTP answers" names.
answer=$(head -c $((1024 * 1024 + 1)) /dev/zero | tr '\0' ' ' |
    curl -sS --max-time 70 -o "$work/413.out" -w '%{http_code} %{content_type}' -H 'Content-Type: application/json' \
        --data-binary @- "http://$http/api")
[[ "$answer" == "413 text/html"* ]] && grep -q '<html>' "$work/413.out" ||
    fail "a body above 1 MiB got $answer: $(head -c 300 "$work/413.out")"
grep -qF "413, as nginx's own HTML page" "$source_dir/README.md" || fail "the README does not say that a 413 is nginx's page"

step "card put back"
# The README's card block pulled the first card and put it back at once: the
# card is back in service, mounted from the device it came in on, not from
# the one it left. Then the same with a pause, the removal handled first.
card_in_service() {
    local source
    storage_list | jq -e '.storage_list[] | select(.storage_slot_id == 0) | select(.storage_state | IN(2, 3, 8))' \
        >/dev/null || return 1
    source=$(findmnt -n -o SOURCE --mountpoint "$root/media/sd1") || return 1
    [ "$(readlink -f "$source")" = "$(readlink -f "$root/dev/mmcblk0p1")" ]
}
log_in || fail "no login after the README's examples"  # the README logged in anew
wait_for 90 card_in_service ||
    fail "the card put back at once is not in service: $(storage_list); $(findmnt -n --mountpoint "$root/media/sd1")"
# The pause lasts until mediad has handled the removal: it unmounts the card.
cat >"$work/removal-handled" <<HANDLED
#!/bin/sh
for _ in \$(seq 1200); do
    findmnt -n --mountpoint "$root/media/sd1" >/dev/null || exit 0
    sleep 0.1
done
echo "mediad kept the pulled card mounted" >&2
exit 1
HANDLED
chmod +x "$work/removal-handled"
awk '/^```sh$/ { block = ""; inside = 1; next }
     /^```$/ { if (block ~ /media-slot .* remove sd1/) printf "%s", block; inside = 0; next }
     inside { block = block $0 "\n" }' "$source_dir/README.md" |
    sed -e "/ insert sd1 /i $work/removal-handled" >"$work/card.sh"
grep -qx "$work/removal-handled" "$work/card.sh" || fail "no card block in the README: $(cat "$work/card.sh")"
run_readme "$work/card.sh" >"$work/card.out" 2>&1 ||
    fail "the README's card block with a pause failed: $(tail -n 20 "$work/card.out")"
wait_for 90 card_in_service ||
    fail "the card put back after a pause is not in service: $(storage_list); $(findmnt -n --mountpoint "$root/media/sd1")"

# And it records: with the disk unmounted by the operator, the next chunks
# are the card's. The disk takes a minute to settle after the start, and
# only a checked disk can be unmounted.
disk_checked() {
    storage_list | jq -e '.storage_list[] | select(.storage_slot_id == 2) | select(.storage_state | IN(2, 3, 8, 9))' \
        >/dev/null
}
wait_for 180 disk_checked || fail "the disk was never checked: $(storage_list)"
since=$(date +%s)
[ "$(api "{\"act\":\"storage_unmount\",\"session\":\"$session\",\"storage_slot_id\":2}" | jq -r .success)" = true ] ||
    fail "storage_unmount of the disk refused"
records_on_card() {
    chunk_list 0 | jq -e "[.chunk_list[]? | select(.chunk_start_time >= $since)] | length > 0" >/dev/null
}
wait_for 120 records_on_card || fail "the card put back records nothing: $(storage_list); $(chunk_list 0 | head -c 600)"

step "README after the session ended"
# The SNMP login ends the web session the README's blocks use. Blocks run
# after it: the chunk list says that its request failed, showing the answer,
# not that no chunk has closed; the export and the playback say in one line
# that they have no chunk. And a session that ended between the chunk list
# and the export: the export's answer is shown, not kept as the chunk, and
# the playback shows its refusal and plays nothing.
readme_chunk_blocks readme-gone 'act: "login"' snmpset chunks act=get_chunk start_archive_stream
says_once readme-gone 'the chunk lists could not be read' && says_once readme-gone 'no chunk to export: ' &&
    says_once readme-gone 'no chunk to play: ' && ! grep -q 'no closed chunk yet' "$work/readme-gone.out" ||
    fail "the README's chunk blocks after the session ended said: $(tail -n 20 "$work/readme-gone.out")"
no_chunk_file "after the session ended"
readme_chunk_blocks readme-ended 'act: "login"' chunks snmpset act=get_chunk start_archive_stream
says_once readme-ended 'the export failed: ' && ! grep -qiE 'invalid data|connection refused' "$work/readme-ended.out" ||
    fail "the README's export and playback after the session ended said: $(tail -n 20 "$work/readme-ended.out")"
no_chunk_file "with a session that ended before the export"

if [ "$part" = all ]; then
    reset_steps
else
    step "stop"
    stop_board
    nothing_left stop
fi

step "ports taken"
# Another program on the board's HTTP port (answering /api as the board
# would), on its FastCGI port, or on its SNMP port: the start says so in
# one line naming the port and the variable that moves it, before anything
# starts, prints no login lines, ends non-zero and leaves nothing.
# refused_start [KIND PORT]: starts the board, with KIND PORT taken (as
# hold_port takes it) once keeperd starts the daemons; waits for the start
# to end, and stops one that printed its login lines or runs on. Sets
# $status and $out.
refused_start() {
    local start messages_before
    messages_before=$( (wc -l <"$root/var/log/messages") 2>/dev/null || echo 0)
    VORN_BOARD=$root setsid env --default-signal "$source_dir/scripts/run-board" "$build" </dev/null >"$work/refused.out" 2>&1 &
    start=$!
    if [ $# = 2 ]; then
        for _ in $(seq 3000); do
            tail -n "+$((messages_before + 1))" "$root/var/log/messages" 2>/dev/null | grep -q "Starting 'helmd'" && break
            kill -0 "$start" 2>/dev/null || break
            sleep 0.1
        done
        hold_port "$1" "$2"
    fi
    for _ in $(seq 3000); do
        kill -0 "$start" 2>/dev/null && ! grep -q '^Ctrl-C stops everything' "$work/refused.out" || break
        sleep 0.1
    done
    if kill -0 "$start" 2>/dev/null; then
        kill -INT -- "-$start"
        ends_within "$start" 300 || kill -KILL -- "-$start"
    fi
    wait "$start"
    status=$?
    out=$(cat "$work/refused.out")
}
# refused_for_port NAME: the start ($status, $out) ended non-zero, saying in
# one line that $port is taken and that $variable moves it.
refused_for_port() {
    [ "$status" != 0 ] || fail "$1 with port $port taken ended with status 0"
    [ "$(printf '%s\n' "$out" | wc -l)" = 1 ] && grep -qF "port $port is taken" <<<"$out" && grep -qF "$variable" <<<"$out" ||
        fail "$1 with port $port taken said: $(head -c 2000 <<<"$out")"
}
# scripts/run refuses before it installs or builds anything (its build tree
# here would not build), on this root and on a new one, which stays unmade.
for taken in "board-like $VORN_HTTP_PORT VORN_HTTP_PORT" "tcp $webd_port VORN_WEBD_PORT" "udp ${snmp##*:} VORN_SNMP_LISTEN"; do
    read -r kind port variable <<<"$taken"
    hold_port "$kind" "$port"
    refused_start
    refused_for_port "a start"
    for board in "$root" "$work/new-board"; do
        out=$(cd "$source_dir" && VORN_BOARD=$board VORN_RUN_BUILD_DIR=$work/no-build \
            timeout -k 60 300 "$source_dir/scripts/run" </dev/null 2>&1)
        status=$?
        refused_for_port "scripts/run on $board"
    done
    [ ! -e "$work/new-board" ] || fail "scripts/run with port $port taken made $(find "$work/new-board")"
    release_port
    nothing_left "start with port $port taken"
done
# The HTTP port taken once the start has begun, by a program answering as
# the board would: the board's nginx cannot bind it, and the start says so
# in one line naming nginx's log, prints no login lines and stops.
refused_start board-like "$VORN_HTTP_PORT"
[ "$status" != 0 ] || fail "a start whose HTTP port was taken while it started ended with status 0"
grep -q '^Ctrl-C stops everything' <<<"$out" && fail "a start whose HTTP port was taken while it started printed its login lines"
[ "$(grep -c "^the web server did not start: .*127\.0\.0\.1:$VORN_HTTP_PORT.*(see $root/var/log/nginx/error\.log)$" <<<"$out")" = 1 ] ||
    fail "a start whose HTTP port was taken while it started said: $(head -c 2000 <<<"$out")"
release_port
nothing_left "start whose HTTP port was taken while it started"

step "terminal closed during the layout"
# The terminal of a start closes while the start puts the media into their
# slots: the start stops what it had begun.
rm -f "$work/board.out"
open_terminal env VORN_BOARD="$root" "$source_dir/scripts/run-board" "$build"
for _ in $(seq 6000); do
    [ -z "$(losetup -n -O NAME -j "$root/var/lib/standin/media/sd1.img")" ] || break
    sleep 0.02
done
[ -n "$(losetup -n -O NAME -j "$root/var/lib/standin/media/sd1.img")" ] || fail "the start did not attach the first card"
run=$(lock_holder)
close_terminal
ends_within "$run" 300 || fail "the run did not end within 300 s of its terminal closing"
nothing_left "terminal closed during the layout"

step "restart"
# Something else takes the loop device the first card had.
loop=$(readlink "$root/dev/mmcblk0p1")
truncate -s 1M "$work/other.img"
if losetup "$loop" "$work/other.img" 2>/dev/null; then foreign_loop=$loop; fi
# The run lock's file names a live process that holds no lock, as after a
# crash whose pid was given again: the board starts, and the file then names
# the new run, which holds the board.
echo $$ >"$root/var/run/run-board.pid"
start_board piped || exit 1
wait_for 180 log_in || { fail "no login after the restart"; exit 1; }
[ "$(head -n 1 "$root/var/run/run-board.pid")" = "$run_pid" ] ||
    fail "the run lock's file does not name the restarted board's pid $run_pid"
second_start scripts/run-board "$source_dir/scripts/run-board" "$build"
expected_cids=("035344534431364780b1d4a30f012b01" "035344534431364780c2e5b41f012b02" "VORN SIM DISK SIM-0001")
in_own_slots() {
    local list slot
    list=$(storage_list)
    for slot in 0 1 2; do
        jq -e --arg cid "${expected_cids[slot]}" ".storage_list[] | select(.storage_slot_id == $slot) |
            select(.storage_cid == \$cid and (.storage_state | IN(2, 3, 8)))" <<<"$list" >/dev/null || return 1
    done
}
wait_for 240 in_own_slots || fail "the cards are not each in their own slot: $(storage_list)"
chunk_list "$slot" | jq -e ".chunk_list[] | select(.chunk_id == $chunk_id)" >/dev/null ||
    fail "chunk $chunk_id is no longer listed on slot $slot"
# This run's output went through a reader that the same Ctrl-C ends.
stop_board
nothing_left "stop of a run whose output was piped"

# === Runs killed outright ====================================================
# A run killed with SIGKILL leaves what it started running in sessions of its
# own, or, when every process of the board was killed, its media mounted and
# attached. The next start says so in one line and ends it first, as Ctrl-C
# would, or releases the media: then one supervisor and one bus serve the
# root, each image is attached once, its mount is the new one, and the board
# records. Ctrl-C then leaves nothing.

step "the run's process group killed"
# What the run left holds the board's ports: scripts/run ends it before it
# looks at them.
start_board || exit 1
wait_for 180 log_in || { fail "no login"; exit 1; }
old_keeperd=$(program_pids keeperd)
old_bus=$(program_pids dbus-daemon)
kill -KILL -- "-$board_pid"
wait "$board_pid" 2>/dev/null
board_pid=
# What the run started lives on, in sessions of its own.
[ -n "$(program_pids keeperd)" ] || fail "keeperd did not outlive its killed run"
since=$(date +%s)
start_board run || exit 1
said_once "stopping what an earlier run left on the board at $root, as Ctrl-C does: .*keeperd (pid $old_keeperd)" \
    "a killed run"
for pid in $old_keeperd $old_bus; do
    [ ! -d "/proc/$pid" ] || fail "the killed run's process $pid still runs: $(tr '\0' ' ' <"/proc/$pid/cmdline")"
done
started_afresh "$since" "a killed run"
stop_board
nothing_left "stop after a killed run"
[ -z "$(file_holders)" ] || fail "processes with the board's files open after the stop: $(file_holders)"

[ "$part" = main ] || killed_outright_steps

[ "$failures" = 0 ] && echo "board: all checks passed"
exit $((failures > 0))
