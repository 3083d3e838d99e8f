#!/usr/bin/env bash
# Runs a command under its own virtual display and session bus. Any number of these can run at once,
# in any number of network namespaces (scripts/stress).
# -noreset: by default the server resets when its last client leaves, and a window that connects
# during that reset can wait for ever for the server's greeting; tests start windows one after
# another, so they would meet that reset all the time.
set -euo pipefail
session_dir=$(mktemp -d)
trap 'rm -rf "$session_dir"' EXIT
mkfifo "$session_dir/display"

# The display number. Left to itself (-displayfd alone) Xvfb takes the lowest number whose socket it
# cannot see, but it sees only its own network namespace's: sessions in different namespaces then
# share a number, and with it the files the server names after it in folders the whole machine
# shares. While two of them start, one's keymap compiler deletes the compiled keymap the other is
# about to read, and that server ends with "XKB: Failed to compile keymap". So the number is
# reserved here, by a lock in a folder every namespace sees (not $TMPDIR, which callers set per
# namespace), and Xvfb inherits the lock so that it is held exactly as long as the server runs.
# A number whose socket a display not started here holds is passed over.
reservations=/tmp/corvane-displays
mkdir -p "$reservations"
chmod 1777 "$reservations" 2>/dev/null || true
xvfb=""
display=""
for ((number = 0; number < 1000; number++)); do
  reservation="$reservations/$number.lock"
  # Another user's reservation cannot be opened here; it is in use or was, either way not ours.
  { exec {lock}>>"$reservation"; } 2>/dev/null || continue
  if ! flock -n "$lock"; then
    exec {lock}>&-
    continue
  fi
  Xvfb ":$number" -displayfd 3 -screen 0 1280x800x24 -nolisten tcp -noreset \
    3>"$session_dir/display" 2>"$session_dir/xvfb.log" &
  xvfb=$!
  trap 'kill "$xvfb" 2>/dev/null || true; wait "$xvfb" 2>/dev/null || true; rm -rf "$session_dir"' EXIT
  read -r -t 30 display <"$session_dir/display" || true
  [[ -n "$display" ]] && break
  if grep -q "server already running" "$session_dir/xvfb.log"; then
    wait "$xvfb" || true
    exec {lock}>&-
    continue
  fi
  break
done
if [[ -z "$display" ]]; then
  echo "with-display: Xvfb did not start" >&2
  [[ -f "$session_dir/xvfb.log" ]] && cat "$session_dir/xvfb.log" >&2
  exit 1
fi
exec {lock}>&-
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
