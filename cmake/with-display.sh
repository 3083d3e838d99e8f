#!/usr/bin/env bash
# Runs a command under its own virtual display and session bus.
# Xvfb picks a free display number itself (-displayfd), so any number of these can start at once;
# `xvfb-run -a` probes for a free number first and two runs starting together can pick the same.
# -noreset: by default the server resets when its last client leaves, and a window that connects
# during that reset can wait for ever for the server's greeting; tests start windows one after
# another, so they would meet that reset all the time.
set -euo pipefail
session_dir=$(mktemp -d)
trap 'rm -rf "$session_dir"' EXIT
mkfifo "$session_dir/display"
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp -noreset 3>"$session_dir/display" 2>"$session_dir/xvfb.log" &
xvfb=$!
trap 'kill "$xvfb" 2>/dev/null || true; wait "$xvfb" 2>/dev/null || true; rm -rf "$session_dir"' EXIT
display=""
read -r -t 30 display <"$session_dir/display" || true
if [[ -z "$display" ]]; then
  echo "with-display: Xvfb did not start" >&2
  cat "$session_dir/xvfb.log" >&2
  exit 1
fi
export DISPLAY=":$display"
# The accessibility bus stays out: its daemons outlive the session and name their socket after the
# display number in the user's own folders, so a session that reuses a number can lose its bus to
# the last one's, and every window then waits on a registry that never answers.
export NO_AT_BRIDGE=1
export AT_SPI_BUS_ADDRESS="unix:path=$session_dir/no-accessibility-bus"
status=0
dbus-run-session -- "$@" || status=$?
if ((status != 0)); then
  # The display server's side of a failure is lost with the session: keep it in the test's output.
  if kill -0 "$xvfb" 2>/dev/null; then
    echo "with-display: the command failed; the display :$display is still up; its log:" >&2
  else
    xvfb_status=0
    wait "$xvfb" || xvfb_status=$?
    echo "with-display: the display :$display ended before the command did (Xvfb status $xvfb_status); its log:" >&2
  fi
  cat "$session_dir/xvfb.log" >&2
fi
exit $status
