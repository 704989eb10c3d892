#!/usr/bin/env bash
# Places a kitchen order in the running demo (./scripts/run.sh) the way a
# waiter's phone does: the replacement cloud stores the order and pushes it
# on "/print/CS0001"; the kitchen terminal fetches it, prints the ticket on
# the kitchen printer (the simulator on 127.0.0.3) and confirms it. This
# script waits for the ticket and prints where its picture is.
#
#   ./scripts/place-order.sh [ROOM] [PRINTER_ID]
#
# ROOM defaults to a random "V.." room, PRINTER_ID to PFS002 (厨房; PFS003
# is the bar's label printer, PFS004 the fruit room, all on 127.0.0.3).
# KTV_BUILD_DIR (build/ci) and KTV_CLOUD_PORT (18080) as for run.sh.
set -euo pipefail
# Byte lengths for Content-Length, whatever the room name is written in.
export LC_ALL=C
cd "$(dirname "$0")/.."
BUILD_DIR=${KTV_BUILD_DIR:-build/ci}
# The simulator says "job <n> <folder/job-NNNN> <bytes>" on its stdout after
# it has kept a job (numbering on from the jobs already in its folder).
PRINTER_OUT=$BUILD_DIR/world/printer-127.0.0.3.out
PORT=${KTV_CLOUD_PORT:-18080}
ROOM=${1:-V$((RANDOM % 90 + 10))}
PRINTER=${2:-PFS002}
json_text() { local s=${1//\\/\\\\}; printf '%s' "${s//\"/\\\"}"; }

if [[ ! -f $PRINTER_OUT ]]; then
    echo "place-order: no kitchen printer simulator output at $PRINTER_OUT; start the demo with ./scripts/run.sh" >&2
    echo "             (KTV_BUILD_DIR names another build folder)" >&2
    exit 1
fi
jobs_so_far() { grep -c '^job ' "$PRINTER_OUT" || true; }
before=$(jobs_so_far)

body="{\"billType\":\"01\",\"PFS_ID\":\"$(json_text "$PRINTER")\",\"detail\":{\"RoomName\":\"$(json_text "$ROOM")\"}}"
# The redirection of stderr is kept to the group: on a bare exec it would
# silence the rest of the script.
if ! { exec 3<>"/dev/tcp/127.0.0.1/$PORT"; } 2>/dev/null; then
    echo "place-order: no cloud on 127.0.0.1:$PORT; start the demo with ./scripts/run.sh" >&2
    exit 1
fi
printf 'POST /admin/order HTTP/1.0\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n%s' \
    "${#body}" "$body" >&3
reply=$(cat <&3)
exec 3<&-
reply=${reply#*$'\r\n\r\n'}
if [[ $reply != *'"err":"0"'* ]]; then
    echo "place-order: the cloud refused the order: $reply" >&2
    exit 1
fi
echo "order placed for room $ROOM on $PRINTER: $reply"

# The tickets of this order: jobs since the order whose transcript names the
# room (another order may print meanwhile). A kitchen ticket with two copies
# comes as one job per copy; wait for the first, then a moment for the rest.
our_tickets() {
    grep '^job ' "$PRINTER_OUT" | tail -n +"$((before + 1))" | while read -r _ _ prefix _; do
        if grep -qF -- "$ROOM" "$prefix.txt" 2>/dev/null; then echo "$prefix"; fi
    done
}
deadline=$((SECONDS + 30))
while ((SECONDS < deadline)) && [[ -z $(our_tickets) ]]; do sleep 0.2; done
if [[ -z $(our_tickets) ]]; then
    echo "place-order: no ticket for room $ROOM on the kitchen printer within 30 s (is the kitchen terminal running? see $BUILD_DIR/world/terminal-kitchen.out)" >&2
    exit 1
fi
sleep 1
echo "kitchen ticket (picture; the transcript is the .txt next to it):"
our_tickets | while read -r prefix; do echo "  $prefix.png"; done
