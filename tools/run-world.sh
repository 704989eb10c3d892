#!/bin/sh
# Starts the embedded default world on this machine: a mosquitto broker, the
# replacement cloud, two receipt printer simulators (127.0.0.2 and
# 127.0.0.3, port 9100), a YinChuang box (127.0.0.21) and a set-top box
# (127.0.0.31, port 2007), all on loopback addresses. Ctrl-C stops them.
#
#   tools/run-world.sh [BUILD_DIR] [WORLD_DIR]
#
# BUILD_DIR defaults to ./build, WORLD_DIR (database, logs, receipts) to
# BUILD_DIR/world. Receipt images: WORLD_DIR/printer-127.0.0.2/job-NNNN.png.
set -eu
BUILD=${1:-build}
WORLD=${2:-$BUILD/world}
BIN=$BUILD/bin
CLOUD_PORT=${KTV_CLOUD_PORT:-18080}
MQTT_PORT=${KTV_MQTT_PORT:-1883}
PRINTER_PORT=${KTV_PRINTER_PORT:-9100}
mkdir -p "$WORLD"

cat > "$WORLD/mosquitto.conf" <<CONF
listener $MQTT_PORT 127.0.0.1
allow_anonymous true
persistence false
log_dest file $WORLD/mosquitto.log
CONF
[ "$(id -u)" = 0 ] && echo "user root" >> "$WORLD/mosquitto.conf"

PIDS=""
stop() {
    for pid in $PIDS; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
}
trap stop EXIT INT TERM

rm -f "$WORLD/mosquitto.log"
/usr/sbin/mosquitto -c "$WORLD/mosquitto.conf" & PIDS="$PIDS $!"
# The cloud connects its push publisher at start: the broker must be up
# (it says "running" in its log once it listens).
for _ in $(seq 50); do
    grep -q ' running$' "$WORLD/mosquitto.log" 2>/dev/null && break
    sleep 0.1
done
"$BIN/ktv-cloud" --port "$CLOUD_PORT" --db "$WORLD/cloud.db" \
    --mqtt-host 127.0.0.1 --mqtt-port "$MQTT_PORT" > "$WORLD/cloud.out" 2> "$WORLD/cloud.err" & PIDS="$PIDS $!"
# Each printer's paper, cover and faults can be changed while the demo runs
# (scripts/printer.sh), on port PRINTER_ADMIN_PORT of its own address.
for addr in 127.0.0.2 127.0.0.3; do
    "$BIN/ktv-printer-sim" --address "$addr" --port "$PRINTER_PORT" --out "$WORLD/printer-$addr" \
        --admin-port "${PRINTER_ADMIN_PORT:-9101}" \
        > "$WORLD/printer-$addr.out" 2> "$WORLD/printer-$addr.err" & PIDS="$PIDS $!"
done
# The venue's song server (the fixture's "DianGeFuWuQiIP"): the master
# terminal opens and closes song ordering there when a room opens or closes.
"$BIN/ktv-song-server-sim" --address 127.0.0.4 \
    > "$WORLD/song-server-127.0.0.4.out" 2> "$WORLD/song-server-127.0.0.4.err" & PIDS="$PIDS $!"
# Room R201's YinChuang box (127.0.0.21), listening for the
# terminals' code requests on the deployment's broadcast address.
"$BIN/ktv-yinchuang-sim" --address 127.0.0.21 --ports 7001,7003 --broadcast 127.255.255.255 \
    > "$WORLD/yinchuang-127.0.0.21.out" 2> "$WORLD/yinchuang-127.0.0.21.err" & PIDS="$PIDS $!"
# Room R301's set-top box for the music-rights payment (QR codes and order
# verification), signed with the deployment's song-server keys.
"$BIN/ktv-stb-box-sim" --address 127.0.0.31 --port 2007 \
    > "$WORLD/stb-box-127.0.0.31.out" 2> "$WORLD/stb-box-127.0.0.31.err" & PIDS="$PIDS $!"

# The terminal takes its broker port (and the cloud's address) from its
# deployment settings, not from the cloud: write the settings of this world,
# with the ports it really uses, for a terminal to run against it.
sed -e "s/\"mqttPort\": *[0-9]*/\"mqttPort\": $MQTT_PORT/" \
    -e "s#127\.0\.0\.1:18080#127.0.0.1:$CLOUD_PORT#g" \
    -e "s#127\.0\.0\.1%3A18080#127.0.0.1%3A$CLOUD_PORT#g" \
    "$BIN/deployment.json" > "$WORLD/deployment.json"

echo "broker    127.0.0.1:$MQTT_PORT"
echo "cloud     http://127.0.0.1:$CLOUD_PORT/PROD   (admin: http://127.0.0.1:$CLOUD_PORT/admin/state)"
echo "page      http://127.0.0.1:$CLOUD_PORT/?type=ZKSY"
echo "printers  127.0.0.2:$PRINTER_PORT 127.0.0.3:$PRINTER_PORT"
echo "song srv  127.0.0.4:8008 (what it got: $WORLD/song-server-127.0.0.4.out)"
echo "yinchuang 127.0.0.21:7001,7003 (what it got: $WORLD/yinchuang-127.0.0.21.out)"
echo "stb box   127.0.0.31:2007 (what it got: $WORLD/stb-box-127.0.0.31.out)"
echo "receipts  $WORLD/printer-127.0.0.2/ and $WORLD/printer-127.0.0.3/ (job-NNNN.png, .txt, .bin)"
echo "settings  $WORLD/deployment.json (a terminal's deployment.json for these ports)"
echo "Ctrl-C stops the world."
wait
