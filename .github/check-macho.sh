#!/usr/bin/env bash
# Checks macOS deliverables as they ship: each named Mach-O file, or each file under prebuilds/darwin-*/
# in each named npm tarball (a package as packed), must
#   - have exactly the slices --archs names (default "x86_64 arm64"),
#   - ask for macOS 12.0 in every slice (LC_BUILD_VERSION's minos),
#   - if an addon (*.node), export the two Node-API entry points and nothing else,
#   - if the host (ostrane-native-host), link the system's libcurl, /usr/lib/libcurl.4.dylib, and no
#     other: with Homebrew's headers first on the search path a build can pick up Homebrew's curl,
#     which a user's Mac does not have.
#
#   .github/check-macho.sh [--archs "x86_64 arm64"] FILE_OR_TARBALL...
#
# LIPO, OTOOL and NM may name other tools that take the same arguments (llvm-lipo, llvm-otool,
# llvm-nm: a cross build's). Each finding is an error annotation; exit status 1 if there was any.
set -euo pipefail
usage() { echo 'usage: check-macho.sh [--archs "x86_64 arm64"] FILE_OR_TARBALL...' >&2; exit 2; }
archs="x86_64 arm64"
if [ "${1:-}" = --archs ]; then
  [ $# -ge 2 ] || usage
  archs=$2
  shift 2
fi
[ $# -gt 0 ] || usage
lipo=${LIPO:-lipo} otool=${OTOOL:-otool} nm=${NM:-nm}
# shellcheck source=scripts/lib/exit-trap.bash
. "$(dirname "$0")/../scripts/lib/exit-trap.bash"
entry_points="_napi_register_module_v1 _node_api_module_get_api_version_v1"
sorted() { tr ' ' '\n' <<<"$1" | sed '/^$/d' | sort | xargs; }
work=$(mktemp -d)
remove_on_exit "$work"
status=0
error() {
  echo "::error::$*"
  status=1
}

# FILE LABEL: the checks above on one file. Whole outputs are read before they are searched: a reader
# that stops early would end the writer with SIGPIPE.
check() {
  local file=$1 label=$2 have arch commands minos symbols exports listing curls
  if ! have=$("$lipo" -archs "$file" 2>&1); then
    error "$label: not a Mach-O file ($have)"
    return
  fi
  echo "$label: $have"
  [ "$(sorted "$have")" = "$(sorted "$archs")" ] || error "$label has the slices $have, not $archs"
  for arch in $have; do
    commands=$("$otool" -arch "$arch" -l "$file")
    minos=$(awk '$2 == "LC_BUILD_VERSION" {b = 1} b && $1 == "minos" && m == "" {m = $2} END {print m}' <<<"$commands")
    echo "  $arch: minos $minos"
    [ "$minos" = 12.0 ] || error "$label ($arch) asks for macOS ${minos:-?}, not 12.0"
    case $file in
      *.node)
        symbols=$("$nm" -arch "$arch" -gU "$file")
        exports=$(awk 'NF {print $NF}' <<<"$symbols" | sort | xargs)
        echo "  $arch exports: $exports"
        [ "$exports" = "$entry_points" ] || error "$label ($arch) exports $exports, not only $entry_points"
        ;;
      ostrane-native-host | */ostrane-native-host)
        # The first line names the file, each after it one library.
        listing=$("$otool" -arch "$arch" -L "$file")
        curls=$(awk 'NR > 1 {print $1}' <<<"$listing" | grep -i curl || true)
        echo "  $arch links: $(awk 'NR > 1 {print $1}' <<<"$listing" | xargs)"
        [ "$curls" = /usr/lib/libcurl.4.dylib ] ||
          error "$label ($arch) links $(xargs <<<"${curls:-no libcurl}") instead of the system's /usr/lib/libcurl.4.dylib"
        ;;
    esac
  done
}

n=0
for arg in "$@"; do
  if [[ $arg != *.tgz ]]; then
    check "$arg" "$arg"
    continue
  fi
  n=$((n + 1))
  mkdir "$work/$n"
  tar -xzf "$arg" -C "$work/$n"
  found=0
  while IFS= read -r -d '' file; do
    found=1
    check "$file" "$(basename "$arg"):${file#"$work/$n/package/"}"
  done < <(find "$work/$n/package/prebuilds" -path '*/prebuilds/darwin-*' -type f -print0 2>/dev/null | sort -z)
  [ $found -eq 1 ] || error "$(basename "$arg") holds nothing under prebuilds/darwin-*/"
done
finished
exit $status
