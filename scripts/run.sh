#!/usr/bin/env bash
# Sets everything up and runs the main job: installs the packages, builds,
# and starts the embedded default world (mosquitto broker, replacement cloud,
# two receipt printer simulators) on loopback addresses, with the addresses
# the committed deployment.json points at. Ctrl-C stops it.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/bootstrap.sh
BUILD_DIR=${KTV_BUILD_DIR:-build/run}
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKTV_BUILD_TESTS=OFF >/dev/null
cmake --build "$BUILD_DIR" -j"$(nproc)"
echo "The terminal itself (cash) is not built yet; the world it will run against starts now."
echo "Open the page address below in a browser to see the demo venue pages."
exec tools/run-world.sh "$BUILD_DIR"
