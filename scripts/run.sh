#!/usr/bin/env bash
# Sets everything up and runs the main job: installs the packages, builds,
# starts the embedded default world (mosquitto broker, replacement cloud,
# two receipt printer simulators) and the terminal `cash` logged in as the
# demo venue's cashier against it. Ctrl-C stops everything.
#
# With a display ($DISPLAY or $WAYLAND_DISPLAY) the terminal shows its
# window; without one it runs offscreen and saves a picture of its window
# once the page has loaded (the path is printed below).
#
# The build folder is the one scripts/test.sh uses, configured the same way,
# so running both builds the tree once.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/bootstrap.sh
BUILD_DIR=${KTV_BUILD_DIR:-build/ci}
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD_DIR" -j"$(nproc)" --target cash ktv-cloud ktv-printer-sim ktv-autoupdate-archive

WORLD=$BUILD_DIR/world
TERMINAL=$WORLD/terminal
mkdir -p "$TERMINAL"
# The terminal's own program folder: its logs, debug.db, Sysconf.ini and the
# updater it fetches stay there, apart from the build's bin/.
cp -f "$BUILD_DIR/bin/cash" "$BUILD_DIR/bin/loading.gif" "$TERMINAL/"
cp -f "$BUILD_DIR/bin/demo-terminal.json" "$TERMINAL/deployment.json"

export QTWEBENGINE_CHROMIUM_FLAGS="${QTWEBENGINE_CHROMIUM_FLAGS:---disable-gpu --no-first-run --disable-background-networking --disable-component-update --disable-sync}"
# Chromium refuses its sandbox to root.
if [[ $(id -u) -eq 0 ]]; then export QTWEBENGINE_DISABLE_SANDBOX=1; fi
SCREENSHOT=""
if [[ -z "${DISPLAY:-}" && -z "${WAYLAND_DISPLAY:-}" ]]; then
    export QT_QPA_PLATFORM=offscreen
    SCREENSHOT=$(cd "$WORLD" && pwd)/terminal-window.png
    rm -f "$SCREENSHOT"
    # The demo file leaves the picture off; headless runs switch it on.
    sed -i "s|\"pageScreenshotFile\": \"[^\"]*\"|\"pageScreenshotFile\": \"$SCREENSHOT\"|" "$TERMINAL/deployment.json"
fi

PIDS=()
stop() {
    trap - EXIT INT TERM
    # The terminal first (its orderly exit needs the world), then the world.
    for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
}
trap stop EXIT INT TERM

rm -f "$WORLD/cloud.out"
tools/run-world.sh "$BUILD_DIR" "$WORLD" & WORLD_PID=$!
for _ in $(seq 100); do
    grep -q '^listening' "$WORLD/cloud.out" 2>/dev/null && break
    sleep 0.2
done
(cd "$TERMINAL" && exec ./cash) > "$WORLD/terminal.out" 2> "$WORLD/terminal.err" & CASH_PID=$!
PIDS=("$CASH_PID" "$WORLD_PID")

echo
echo "terminal  cash, logged in as the demo cashier 02:4B:54:56:00:01 (program folder $TERMINAL)"
echo "          stdout: $WORLD/terminal.out   daily log: $TERMINAL/$(date +%F).txt"
if [[ -n "$SCREENSHOT" ]]; then
    echo "          no display: offscreen; picture of the window once the page has loaded: $SCREENSHOT"
fi
echo "Ctrl-C stops the terminal and the world."
wait "$CASH_PID" || true
echo "the terminal has ended (see $WORLD/terminal.out); the world runs on until Ctrl-C"
wait "$WORLD_PID"
