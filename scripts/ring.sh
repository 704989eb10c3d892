#!/usr/bin/env bash
# Rings the demo cashier's telephone line (./scripts/run.sh): the cashier's
# caller-id card is the voice card simulator, whose lines follow
# build/ci/world/voicecard.json. The page shows the "callPhone" callback
# within a poll (200 ms); hanging up gives "callEnd".
#
#   ./scripts/ring.sh NUMBER [CHANNEL]   # the line rings with this caller number
#   ./scripts/ring.sh hangup             # every line goes idle
#
# CHANNEL defaults to 0 (the card has four incoming lines, 0 to 3).
# KTV_BUILD_DIR (build/ci) as for run.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${KTV_BUILD_DIR:-build/ci}
CONTROL=$BUILD_DIR/world/voicecard.json
if [[ $# -lt 1 || $# -gt 2 ]]; then
    sed -n '7,8p' "$0" | sed 's/^# *//' >&2
    exit 2
fi
if [[ ! -f $CONTROL ]]; then
    echo "ring: no $CONTROL; start the demo with ./scripts/run.sh (KTV_BUILD_DIR names another build folder)" >&2
    exit 1
fi
CHANNEL=${2:-0}
if [[ ! $CHANNEL =~ ^[0-3]$ ]]; then
    echo "ring: CHANNEL is 0, 1, 2 or 3" >&2
    exit 2
fi
if [[ $1 == hangup ]]; then
    body='{"channels": 4}'
elif [[ $1 =~ ^[0-9A-Za-z+*#-]{1,40}$ ]]; then
    body='{"channels": 4, "lines": [{"channel": '$CHANNEL', "state": "ringing", "callerId": "'$1'"}]}'
else
    echo "ring: a number is 1 to 40 of 0-9 A-Z a-z + * # -" >&2
    exit 2
fi
# One rename, so the card never reads half a file.
printf '%s\n' "$body" > "$CONTROL.new"
mv -f "$CONTROL.new" "$CONTROL"
echo "$CONTROL: $body"
