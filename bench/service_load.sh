#!/usr/bin/env sh
# Twenty file-manager requests at a running window, on a display server and a session bus
# of their own, with real photos:
#   bench/service_load.sh [BUILD_DIR] [REQUESTS]
set -eu
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-${TOLVERA_BUILD_DIR:-$root/build}}"
requests="${2:-20}"
samples="$(/usr/bin/python3 -c 'import os, skimage.data; print(os.path.dirname(skimage.data.__file__))')"
images="$samples/astronaut.png $samples/coffee.png $samples/chelsea.png $samples/rocket.jpg"
# A home of its own, so that the counters and queues of the user's own stay untouched.
home="$(mktemp -d)"
trap 'rm -rf "$home"' EXIT
# shellcheck disable=SC2086
HOME="$home" XDG_CONFIG_HOME="$home/config" XDG_DATA_HOME="$home/data" XDG_STATE_HOME="$home/state" \
XDG_CACHE_HOME="$home/cache" QT_QPA_PLATFORM=xcb \
  xvfb-run -a -s "-screen 0 1280x800x24" \
  dbus-run-session -- "$build/bin/tolvera-service-load" --requests "$requests" $images
