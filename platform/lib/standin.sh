# Shared by the platform stand-ins of platform/bin (sourced, POSIX sh).
#
# A stand-in replaces a board tool that must never run on a development
# machine. It works only under a root prefix ($VORN_ROOT), keeps its state in
# $VORN_ROOT/var/lib/standin/, and appends one line per call, the tool's name
# and its arguments, to $VORN_ROOT/var/log/standin-calls.log.
#
# A test makes a tool fail by writing an exit status (default 1) into
# $VORN_ROOT/var/lib/standin/fail/<tool>; the call is logged all the same.
# A test holds a tool's call before its work by creating
# $VORN_ROOT/var/lib/standin/hold/<tool>: the call, logged, waits until the
# file is gone.

# standin_begin <tool> <arguments...>: checks the root, logs, fails or holds on request.
standin_begin() {
    STANDIN_TOOL=$1
    shift
    if [ -z "${VORN_ROOT:-}" ]; then
        echo "$STANDIN_TOOL (stand-in): VORN_ROOT is not set; refusing to run on this machine" >&2
        exit 97
    fi
    case "$VORN_ROOT" in
        /*) ;;
        *) echo "$STANDIN_TOOL (stand-in): VORN_ROOT must be an absolute path" >&2; exit 97 ;;
    esac
    if [ "$(cd "$VORN_ROOT" 2>/dev/null && pwd -P)" = / ]; then
        echo "$STANDIN_TOOL (stand-in): VORN_ROOT is the real root; refusing" >&2
        exit 97
    fi
    STANDIN_STATE=$VORN_ROOT/var/lib/standin
    mkdir -p "$STANDIN_STATE" "$VORN_ROOT/var/log" || exit 97
    printf '%s\n' "$STANDIN_TOOL${*:+ $*}" >> "$VORN_ROOT/var/log/standin-calls.log"
    if [ -f "$STANDIN_STATE/fail/$STANDIN_TOOL" ]; then
        code=$(head -n 1 "$STANDIN_STATE/fail/$STANDIN_TOOL")
        echo "$STANDIN_TOOL (stand-in): failing on request" >&2
        exit "${code:-1}"
    fi
    while [ -f "$STANDIN_STATE/hold/$STANDIN_TOOL" ]; do sleep 0.1; done
}

# standin_replace <file>: moves standard input over <file> through a
# temporary file beside it.
standin_replace() {
    tmp=$(mktemp "$1.XXXXXX") || exit 97
    cat > "$tmp" && mv -f "$tmp" "$1"
}
