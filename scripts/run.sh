#!/usr/bin/env bash
# Sets up and builds, puts the desktop entry and the file managers' "Upscale Image" into the
# user's data folder for this build, then starts Tolvera. Without a display it runs the
# benchmark on a sample photo instead and writes its results beside the build.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${TOLVERA_BUILD_DIR:-$root/build}"
"$root/scripts/setup.sh"
# "Upscale Image" in the file managers, for this build (undo: scripts/desktop-integration.sh uninstall).
"$root/scripts/desktop-integration.sh" install "$build/bin/tolvera" ||
  echo "run: the file managers' actions were not installed; Tolvera itself runs all the same" >&2

if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  exec "$build/bin/tolvera" "$@"
fi

samples="$(/usr/bin/python3 -c 'import os, skimage.data; print(os.path.dirname(skimage.data.__file__))')"
out="$build/bench-results"
"$build/bin/tolvera-bench" --model photo --repeat 1 --out "$out" "$samples/astronaut.png" | tee "$build/bench-results.txt"
echo "run: timings in $build/bench-results.txt; the enlarged and background-free images in $out"
