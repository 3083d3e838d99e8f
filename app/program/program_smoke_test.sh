#!/usr/bin/env bash
# Starts the real client under a virtual display with its own data folders, waits for its main
# window, then asks it to quit the way the desktop does (SIGTERM) and expects a clean exit.
# A second start while the first runs must hand over and end at once.
set -euo pipefail
client=$1
screenshot=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export CORVANE_DATA_DIR=$work/data CORVANE_CACHE_DIR=$work/cache CORVANE_RESOURCES_DIR=$work/res \
       CORVANE_TEMP_DIR=$work/tmp CORVANE_RUNTIME_DIR=$work/rt CORVANE_PLATFORM_DIR=$work/platform
mkdir -p "$CORVANE_DATA_DIR" "$CORVANE_CACHE_DIR" "$CORVANE_RESOURCES_DIR" "$CORVANE_TEMP_DIR" \
         "$CORVANE_RUNTIME_DIR" "$CORVANE_PLATFORM_DIR"
chmod 700 "$work"/*

"$client" >"$work/client.log" 2>&1 &
pid=$!
# The window takes the product's name in the page's language once the page has started.
if ! "$screenshot" --wait-title "岚帆加速器" --wait-title "Lanfan Accelerator" --wait-title "Ланьфань Ускоритель" \
  --timeout 120 --settle 1 "$work/shot.png"; then
  kill -KILL "$pid" 2>/dev/null || true
  cat "$work/client.log" >&2
  echo "FAIL: the main window did not appear" >&2
  exit 1
fi

if ! timeout 30 "$client" >"$work/second.log" 2>&1; then
  kill -KILL "$pid" 2>/dev/null || true
  echo "FAIL: a second instance did not hand over and exit 0" >&2
  exit 1
fi
kill -0 "$pid" || { echo "FAIL: the first instance ended when the second started" >&2; exit 1; }

kill -TERM "$pid"
status=0
for _ in $(seq 150); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
if kill -0 "$pid" 2>/dev/null; then
  kill -KILL "$pid"
  echo "FAIL: the client did not quit within 15 s" >&2
  exit 1
fi
wait "$pid" || status=$?
if [[ $status -ne 0 ]]; then
  cat "$work/client.log" >&2
  echo "FAIL: the client exited with $status" >&2
  exit 1
fi
echo "PASS: window shown, second instance handed over, quit cleanly"
