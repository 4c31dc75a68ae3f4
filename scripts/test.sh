#!/usr/bin/env bash
# Sets up and builds, then runs the whole test suite.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${TOLVERA_BUILD_DIR:-$root/build}"
"$root/scripts/setup.sh"
ctest --test-dir "$build" --output-on-failure -j "$(( $(nproc) > 4 ? 4 : $(nproc) ))" "$@"
