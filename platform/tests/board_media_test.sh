#!/bin/bash
# The media of a simulated board (scripts/lay-out-board --media) over two
# runs, with the loop device of the first card taken by something else in
# between: each slot attaches its own image again, and the other slot's
# image keeps its loop device. Each medium holds the recording database the
# media daemon makes (schema and catalog rows). A card's check can be held.
# release-mounts ends the card lock stand-ins, even when another mount
# namespace holds a copy of their lock files.
#   board_media_test.sh BUILD_DIR ROOT
set -u
build=${1:?usage: board_media_test.sh BUILD_DIR ROOT}
root=${2:?usage: board_media_test.sh BUILD_DIR ROOT}
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
release=$source_dir/platform/devices/release-mounts

failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

scratch=$(mktemp -d)
foreign_loop=
holder=
cleanup() {
    [ -z "$holder" ] || kill "$holder" 2>/dev/null
    [ -z "$foreign_loop" ] || losetup -d "$foreign_loop" 2>/dev/null
    "$release" "$root"
    rm -rf "$scratch"
}
trap cleanup EXIT

lay_out() {
    "$source_dir/scripts/lay-out-board" --media "$root" "$build" >/dev/null || fail "lay-out-board --media failed"
}

# The image file behind a slot's partition node.
backing() { losetup -n -O BACK-FILE -- "$(readlink "$root/dev/$1")" 2>/dev/null; }

# Card stand-ins serving attribute files under the root: two a card, its
# "lock" and its "unlock_retry".
card_standins() {
    local cmdline count=0
    for cmdline in $(grep -laF vorn-sdcard-lock /proc/[0-9]*/cmdline 2>/dev/null); do
        case "$(tr '\0' '\n' 2>/dev/null < "$cmdline" | sed -n 3p)" in "$root"/*) count=$((count + 1)) ;; esac
    done
    echo "$count"
}

"$release" "$root"
rm -rf "$root"
lay_out
"$release" "$root"

# Something else takes the loop device the first card had (unless
# something else already did).
loop=$(readlink "$root/dev/mmcblk0p1")
truncate -s 1M "$scratch/other.img"
if losetup "$loop" "$scratch/other.img" 2>/dev/null; then foreign_loop=$loop; fi

lay_out
media=$root/var/lib/standin/media
for entry in mmcblk0p1:sd1 mmcblk1p1:sd2 sda1:hdd; do
    node=${entry%%:*}
    slot=${entry#*:}
    [ "$(backing "$node")" = "$(readlink -f "$media/$slot.img")" ] ||
        fail "$slot: dev/$node holds '$(backing "$node")', not its own image"
done
[ -z "$foreign_loop" ] || [ "$(losetup -n -O BACK-FILE -- "$foreign_loop")" = "$scratch/other.img" ] ||
    fail "the foreign loop device $foreign_loop was taken from its owner"

# The recording database of each medium: what the media daemon writes into
# one it makes.
VORN_ROOT=$root "$build/bin/vorn-storage-db" "$scratch/reference.db" || fail "vorn-storage-db failed"
catalogs() {
    sqlite3 -readonly "$1" "SELECT * FROM video_format; SELECT * FROM video_source; SELECT * FROM audio_source;" 2>&1
}
reference=$(catalogs "$scratch/reference.db")
[ -n "$reference" ] || fail "the media daemon's storage.db holds no catalog rows"
mkdir -p "$scratch/medium"
for node in mmcblk0p1 mmcblk1p1 sda1; do
    if mount -o ro "$(readlink "$root/dev/$node")" "$scratch/medium"; then
        [ "$(catalogs "$scratch/medium/storage.db")" = "$reference" ] ||
            fail "$node: storage.db catalogs differ from the media daemon's: $(catalogs "$scratch/medium/storage.db")"
        umount "$scratch/medium"
    else
        fail "cannot mount $node"
    fi
done

# A card taken out and put back with the root named relative to the current
# folder, as the README does: its lock stand-in ends with the card, and the
# card comes back with a new one.
parent=$(dirname "$root")
name=$(basename "$root")
card=$root/sys/devices/platform/ocp/ocp:l4ls@48000000/48060000.mmc/mmc_host/mmc0/mmc0:0001
(cd "$parent" && "$source_dir/platform/devices/media-slot" "$name" remove sd1) >"$scratch/remove.out" 2>&1 ||
    fail "media-slot remove with a relative root failed: $(cat "$scratch/remove.out")"
[ ! -e "$card" ] || fail "the card's sysfs directory stayed: $(cat "$scratch/remove.out")"
# Up to 30 s: a loaded machine may be slow to end the stand-in.
for _ in $(seq 300); do [ "$(card_standins)" = 2 ] && break; sleep 0.1; done
[ "$(card_standins)" = 2 ] || fail "$(card_standins) card stand-ins run after the card left, expected 2"
(cd "$parent" && "$source_dir/platform/devices/media-slot" "$name" insert sd1 "$name/var/lib/standin/media/sd1.img") \
    >"$scratch/insert.out" 2>&1 || fail "media-slot insert with a relative root failed: $(cat "$scratch/insert.out")"
[ "$(backing mmcblk0p1)" = "$(readlink -f "$media/sd1.img")" ] || fail "the card came back without its image"

# A card's check held: a read of its lock attribute waits while the card's
# state holds "hold", and the card answers its other requests meanwhile.
state=$("$source_dir/platform/devices/media-slot" "$root" state sd1)
: > "$state/hold"
cat "$card/lock" > "$scratch/held.out" 2>&1 &
reader=$!
timeout 30 sh -c ': < "$1"' sh "$card/lock" || fail "the held card answered nothing else"
[ ! -s "$scratch/held.out" ] || fail "the held lock attribute answered: $(cat "$scratch/held.out")"
rm -f "$state/hold"
wait "$reader"
case "$(cat "$scratch/held.out")" in
    locked | unlocked) ;;
    *) fail "the read once released gave '$(cat "$scratch/held.out")'" ;;
esac

# A process in a mount namespace of its own copies the card lock mounts;
# releasing the board still ends both card stand-ins.
[ "$(card_standins)" = 4 ] || fail "$(card_standins) card stand-ins run, expected 4"
# The copy keeps this board's mounts only: the copies of loop-mounted media
# of tests running beside this one are dropped at once, or their devices
# would stay busy while it lives (a check or format there finds them "in use").
unshare -m --propagation private sh -c '
    findmnt -rn -o TARGET,SOURCE | awk -v root="$1/" '"'"'$2 ~ /^\/dev\/loop/ && index($1, root) != 1 { print $1 }'"'"' |
        sort -r | while read -r target; do umount -l "$target"; done
    exec sleep 300' holder "$(cd "$root" && pwd -P)" &
holder=$!
# The copy is made once unshare has run sleep in the new namespace.
for _ in $(seq 300); do [ "$(cat "/proc/$holder/comm" 2>/dev/null)" = sleep ] && break; sleep 0.1; done
[ "$(cat "/proc/$holder/comm" 2>/dev/null)" = sleep ] || fail "the namespace holder did not start"
"$release" "$root"
# Up to 30 s: a loaded machine may be slow to end the stand-ins.
for _ in $(seq 300); do [ "$(card_standins)" = 0 ] && break; sleep 0.1; done
[ "$(card_standins)" = 0 ] || fail "$(card_standins) card lock stand-ins still run after release-mounts"
losetup -l -n -O BACK-FILE | grep -qF "$root/" && fail "a loop device of the board is still attached"

[ "$failures" = 0 ] && echo "board media: all checks passed"
exit $((failures > 0))
