#!/usr/bin/env bash
# Builds the MQTT parser fuzz target with clang (libFuzzer, ASan, UBSan) in a
# build folder of its own and runs it for a bounded time.
#
#   fuzz/run_mqtt_fuzz.sh [seconds]        default 60
#   KTV_FUZZ_BUILD_DIR=/path fuzz/run_mqtt_fuzz.sh 600
#
# New inputs found go to a scratch folder that is removed afterwards; the
# repository keeps only the small seed corpus in fuzz/corpus/mqtt_parser. A
# crash leaves its input as crash-* in the build folder and exits non-zero.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
build=${KTV_FUZZ_BUILD_DIR:-$root/build-fuzz}
seconds=${1:-60}

cmake -S "$root" -B "$build" -G Ninja \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKTV_BUILD_FUZZ=ON -DKTV_BUILD_TESTS=OFF -DKTV_BUILD_TOOLS=OFF -DKTV_BUILD_BENCH=OFF >/dev/null
ninja -C "$build" -j2 ktv_fuzz_mqtt_parser

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

"$build/bin/ktv_fuzz_mqtt_parser" "$scratch" "$here/corpus/mqtt_parser" \
  -max_total_time="$seconds" -max_len=4096 -timeout=5 \
  -malloc_limit_mb=64 -rss_limit_mb=1024 \
  -artifact_prefix="$build/" -print_final_stats=1
