#!/usr/bin/env bash
# Checks that a macOS binary links the system's libcurl, /usr/lib/libcurl.4.dylib, in each slice
# named, and no other libcurl: with Homebrew's headers first on the search path a build can pick up
# Homebrew's curl instead, which a user's Mac does not have.
#
#   .github/check-libcurl.sh BINARY ARCH...      (ARCH as lipo names it: x86_64, arm64)
#
# OTOOL may name another otool (llvm-otool takes the same arguments).
set -euo pipefail
file=${1:?usage: check-libcurl.sh BINARY ARCH...}
shift
[ $# -gt 0 ] || { echo "usage: check-libcurl.sh BINARY ARCH..." >&2; exit 2; }
otool=${OTOOL:-otool}
status=0
for arch in "$@"; do
  # The whole listing first, then read: the first line names the file, each after it one library.
  listing=$("$otool" -arch "$arch" -L "$file")
  libraries=$(awk 'NR > 1 {print $1}' <<<"$listing")
  curls=$(grep -i curl <<<"$libraries" || true)
  echo "$file ($arch) links:"
  sed 's/^/  /' <<<"$libraries"
  if [ "$curls" != /usr/lib/libcurl.4.dylib ]; then
    echo "::error::$file ($arch) links ${curls:-no libcurl} instead of the system's /usr/lib/libcurl.4.dylib" | tr '\n' ' '
    echo
    status=1
  fi
done
exit $status
