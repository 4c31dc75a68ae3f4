#!/usr/bin/env bash
# Installs what is missing (Debian packages), then configures and builds Tolvera, which
# fetches the pinned model weights and compiles the models on the first build.
# Safe to run again: it installs, downloads and rebuilds only what is missing or changed.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${TOLVERA_BUILD_DIR:-$root/build}"

packages=(
  build-essential cmake ninja-build pkg-config
  qt6-base-dev qt6-base-dev-tools qt6-svg-dev qt6-pdf-dev qt6-image-formats-plugins qt6-httpserver-dev
  libgl-dev libxcb1-dev
  libopencv-dev libdnnl-dev libonnx-dev libprotobuf-dev libonnx-testdata
  liblcms2-dev libexiv2-dev libjpeg62-turbo-dev libtiff-dev libheif-dev
  python3 python3-onnx python3-numpy python3-skimage
  npm
  xvfb xauth dbus dbus-daemon desktop-file-utils
)

missing=()
for p in "${packages[@]}"; do
  # A Node.js that did not come from Debian may already bring npm.
  if [ "$p" = npm ] && command -v npm >/dev/null 2>&1; then
    continue
  fi
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  sudo=()
  if [ "$(id -u)" -ne 0 ]; then
    sudo=(sudo)
  fi
  export DEBIAN_FRONTEND=noninteractive
  "${sudo[@]}" apt-get update -q
  "${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
fi
cmake --build "$build"
