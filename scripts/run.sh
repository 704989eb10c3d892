#!/usr/bin/env bash
# Sets everything up and runs the main job. The terminal and the default
# world are not built yet; for now this builds the project and says so.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/bootstrap.sh
BUILD_DIR=${KTV_BUILD_DIR:-build/run}
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKTV_BUILD_TESTS=OFF >/dev/null
cmake --build "$BUILD_DIR" -j"$(nproc)"
echo "Built the shared foundation in $BUILD_DIR."
echo "The terminal (cash) and its default world are not runnable yet; run ./scripts/test.sh to exercise what exists."
