#!/usr/bin/env bash
# Runs a command under its own virtual display and session bus.
# Xvfb picks a free display number itself (-displayfd), so any number of these can start at once;
# `xvfb-run -a` probes for a free number first and two runs starting together can pick the same.
set -euo pipefail
fifo_dir=$(mktemp -d)
trap 'rm -rf "$fifo_dir"' EXIT
mkfifo "$fifo_dir/display"
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$fifo_dir/display" 2>"$fifo_dir/xvfb.log" &
xvfb=$!
trap 'kill "$xvfb" 2>/dev/null; wait "$xvfb" 2>/dev/null; rm -rf "$fifo_dir"' EXIT
display=""
read -r -t 30 display <"$fifo_dir/display" || true
if [[ -z "$display" ]]; then
  echo "with-display: Xvfb did not start" >&2
  cat "$fifo_dir/xvfb.log" >&2
  exit 1
fi
export DISPLAY=":$display"
status=0
dbus-run-session -- "$@" || status=$?
exit $status
