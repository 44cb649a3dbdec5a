#!/usr/bin/env bash
# The window journeys: the real app under Xvfb and a private session bus, driven through
# WebKitWebDriver. Screenshots and driver logs go to the output directory.
#   tests/e2e/run.sh [BUILD_DIR [OUT_DIR]]
# DRAVENOR_E2E_ONLY=NAME runs one journey; DRAVENOR_E2E_EXTRA=FILE runs the journeys of that
# Python file instead of these (the window benchmarks under bench/ use it).
# Exits non-zero when a journey fails; stops every process it started.
set -uo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build}" 2>/dev/null && pwd) || { echo "e2e: build directory not found: ${1:-$root/build}" >&2; exit 2; }
out=${2:-$root/out/e2e}
app=$build/app/dravenor
seed=$build/app/dravenor_e2e_seed
for bin in "$app" "$seed"; do
  [ -x "$bin" ] || { echo "e2e: missing $bin (build first)" >&2; exit 2; }
done
if [ -e /.flatpak-info ]; then
  echo "e2e: /.flatpak-info exists before the run; remove it, GLib takes every process for a Flatpak" >&2
  exit 2
fi
mkdir -p "$out"
out=$(cd "$out" && pwd)

xvfb_pid=""
session_pid=""
cleanup() {
  # Helpers that the bus started on demand (accessibility) stay in the run's process group.
  [ -n "$session_pid" ] && kill -- "-$session_pid" 2>/dev/null
  if [ -n "$xvfb_pid" ]; then
    kill "$xvfb_pid" 2>/dev/null
    wait "$xvfb_pid" 2>/dev/null
  fi
  [ -n "${display_file:-}" ] && rm -f "$display_file"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

display_file=$(mktemp)
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$display_file" 2>"$out/xvfb.log" &
xvfb_pid=$!
for _ in $(seq 100); do
  [ -s "$display_file" ] && break
  kill -0 "$xvfb_pid" 2>/dev/null || break
  sleep 0.05
done
if [ ! -s "$display_file" ]; then
  echo "e2e: Xvfb did not start (see $out/xvfb.log)" >&2
  exit 1
fi
export DISPLAY=":$(head -n1 "$display_file")"

# dbus-run-session ends its bus when the journeys end; its own process group holds everything
# started below it.
setsid dbus-run-session -- /usr/bin/python3 "$root/tests/e2e/journeys.py" --app "$app" --seed "$seed" \
  --out "$out" ${DRAVENOR_E2E_ONLY:+--only "$DRAVENOR_E2E_ONLY"} \
  ${DRAVENOR_E2E_EXTRA:+--extra "$(cd "$(dirname "$DRAVENOR_E2E_EXTRA")" && pwd)/$(basename "$DRAVENOR_E2E_EXTRA")"} &
session_pid=$!
wait "$session_pid"
status=$?

if [ -e /.flatpak-info ]; then
  echo "e2e: /.flatpak-info appeared during the run" >&2
  status=1
fi
echo "e2e: screenshots in $out"
exit "$status"
