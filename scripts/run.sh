#!/usr/bin/env bash
# Sets everything up and runs the main job: installs the packages, builds,
# starts the embedded default world (mosquitto broker, replacement cloud,
# two receipt printer simulators) and two terminals `cash` of the demo venue
# against it: the cashier (02:4B:54:56:00:01, printer 127.0.0.2) and the
# kitchen's production terminal (02:4B:54:56:00:02, printers 127.0.0.3);
# also the sequencer agent `shixuqi` (02:4B:54:56:00:12) with a LeiShi
# sequencer simulator on 127.0.0.71.
# Ctrl-C stops everything.
#
# Orders placed in the cloud print by themselves: `./scripts/place-order.sh`
# places a kitchen order and prints where its ticket's picture is.
#
# With a display ($DISPLAY or $WAYLAND_DISPLAY) the terminals show their
# windows; without one they run offscreen and save a picture of their
# window once the page has loaded (the paths are printed below).
#
# The build folder is the one scripts/test.sh uses, configured the same way,
# so running both builds the tree once.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/bootstrap.sh
BUILD_DIR=${KTV_BUILD_DIR:-build/ci}
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD_DIR" -j"$(nproc)" --target cash shixuqi ktv-sequencer-sim ktv-cloud ktv-printer-sim ktv-yinchuang-sim ktv-stb-box-sim ktv-song-server-sim ktv-autoupdate-archive ktv-voicecard-sim ktv-rfreader-sim

WORLD=$BUILD_DIR/world
CLOUD_PORT=${KTV_CLOUD_PORT:-18080}
export KTV_CLOUD_PORT=$CLOUD_PORT
mkdir -p "$WORLD"
WORLD_ABS=$(cd "$WORLD" && pwd)

export QTWEBENGINE_CHROMIUM_FLAGS="${QTWEBENGINE_CHROMIUM_FLAGS:---disable-gpu --no-first-run --disable-background-networking --disable-component-update --disable-sync}"
# Chromium refuses its sandbox to root.
if [[ $(id -u) -eq 0 ]]; then export QTWEBENGINE_DISABLE_SANDBOX=1; fi
HEADLESS=""
if [[ -z "${DISPLAY:-}" && -z "${WAYLAND_DISPLAY:-}" ]]; then
    export QT_QPA_PLATFORM=offscreen
    HEADLESS=1
fi

# One program folder per terminal: its logs, debug.db, Sysconf.ini and the
# updater it fetches stay there, apart from the build's bin/. Each terminal
# has its own single-instance name, LAN address and HTTP port; both share
# the LAN's UDP port and broadcast address (127.255.255.255), so they see
# each other as terminals of one venue.
#   terminal_folder NAME MAC SUFFIX ADDRESS HTTP_PORT [PROGRAM]
terminal_folder() {
    local folder=$WORLD/$1
    mkdir -p "$folder"
    cp -f "$BUILD_DIR/bin/${6:-cash}" "$BUILD_DIR/bin/loading.gif" "$folder/"
    local shot=""
    if [[ -n "$HEADLESS" ]]; then
        shot=$WORLD_ABS/$1-window.png
        rm -f "$shot"
    fi
    # The world's own settings (its real ports) with this terminal's values.
    sed -e "s|\"deviceMacOverride\": \"[^\"]*\"|\"deviceMacOverride\": \"$2\"|" \
        -e "s|\"instanceSuffix\": \"[^\"]*\"|\"instanceSuffix\": \"$3\"|" \
        -e "s|\"deviceIpOverride\": \"[^\"]*\"|\"deviceIpOverride\": \"$4\"|" \
        -e "s|\"lanHttpPort\": *[0-9]*|\"lanHttpPort\": $5|" \
        -e "s|\"broadcastAddress\": \"[^\"]*\"|\"broadcastAddress\": \"127.255.255.255\"|" \
        -e "s|\"pageScreenshotFile\": \"[^\"]*\"|\"pageScreenshotFile\": \"$shot\"|" \
        -e "s|127\.0\.0\.1:18080|127.0.0.1:$CLOUD_PORT|g" \
        -e "s|127\.0\.0\.1%3A18080|127.0.0.1%3A$CLOUD_PORT|g" \
        "$BUILD_DIR/bin/demo-terminal.json" > "$folder/deployment.json"
    if [[ -n "${KTV_MQTT_PORT:-}" ]]; then
        sed -i "s|\"mqttPort\": *[0-9]*|\"mqttPort\": $KTV_MQTT_PORT|" "$folder/deployment.json"
    fi
}
terminal_folder terminal 02:4B:54:56:00:01 -demo 127.0.0.11 8080
terminal_folder terminal-kitchen 02:4B:54:56:00:02 -demo-kitchen 127.0.0.12 8081
# The sequencer agent, its LAN exchange and its sequencer on ports of the
# demo (LeiShi's own are 2020, 5000 and 12340).
terminal_folder shixuqi 02:4B:54:56:00:12 -demo-shixuqi 127.0.0.13 8082 shixuqi
SEQUENCER_PORT=15000
sed -i "s|\"stbPluginPath\": \"\([^\"]*\)\"|\"stbPluginPath\": \"\1\", \"agentLanUdpPort\": 18994, \"sequencerListenPort\": 12020, \"sequencerSendPort\": $SEQUENCER_PORT, \"sequencerSetToolListenPort\": 12341, \"sequencerSetToolSendPort\": $SEQUENCER_PORT|" \
    "$WORLD/shixuqi/deployment.json"
# The cashier has the desk devices, both simulators: a caller-id card whose
# lines follow $WORLD/voicecard.json (./scripts/ring.sh rewrites it) and a
# member card reader whose card follows $WORLD/rfreader.json
# (./scripts/card.sh). Both are fitted in its Sysconf.ini, section 咨客,
# written whole here in the ANSI code page.
BIN_ABS=$(cd "$BUILD_DIR/bin" && pwd)
export KTV_VOICECARD_SIM_CONTROL=$WORLD_ABS/voicecard.json KTV_VOICECARD_SIM_LOG=$WORLD_ABS/voicecard.log
export KTV_RFREADER_SIM_CONTROL=$WORLD_ABS/rfreader.json KTV_RFREADER_SIM_RECORD=$WORLD_ABS/rfreader.log
printf '{"channels": 4}\n' > "$KTV_VOICECARD_SIM_CONTROL"
printf '{"reader": true}\n' > "$KTV_RFREADER_SIM_CONTROL"
sed -i -e "s|\"callerIdLibrary\": \"[^\"]*\"|\"callerIdLibrary\": \"$BIN_ABS/libktv-voicecard-sim.so\"|" \
    -e "s|\"memberCardLibrary\": \"[^\"]*\"|\"memberCardLibrary\": \"$BIN_ABS/libktv-rfreader-sim.so\"|" \
    "$WORLD/terminal/deployment.json"
printf '[咨客]\r\n是否安装了来电显示设备=1\r\n会员卡读卡器类型=1\r\n' | iconv -f UTF-8 -t GBK > "$WORLD/terminal/Sysconf.ini"

TERMINAL_PIDS=()
WORLD_PID=""
stop() {
    trap - EXIT INT TERM
    # The terminals first (their orderly exit needs the world), then the world.
    for pid in "${TERMINAL_PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
    for pid in "${TERMINAL_PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
    if [[ -n "$WORLD_PID" ]]; then kill "$WORLD_PID" 2>/dev/null || true; wait "$WORLD_PID" 2>/dev/null || true; fi
}
trap stop EXIT
trap 'exit 130' INT TERM

admin() {
    # $1 path, $2 JSON body (ASCII). bash's /dev/tcp: no HTTP client needed.
    local body=$2 reply
    exec 3<>"/dev/tcp/127.0.0.1/$CLOUD_PORT" || return 1
    printf 'POST /admin/%s HTTP/1.0\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n%s' \
        "$1" "$(LC_ALL=C; echo ${#body})" "$body" >&3
    reply=$(cat <&3)
    exec 3<&-
    [[ $reply == *'"err":"0"'* ]]
}

rm -f "$WORLD/cloud.out"
tools/run-world.sh "$BUILD_DIR" "$WORLD" & WORLD_PID=$!
for _ in $(seq 100); do
    grep -q '^listening' "$WORLD/cloud.out" 2>/dev/null && break
    sleep 0.2
done
# Each terminal serves its own printers only, as a venue sets them up: the
# cashier its receipt printer, the kitchen terminal the kitchen, bar and
# fruit-room printers. Without this both would print every ticket.
admin printers '{"Mac":"02:4B:54:56:00:01","PrintSet":["PFS001"]}'
admin printers '{"Mac":"02:4B:54:56:00:02","PrintSet":["PFS002","PFS003","PFS004"]}'

(cd "$WORLD/terminal" && exec ./cash) > "$WORLD/terminal.out" 2> "$WORLD/terminal.err" & CASH_PID=$!
(cd "$WORLD/terminal-kitchen" && exec ./cash) > "$WORLD/terminal-kitchen.out" 2> "$WORLD/terminal-kitchen.err" & KITCHEN_PID=$!
"$BUILD_DIR/bin/ktv-sequencer-sim" --make 1 --address 127.0.0.71 --port "$SEQUENCER_PORT" \
    > "$WORLD/sequencer.out" 2>&1 & SEQUENCER_PID=$!
(cd "$WORLD/shixuqi" && exec ./shixuqi) > "$WORLD/shixuqi.out" 2> "$WORLD/shixuqi.err" & AGENT_PID=$!
TERMINAL_PIDS=("$CASH_PID" "$KITCHEN_PID" "$AGENT_PID" "$SEQUENCER_PID")

echo
echo "terminals (program folders under $WORLD/, stdout in $WORLD/<folder>.out, daily log <folder>/$(date +%F).txt)"
echo "  terminal          cashier 02:4B:54:56:00:01, LAN 127.0.0.11, HTTP 8080, prints on 127.0.0.2"
echo "  terminal-kitchen  production 02:4B:54:56:00:02, LAN 127.0.0.12, HTTP 8081, prints on 127.0.0.3"
echo "  shixuqi           sequencer agent 02:4B:54:56:00:12, LAN 127.0.0.13, sequencer 127.0.0.71:$SEQUENCER_PORT ($WORLD/sequencer.out)"
if [[ -n "$HEADLESS" ]]; then
    echo "  no display: offscreen; pictures once the pages have loaded: $WORLD_ABS/terminal-window.png"
    echo "                                                            $WORLD_ABS/terminal-kitchen-window.png"
    echo "                                                            $WORLD_ABS/shixuqi-window.png"
fi
echo "place an order:  ./scripts/place-order.sh   (the kitchen ticket appears in $WORLD/printer-127.0.0.3/)"
echo "ring the cashier: ./scripts/ring.sh 13812345678, then ./scripts/ring.sh hangup (the page shows callPhone, callEnd)"
echo "member card:      ./scripts/card.sh lay 88001234, then ./scripts/card.sh lift (the page shows scan)"
echo "printer trouble:  ./scripts/printer.sh paper out, place an order (held; 厨房打印机缺纸 shown and said), then ./scripts/printer.sh paper present"
echo "Ctrl-C stops the terminals and the world."
wait "$CASH_PID" "$KITCHEN_PID" || true
echo "the terminals have ended (see $WORLD/terminal.out, $WORLD/terminal-kitchen.out); the world runs on until Ctrl-C"
wait "$WORLD_PID"
