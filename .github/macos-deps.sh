#!/usr/bin/env bash
# The macOS jobs' test dependencies, built from pinned source releases into a prefix for
# CMAKE_PREFIX_PATH: GoogleTest and nlohmann-json. Each archive is checked against its SHA-256 before
# it is unpacked. Homebrew is not used: it no longer builds bottles for Intel macOS, and a formula
# without one stops the install. The SDK is named (CMAKE_OSX_SYSROOT=macosx): CMake 4 passes none by
# default, and Homebrew's /usr/local headers would come first.
#
#   .github/macos-deps.sh PREFIX [ARCHITECTURES]    (as CMAKE_OSX_ARCHITECTURES; default: this machine's)
set -euo pipefail
prefix=${1:?usage: macos-deps.sh PREFIX [ARCHITECTURES]}
archs=${2:-$(uname -m)}
# shellcheck source=scripts/lib/exit-trap.bash
. "$(dirname "$0")/../scripts/lib/exit-trap.bash"

googletest_url=https://github.com/google/googletest/releases/download/v1.17.0/googletest-1.17.0.tar.gz
googletest_sha256=65fab701d9829d38cb77c14acdc431d2108bfdbf8979e40eb8ae567edf10b27c
json_url=https://github.com/nlohmann/json/releases/download/v3.12.0/json.tar.xz
json_sha256=42f6e95cad6ec532fd372391373363b62a14af6d771056dbfc86160e6dfff7aa

work=$(mktemp -d)
remove_on_exit "$work"

# name url sha256 [cmake -D...]: download, check, unpack, build and install into the prefix.
build() {
  local name=$1 url=$2 sha256=$3
  shift 3
  local archive="$work/$name.archive"
  curl --fail --silent --show-error --location --retry 5 --retry-all-errors --connect-timeout 30 \
       --output "$archive" "$url"
  if ! echo "$sha256  $archive" | shasum -a 256 -c - >/dev/null; then
    echo "::error::$url does not have the pinned SHA-256 $sha256"
    exit 1
  fi
  mkdir "$work/$name"
  tar -xf "$archive" -C "$work/$name" --strip-components 1
  cmake -S "$work/$name" -B "$work/$name-build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_INSTALL_PREFIX="$prefix" "-DCMAKE_OSX_ARCHITECTURES=$archs" \
        -DCMAKE_OSX_DEPLOYMENT_TARGET=12.0 -DCMAKE_OSX_SYSROOT=macosx "$@" >"$work/$name.log" ||
    { cat "$work/$name.log"; exit 1; }
  cmake --build "$work/$name-build" >>"$work/$name.log" && cmake --install "$work/$name-build" >>"$work/$name.log" ||
    { cat "$work/$name.log"; exit 1; }
  echo "$name: installed in $prefix ($archs)"
}

build googletest "$googletest_url" "$googletest_sha256" -DBUILD_GMOCK=OFF -DINSTALL_GTEST=ON
build nlohmann-json "$json_url" "$json_sha256" -DJSON_BuildTests=OFF -DJSON_Install=ON
finished
