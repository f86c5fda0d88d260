#!/bin/bash
# The board's start scripts on their own, without a board: the port check
# that scripts/run makes before it installs or builds anything works where
# nothing is installed yet (no ss on PATH), refuses a taken port in one line
# naming its holder, and lets a free one pass; a fresh copy of the scripts
# refuses so before it builds. The scan of scripts/clear-board says nothing
# of a process whose files it cannot read (one that ends while it is
# scanned).
#   board_scripts_test.sh
set -u
source_dir=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
holders=()
failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}
cleanup() {
    local pid
    for pid in "${holders[@]}"; do kill "$pid" 2>/dev/null; done
    wait 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT

# A PATH that holds every program of this machine's PATH but ss, as on a
# machine where iproute2 is not installed yet.
bare=$work/bare-path
mkdir -p "$bare"
for dir in /usr/local/sbin /usr/local/bin /usr/sbin /usr/bin /sbin /bin; do
    [ -d "$dir" ] && [ ! -L "$dir" ] || continue
    cp -sn "$dir"/* "$bare"/ 2>/dev/null
done
rm -f "$bare/ss"
PATH=$bare command -v ss >/dev/null && fail "ss is still on the bare PATH"

# A port nobody holds, below the kernel's range of ephemeral ports.
free_port() {
    local port
    for port in $(shuf -i 20000-29999 -n 50); do
        perl -MSocket -e 'socket(my $s, PF_INET, $ARGV[0] eq "udp" ? SOCK_DGRAM : SOCK_STREAM, 0) or exit 1;
            bind($s, pack_sockaddr_in($ARGV[1], INADDR_ANY)) or exit 1' "$1" "$port" && { echo "$port"; return 0; }
    done
    return 1
}
# hold KIND PORT: a process of this test (perl) holds PORT as KIND says:
# tcp4 (a listener on 127.0.0.1), tcp-any (on 0.0.0.0), tcp6-dual (on the
# IPv6 wildcard, serving IPv4 too), tcp6-only (on the IPv6 wildcard, IPv6
# only) or udp4 (a socket bound to 127.0.0.1). Sets $holder_pid once it holds.
hold() {
    rm -f "$work/held"
    perl -MSocket=:all -e '
        my ($kind, $port, $ready) = @ARGV;
        my $six = $kind =~ /^tcp6/;
        socket(my $s, $six ? PF_INET6 : PF_INET, $kind eq "udp4" ? SOCK_DGRAM : SOCK_STREAM, 0) or die "socket: $!";
        setsockopt($s, IPPROTO_IPV6, IPV6_V6ONLY, $kind eq "tcp6-only" ? 1 : 0) or die "v6only: $!" if $six;
        my $address = $six ? pack_sockaddr_in6($port, IN6ADDR_ANY)
            : pack_sockaddr_in($port, $kind eq "tcp-any" ? INADDR_ANY : INADDR_LOOPBACK);
        bind($s, $address) or die "bind: $!";
        listen($s, 5) or die "listen: $!" if $kind ne "udp4";
        open(my $f, ">", $ready) and close($f);
        sleep 600' "$1" "$2" "$work/held" 2>"$work/hold.err" &
    holder_pid=$!
    holders+=("$holder_pid")
    for _ in $(seq 300); do
        [ ! -e "$work/held" ] || return 0
        kill -0 "$holder_pid" 2>/dev/null || break
        sleep 0.1
    done
    fail "could not hold $1 port $2: $(cat "$work/hold.err")"
}
release() {
    kill "$holder_pid" 2>/dev/null
    wait "$holder_pid" 2>/dev/null
}

http=$(free_port tcp) && fastcgi=$(free_port tcp) && snmp=$(free_port udp) || { fail "no free ports"; exit 1; }
ports() { (cd "$source_dir" && PATH=$bare scripts/board-ports "$http" "$fastcgi" "udp:127.0.0.1:$snmp" 2>&1); }

echo "--- the port check without ss"
out=$(ports) || fail "free ports refused: $out"
[ -z "$out" ] || fail "free ports said: $out"
# refused KIND PORT WHAT VARIABLE ADDRESS: with PORT held as KIND says, the
# check refuses in one line naming the port, what holds it and the variable.
refused() {
    local kind=$1 port=$2 what=$3 variable=$4 address=$5 out
    hold "$kind" "$port"
    if out=$(ports); then
        fail "$kind $what port held by pid $holder_pid: the check passed: $out"
    elif [ "$(printf '%s\n' "$out" | wc -l)" != 1 ] ||
        ! grep -qxF "the board's $what port $port is taken: $address:$port (perl, pid $holder_pid) listens there; set $variable to another ${6:-port}" <<<"$out"; then
        fail "$kind $what port held by pid $holder_pid: the check said: $out"
    fi
    release
}
refused tcp4 "$http" HTTP VORN_HTTP_PORT 127.0.0.1
refused tcp-any "$fastcgi" FastCGI VORN_WEBD_PORT 0.0.0.0
refused tcp6-dual "$http" HTTP VORN_HTTP_PORT "[::]"
refused udp4 "$snmp" SNMP VORN_SNMP_LISTEN 127.0.0.1 "address (udp:127.0.0.1:PORT)"
# An IPv6-only listener leaves the IPv4 port to the board.
hold tcp6-only "$http"
out=$(ports) || fail "an IPv6-only listener on the HTTP port kept the board from it: $out"
release

echo "--- a fresh copy of the scripts, without ss, refuses before it builds"
# scripts/run on a new board root with a build tree that would not build.
mkdir -p "$work/clone" "$work/no-build"
cp -r "$source_dir/scripts" "$work/clone/"
: >"$work/no-build/CMakeCache.txt"
hold tcp4 "$fastcgi"
out=$(cd "$work/clone" && PATH=$bare VORN_BOARD=$work/new-board VORN_RUN_BUILD_DIR=$work/no-build \
    VORN_HTTP_PORT=$http VORN_WEBD_PORT=$fastcgi VORN_SNMP_LISTEN=udp:127.0.0.1:$snmp \
    timeout -k 10 120 scripts/run </dev/null 2>&1)
status=$?
[ "$status" = 1 ] || fail "scripts/run with its FastCGI port taken ended with status $status"
[ "$(printf '%s\n' "$out" | wc -l)" = 1 ] && grep -qF "FastCGI port $fastcgi is taken: 127.0.0.1:$fastcgi (perl, pid $holder_pid)" <<<"$out" ||
    fail "scripts/run with its FastCGI port taken said: $out"
[ ! -e "$work/new-board" ] || fail "scripts/run with a port taken made the board root: $(find "$work/new-board" | head)"
release

echo "--- clear-board's scan of a process it cannot read"
# A process with a board program's name whose environment and command line
# cannot be opened, as happens to one that ends while it is scanned: here,
# in a mount namespace of the test's own, a socket lies over both files.
mkdir -p "$work/bin" "$work/root"
cp "$(command -v sleep)" "$work/bin/mediad"
"$work/bin/mediad" 600 &
unreadable=$!
holders+=("$unreadable")
perl -MSocket -e 'socket(my $s, PF_UNIX, SOCK_STREAM, 0) or die "$!"; bind($s, pack_sockaddr_un($ARGV[0])) or die "$!"' "$work/socket" ||
    fail "no socket file"
# The namespace drops its copies of loop-mounted media at once: tests beside
# this one must not find their devices busy.
out=$(unshare --mount --propagation private bash -c '
    findmnt -rn -o TARGET,SOURCE | awk '"'"'$2 ~ /^\/dev\/loop/ { print $1 }'"'"' |
        sort -r | while read -r target; do umount -l "$target"; done
    for file in environ cmdline; do mount --bind "$1" "/proc/$2/$file" || exit 99; done
    "$3/scripts/clear-board" "$4"' clear "$work/socket" "$unreadable" "$source_dir" "$work/root" 2>&1)
status=$?
[ "$status" = 0 ] && [ -z "$out" ] || fail "clear-board with an unreadable process ended with $status and said: $out"
kill -0 "$unreadable" 2>/dev/null || fail "clear-board stopped a process that is not the board's"

[ "$failures" = 0 ] && echo "board scripts: all checks passed"
exit $((failures > 0))
