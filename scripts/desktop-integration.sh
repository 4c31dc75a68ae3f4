#!/usr/bin/env bash
# The desktop entry, the icon and the file managers' "Upscale Image" actions.
#
#   desktop-integration.sh install [EXECUTABLE]   user-level copies in $XDG_DATA_HOME
#                                                 (default ~/.local/share) that run
#                                                 EXECUTABLE (default: the built one);
#                                                 replaces an earlier install
#   desktop-integration.sh uninstall              removes exactly what install put there
#   desktop-integration.sh generate EXECUTABLE DIR
#                                                 writes the files as DIR/share/... only
#                                                 (the build's system install uses this)
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
sources="$root/resources/desktop"
data_home="${XDG_DATA_HOME:-$HOME/.local/share}"
while [ "${#data_home}" -gt 1 ] && [ "${data_home%/}" != "$data_home" ]; do
  data_home="${data_home%/}"
done
manifest="$data_home/tolvera/desktop-integration.files"

# Source file, then where it goes under share/.
layout=(
  "tolvera.desktop" "applications/tolvera.desktop"
  "tolvera.svg" "icons/hicolor/scalable/apps/tolvera.svg"
  "kio/tolvera-upscale.desktop" "kio/servicemenus/tolvera-upscale.desktop"
  "nemo/tolvera-upscale.nemo_action" "nemo/actions/tolvera-upscale.nemo_action"
  "file-manager/tolvera-upscale.desktop" "file-manager/actions/tolvera-upscale.desktop"
  "nautilus/Upscale Image" "nautilus/scripts/Upscale Image"
)

fail() {
  echo "desktop-integration: $*" >&2
  exit 1
}

# One argument of a desktop entry's Exec key: quoted when it holds a reserved character,
# then escaped as a string value (every backslash doubled).
exec_argument() {
  local s="$1"
  local reserved=$'[[:space:]"\'\\><~|&;$*?#()`]'
  if [[ "$s" =~ $reserved ]]; then
    s="${s//\\/\\\\}"
    s="${s//\"/\\\"}"
    s="${s//\$/\\\$}"
    s="${s//\`/\\\`}"
    s="\"$s\""
  fi
  printf '%s' "${s//\\/\\\\}"
}

# A plain string value of a desktop entry.
string_value() {
  printf '%s' "${1//\\/\\\\}"
}

# A word for sh, in single quotes.
shell_word() {
  local s="$1" q="'\\''"
  printf "'%s'" "${s//\'/$q}"
}

# generate EXECUTABLE DIR: the files with their command pointed at EXECUTABLE.
generate() {
  local executable="$1" out="$2"
  case "$executable" in
  /*) ;;
  *) fail "the executable must be an absolute path: $executable" ;;
  esac
  # Field codes start with %, and the key-file formats have no way to hold a line break.
  if [[ "$executable" == *%* || "$executable" =~ [[:cntrl:]] ]]; then
    fail "cannot name this executable in a desktop entry (a % or a control character): $executable"
  fi
  local exec_word try_exec sh_word
  exec_word="$(exec_argument "$executable")"
  try_exec="$(string_value "$executable")"
  sh_word="$(shell_word "$executable")"
  local i source target
  for ((i = 0; i < ${#layout[@]}; i += 2)); do
    source="$sources/${layout[i]}"
    target="$out/share/${layout[i + 1]}"
    mkdir -p "$(dirname "$target")"
    case "$source" in
    *.svg) cp "$source" "$target.part" ;;
    */nautilus/*)
      # The line is replaced whole, so no character of the path needs escaping for sed.
      while IFS= read -r line || [ -n "$line" ]; do
        if [ "$line" = "tolvera=tolvera" ]; then
          printf 'tolvera=%s\n' "$sh_word"
        else
          printf '%s\n' "$line"
        fi
      done <"$source" >"$target.part"
      ;;
    *)
      while IFS= read -r line || [ -n "$line" ]; do
        case "$line" in
        "Exec=tolvera" | "Exec=tolvera "*) printf 'Exec=%s%s\n' "$exec_word" "${line#Exec=tolvera}" ;;
        "TryExec=tolvera") printf 'TryExec=%s\n' "$try_exec" ;;
        *) printf '%s\n' "$line" ;;
        esac
      done <"$source" >"$target.part"
      ;;
    esac
    # Scripts, and service menus (KIO runs those outside system folders only when executable).
    if [ -x "$source" ]; then
      chmod 0755 "$target.part"
    else
      chmod 0644 "$target.part"
    fi
    mv -f "$target.part" "$target"
  done
}

# Caches the desktop looks at, rebuilt after a change; each is a folder and its cache file.
caches=(
  "applications" "applications/mimeinfo.cache"
  "icons/hicolor" "icons/hicolor/icon-theme.cache"
)

refresh_cache() {
  local folder="$1"
  [ -d "$folder" ] || return 0
  case "$folder" in
  */applications)
    if command -v update-desktop-database >/dev/null 2>&1; then
      update-desktop-database -q "$folder" || echo "desktop-integration: update-desktop-database failed on $folder" >&2
    fi
    ;;
  */icons/hicolor)
    if command -v gtk-update-icon-cache >/dev/null 2>&1; then
      gtk-update-icon-cache -q -f -t "$folder" || echo "desktop-integration: gtk-update-icon-cache failed on $folder" >&2
    fi
    ;;
  esac
}

# Folders that do not exist yet, outermost first, up to (not including) the data home.
missing_folders() {
  local dir="$1" list=()
  while [ "$dir" != "$data_home" ] && [ ! -e "$dir" ]; do
    list=("$dir" "${list[@]}")
    dir="$(dirname "$dir")"
  done
  for dir in "${list[@]}"; do
    printf '%s\n' "$dir"
  done
}

uninstall() {
  if [ ! -f "$manifest" ]; then
    echo "desktop-integration: nothing installed in $data_home"
    return 0
  fi
  local kind path folders=() files=() created_caches=()
  while IFS=$'\t' read -r kind path; do
    case "$kind" in
    f) files+=("$path") ;;
    d) folders+=("$path") ;;
    c) created_caches+=("$path") ;;
    esac
  done <"$manifest"
  for path in "${files[@]}"; do
    rm -f -- "$path"
  done
  # A cache this install made goes (the folder did without one before); any other is rebuilt.
  local i folder cache made
  for ((i = 0; i < ${#caches[@]}; i += 2)); do
    folder="$data_home/${caches[i]}"
    cache="$data_home/${caches[i + 1]}"
    made=0
    for path in "${created_caches[@]}"; do
      [ "$path" = "$cache" ] && made=1
    done
    [ -d "$folder" ] || continue
    if [ "$made" = 1 ]; then
      rm -f -- "$cache"
    elif [ -e "$cache" ]; then
      refresh_cache "$folder"
    fi
  done
  rm -f -- "$manifest"
  # Innermost first; a folder that something else now uses stays.
  for ((i = ${#folders[@]} - 1; i >= 0; i--)); do
    rmdir -- "${folders[i]}" 2>/dev/null || true
  done
  echo "desktop-integration: removed the desktop entry and the file managers' actions from $data_home"
}

install() {
  local executable="$1"
  case "$executable" in
  /*) ;;
  *) executable="$PWD/$executable" ;;
  esac
  [ -x "$executable" ] || echo "desktop-integration: warning: $executable is not there yet or not executable" >&2
  case "$data_home" in
  /*) ;;
  *) fail "XDG_DATA_HOME must be an absolute path: $data_home" ;;
  esac
  [[ "$data_home" =~ [[:cntrl:]] ]] && fail "cannot keep a list of files under $data_home"
  [ -f "$manifest" ] && uninstall >/dev/null

  stage="$(mktemp -d)"
  trap 'rm -rf "$stage"' EXIT
  generate "$executable" "$stage"

  mkdir -p "$data_home"
  local entries=() i cache
  for ((i = 0; i < ${#caches[@]}; i += 2)); do
    cache="$data_home/${caches[i + 1]}"
    [ -e "$cache" ] || entries+=("c"$'\t'"$cache")
  done
  local target dir
  while IFS= read -r dir; do
    entries+=("d"$'\t'"$dir")
  done < <(missing_folders "$(dirname "$manifest")")
  mkdir -p "$(dirname "$manifest")"
  for ((i = 1; i < ${#layout[@]}; i += 2)); do
    target="$data_home/${layout[i]}"
    if [ -e "$target" ] || [ -L "$target" ]; then
      echo "desktop-integration: left alone $target, which was not installed here" >&2
      continue
    fi
    while IFS= read -r dir; do
      entries+=("d"$'\t'"$dir")
    done < <(missing_folders "$(dirname "$target")")
    mkdir -p "$(dirname "$target")"
    cp -p "$stage/share/${layout[i]}" "$target.part"
    mv -f "$target.part" "$target"
    entries+=("f"$'\t'"$target")
  done
  printf '%s\n' "${entries[@]}" >"$manifest.part"
  mv -f "$manifest.part" "$manifest"
  for ((i = 0; i < ${#caches[@]}; i += 2)); do
    refresh_cache "$data_home/${caches[i]}"
  done
  echo "desktop-integration: \"Upscale Image\" installed in $data_home for $executable (undo: scripts/desktop-integration.sh uninstall)"
  echo "desktop-integration: for Thunar, add the custom action of the README with the command: $(shell_word "$executable") --upscale %F"
}

case "${1:-}" in
install)
  install "${2:-${TOLVERA_BUILD_DIR:-$root/build}/bin/tolvera}"
  ;;
uninstall)
  uninstall
  ;;
generate)
  [ $# -eq 3 ] || fail "usage: $0 generate EXECUTABLE DIR"
  generate "$2" "$3"
  ;;
*)
  echo "usage: $0 install [EXECUTABLE] | uninstall | generate EXECUTABLE DIR" >&2
  exit 2
  ;;
esac
