#!/bin/bash
# The board tree that `cmake --install` lays out holds nothing of platform/:
# no stand-in file (by name for the built ones, by content for all) and no
# code of a stand-in or of a test library in an installed program or
# plug-in.
#   board_tree_test.sh BUILD_DIR PLATFORM_DIR BUILT_STANDIN... -- LIBRARY...
# BUILT_STANDIN: the files the stand-in targets build; LIBRARY: the stand-in
# and test libraries whose code must not be linked into the board tree.
set -u

build=$1 platform=$2
shift 2
built=()
while [ $# -gt 0 ] && [ "$1" != -- ]; do built+=("$1"); shift; done
shift
libraries=("$@")

dest=$(mktemp -d)
trap 'rm -rf "$dest"' EXIT
failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

if ! DESTDIR=$dest "${CMAKE:-cmake}" --install "$build" --prefix /opt/vorn >"$dest.log" 2>&1; then
    cat "$dest.log" >&2
    rm -f "$dest.log"
    echo "FAIL: cmake --install" >&2
    exit 1
fi
rm -f "$dest.log"
mapfile -t installed < <(find "$dest" -type f | sort)
[ ${#installed[@]} -gt 0 ] || fail "nothing installed"

declare -A builtNames sums
for file in "${built[@]}"; do builtNames[$(basename "$file")]=$file; done
while IFS= read -r file; do
    sums[$(sha256sum <"$file" | cut -d' ' -f1)]=$file
done < <(find "$platform" -type f -not -path "*/tests/*"; printf '%s\n' "${built[@]}")

# The strong symbols a file defines, demangled; the linker's own (_init,
# _end ...), main and the plug-in descriptor every plug-in has are left out.
defined() {
    nm -C --defined-only "$1" 2>/dev/null |
        awk '$2 ~ /^[TDBR]$/ { $1 = ""; $2 = ""; sub(/^  /, ""); print }' |
        grep -v -e '^_' -e '^main$' -e '^gst_plugin_desc$' | sort -u
}
foreign=$(for library in "${libraries[@]}"; do defined "$library"; done | sort -u)
[ -n "$foreign" ] || fail "no symbols read from the stand-in libraries"

for file in "${installed[@]}"; do
    name=${file#"$dest"}
    [ -z "${builtNames[$(basename "$file")]+x}" ] || fail "$name is the stand-in ${builtNames[$(basename "$file")]}"
    sum=$(sha256sum <"$file" | cut -d' ' -f1)
    [ -z "${sums[$sum]+x}" ] || fail "$name is a copy of ${sums[$sum]}"
    if [ "$(head -c 4 "$file" | od -An -c | tr -d ' ')" = '177ELF' ]; then
        shared=$(comm -12 <(defined "$file") <(echo "$foreign"))
        [ -z "$shared" ] || fail "$name holds stand-in or test code: $(echo "$shared" | head -3 | tr '\n' ' ')"
    fi
done

echo "${#installed[@]} files installed, $failures failure(s)"
[ "$failures" -eq 0 ]
