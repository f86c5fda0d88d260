#!/bin/sh
# Stand-in for the board's log database rotation script (copied under
# $VORN_ROOT by the tests and the simulated board).
#   logdbrotate.sh clean_all   empties the four tables of
#                              $VORN_ROOT/var/log/sqlite3/logs.db
# The logger may keep writing meanwhile: SQLite's locking (with a 5 s busy
# time-out) orders the two. Records the call in
# $VORN_ROOT/var/log/standin-calls.log; fails when
# $VORN_ROOT/var/lib/standin/fail/logdbrotate.sh holds an exit status.
tool=logdbrotate.sh
if [ -z "${VORN_ROOT:-}" ]; then
    echo "$tool (stand-in): VORN_ROOT is not set; refusing to run on this machine" >&2
    exit 97
fi
mkdir -p "$VORN_ROOT/var/log"
printf '%s\n' "$tool${*:+ $*}" >> "$VORN_ROOT/var/log/standin-calls.log"
if [ -f "$VORN_ROOT/var/lib/standin/fail/$tool" ]; then
    code=$(head -n 1 "$VORN_ROOT/var/lib/standin/fail/$tool")
    echo "$tool (stand-in): failing on request" >&2
    exit "${code:-1}"
fi
[ "$*" = clean_all ] || { echo "Usage: $0 clean_all" >&2; exit 1; }
database=$VORN_ROOT/var/log/sqlite3/logs.db
[ -f "$database" ] || exit 0
sqlite3 -batch "$database" <<'SQL'
.timeout 5000
.bail on
BEGIN IMMEDIATE;
DELETE FROM error_log;
DELETE FROM system_log;
DELETE FROM user_log;
DELETE FROM debug_log;
COMMIT;
SQL
