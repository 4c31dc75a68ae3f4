#!/bin/sh
# Runs a test from an empty scratch home, so nothing an earlier run left behind counts.
# Only a home under a test-home/ folder is ever removed.
case "$HOME" in
*/test-home/*) rm -rf "$HOME" ;;
*) echo "fresh-home: refusing to clear HOME=$HOME" >&2; exit 1 ;;
esac
mkdir -p "$HOME" && exec "$@"
