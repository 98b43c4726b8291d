#!/usr/bin/env bash
# The x86_64 slices of universal macOS packages, tried on an arm64 Mac: scripts/try-packages run by an
# x64 Node.js under Rosetta (arch -x86_64), so that the addons' x86_64 slices load into it and the
# host's x86_64 slice runs. With --tests, the universal build's own tests instead, each in the x86_64
# slice (.github/ctest-x86_64.mjs). The node first on PATH must be an x64 build (actions/setup-node
# with architecture: x64). Where Rosetta is absent this fails: a release would otherwise ship slices
# that nothing has loaded.
#
#   .github/try-x86_64.sh <scripts/try-packages arguments>...
#   .github/try-x86_64.sh --tests BUILD [--verbose] [--junit FILE] [ctest selection]...
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
if ! arch -x86_64 /usr/bin/true 2>/dev/null; then
  echo "::error title=x86_64 slices not tried::Rosetta is not installed on this runner, so the x86_64 slices cannot be loaded here (install it with softwareupdate --install-rosetta --agree-to-license, or try them on an Intel runner)"
  exit 1
fi
node=$(command -v node)
file "$node"
node_arch=$(arch -x86_64 "$node" -p process.arch 2>&1) || node_arch="not runnable as x86_64: $node_arch"
if [ "$node_arch" != x64 ]; then
  echo "::error title=x86_64 slices not tried::$node is $node_arch, not an x64 Node.js"
  exit 1
fi
if [ "${1:-}" = --tests ]; then
  shift
  exec arch -x86_64 "$node" "$root/.github/ctest-x86_64.mjs" "$@"
fi
arch -x86_64 "$node" "$root/scripts/try-packages" --arch x64 "$@"
