#!/usr/bin/env bash
# Starts the release program in a home of its own on the X display it is given and checks, with
# nothing the release build lacks, that a few seconds later it still runs, has mapped its window
# and has written its log; then stops it. Usage: check_release_start.sh PROGRAM
set -euo pipefail
program=$1

home=$(mktemp -d)
pid=
cleanup() {
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then kill -KILL "$pid" 2>/dev/null || true; fi
  rm -rf "$home"
}
trap cleanup EXIT
export HOME=$home XDG_DATA_HOME=$home/data XDG_CACHE_HOME=$home/cache XDG_CONFIG_HOME=$home/config
export TMPDIR=$home/tmp NO_AT_BRIDGE=1
mkdir -p "$TMPDIR"
# The update check at start must not leave the machine: its requests meet a closed loopback port.
export https_proxy=http://127.0.0.1:9 HTTPS_PROXY=http://127.0.0.1:9 no_proxy= NO_PROXY=

# GTK names a hidden leader window after the program too: one of the windows of that name must be
# mapped.
window_mapped() {
  local id
  for id in $(xwininfo -root -tree 2>/dev/null | awk '$2 == "\"morvast\":" { print $1 }'); do
    if xwininfo -id "$id" 2>/dev/null | grep -q 'Map State: IsViewable'; then return 0; fi
  done
  return 1
}

fail() {
  echo "check_release_start: $*" >&2
  echo "--- what the program printed:" >&2
  cat "$home/output" >&2 || true
  exit 1
}

"$program" >"$home/output" 2>&1 &
pid=$!

log=$XDG_DATA_HOME/com.larchfieldworks.morvast/logs/morvast.log
mapped=
for _ in $(seq 1 60); do
  sleep 0.5
  kill -0 "$pid" 2>/dev/null || fail "the program ended at start-up"
  if window_mapped && [ -s "$log" ]; then
    mapped=yes
    break
  fi
done
[ -n "$mapped" ] || fail "no mapped window named morvast and a written log within 30 s"
# Still running a few seconds after its window showed.
sleep 3
kill -0 "$pid" 2>/dev/null || fail "the program ended after its window showed"
window_mapped || fail "its window is no longer mapped"

kill -TERM "$pid"
for _ in $(seq 1 20); do
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.25
done
if kill -0 "$pid" 2>/dev/null; then
  fail "the program did not stop on SIGTERM"
fi
wait "$pid" || true
pid=
echo "check_release_start: the window was mapped, the log written ($(wc -l <"$log") lines) and the program stopped"
