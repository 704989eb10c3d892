#!/usr/bin/env bash
# Builds one fuzz target with clang (libFuzzer, ASan, UBSan) in a build folder
# of its own and runs it for a bounded time.
#
#   fuzz/run_fuzz.sh <name> [seconds]        default 60
#   KTV_FUZZ_BUILD_DIR=/path fuzz/run_fuzz.sh print_content 600
#
# Names: mqtt_parser (the MQTT codec's receive side), print_content (the
# content-array parser and the ESC/POS encoder), escpos_decoder (the printer
# simulator's decoder), reply_envelope (the cloud's reply envelope and JSON
# reading), sequencer_reply (the power sequencers' reply datagrams),
# bill_layout (a fetched bill through its layout to a content array),
# workbook (the .xlsx/.xls import). The target is ktv_fuzz_<name>, its seed corpus
# fuzz/corpus/<name>, and fuzz/<name>.dict its dictionary when there is one.
#
# New inputs found go to a scratch folder that is removed afterwards; the
# repository keeps only the small seed corpora. A crash leaves its input as
# <name>-crash-* in the build folder and exits non-zero.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
name=${1:?usage: fuzz/run_fuzz.sh mqtt_parser|print_content|escpos_decoder|reply_envelope|sequencer_reply|bill_layout|workbook [seconds]}
seconds=${2:-60}
build=${KTV_FUZZ_BUILD_DIR:-$root/build-fuzz}
corpus=$here/corpus/$name
if [ ! -d "$corpus" ]; then
  echo "no fuzz target named $name (no $corpus)" >&2
  exit 2
fi

cmake -S "$root" -B "$build" -G Ninja \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKTV_BUILD_FUZZ=ON -DKTV_BUILD_TESTS=OFF -DKTV_BUILD_TOOLS=OFF -DKTV_BUILD_BENCH=OFF >/dev/null
ninja -C "$build" -j2 "ktv_fuzz_$name"

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# Inputs up to 4 KiB; a workbook needs more: the smallest .xls a
# spreadsheet program writes is 5 KiB of compound file.
max_len=4096
if [ "$name" = workbook ]; then
  max_len=16384
fi

dict=()
if [ -f "$here/$name.dict" ]; then
  dict=(-dict="$here/$name.dict")
fi

"$build/bin/ktv_fuzz_$name" "$scratch" "$corpus" "${dict[@]}" \
  -max_total_time="$seconds" -max_len="$max_len" -timeout=5 \
  -malloc_limit_mb=64 -rss_limit_mb=1024 \
  -artifact_prefix="$build/$name-" -print_final_stats=1
