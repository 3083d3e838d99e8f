#!/usr/bin/env bash
# cmake/with-display.sh: sessions in different network namespaces never share a display number, and
# a display the script did not start is passed over.
#
#   display_session_test.sh WITH_DISPLAY
#
# Exits 77 (skipped) where network namespaces are not available to this user.
set -euo pipefail

# The command run inside a session: records the session's display and stays until every listed
# session has recorded one, so that all of them are up at the same time.
if [[ "${1:-}" == "--hold" ]]; then
  work=$2 side=$3
  shift 3
  echo "$DISPLAY" >"$work/$side.tmp"
  mv "$work/$side.tmp" "$work/$side"
  for ((tick = 0; tick < 600; tick++)); do
    all=1
    for other in "$@"; do [[ -f "$work/$other" ]] || all=0; done
    ((all)) && exit 0
    sleep 0.1
  done
  echo "display_session_test: the other sessions never came up" >&2
  exit 1
fi

# Inside a namespace of its own: a server not started by the script holds the number the script
# would take next.
if [[ "${1:-}" == "--foreign" ]]; then
  with_display=$2 work=$3
  reservations=/tmp/corvane-displays
  mkdir -p "$reservations"
  # The number stays reserved while the stranger starts, so that no session elsewhere starts on it
  # at the same moment (their keymaps would collide), and is released before the script looks.
  for ((number = 0; ; number++)); do
    { exec {lock}>>"$reservations/$number.lock"; } 2>/dev/null || continue
    flock -n "$lock" && break
    exec {lock}>&-
  done
  mkfifo "$work/foreign-ready"
  Xvfb ":$number" -displayfd 3 -nolisten tcp -noreset {lock}>&- 3>"$work/foreign-ready" 2>"$work/foreign.log" &
  foreign=$!
  trap 'kill "$foreign" 2>/dev/null || true; wait "$foreign" 2>/dev/null || true' EXIT
  ready=""
  read -r -t 30 ready <"$work/foreign-ready" || true
  if [[ "$ready" != "$number" ]]; then
    echo "display_session_test: the stranger's display :$number did not start" >&2
    cat "$work/foreign.log" >&2
    exit 1
  fi
  exec {lock}>&-
  got=$("$with_display" bash -c 'echo "$DISPLAY"' 2>"$work/session.log") || {
    echo "display_session_test: no session beside the stranger's display :$number" >&2
    cat "$work/session.log" >&2
    exit 1
  }
  if [[ -z "$got" || "$got" == ":$number" ]]; then
    echo "display_session_test: the session got '$got' beside the stranger's display :$number" >&2
    exit 1
  fi
  exit 0
fi

with_display=$(realpath "$1")
self=$(realpath "$0")
if unshare -n true 2>/dev/null; then
  namespace=(unshare -n)
elif unshare -rn true 2>/dev/null; then
  namespace=(unshare -rn)
else
  echo "display_session_test: network namespaces are not available here; skipped"
  exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Three sessions at once, each in a network namespace of its own.
sides=(a b c)
pids=()
for side in "${sides[@]}"; do
  "${namespace[@]}" "$with_display" "$self" --hold "$work" "$side" "${sides[@]}" &
  pids+=($!)
done
failed=0
for pid in "${pids[@]}"; do wait "$pid" || failed=1; done
if ((failed)); then
  echo "display_session_test: a session in a namespace of its own failed" >&2
  exit 1
fi
displays=$(cat "$work/a" "$work/b" "$work/c" | sort)
if [[ $(uniq <<<"$displays" | wc -l) -ne 3 ]]; then
  echo "display_session_test: sessions in different namespaces shared a display:" $displays >&2
  exit 1
fi

"${namespace[@]}" "$self" --foreign "$with_display" "$work"
echo "display_session_test: passed"
