#!/usr/bin/env bash
# Changes what a demo printer's sensors say, to show the staff notice, the
# spoken warning and the held tickets of a printer in trouble.
#
#   ./scripts/printer.sh [ADDRESS] paper out|near-end|present
#   ./scripts/printer.sh [ADDRESS] cover open|closed
#   ./scripts/printer.sh [ADDRESS] offline 1|0
#   ./scripts/printer.sh [ADDRESS] fault 1|0
#   ./scripts/printer.sh [ADDRESS] state          (what the sensors say now)
#
# ADDRESS is a demo printer, 127.0.0.3 (the kitchen's, the default) or
# 127.0.0.2 (the cashier's). Tickets sent while a printer cannot print wait
# in the terminal and print once it is well again.
set -euo pipefail

ADDR=127.0.0.3
if [[ ${1:-} == 127.* ]]; then
    ADDR=$1
    shift
fi
PORT=${PRINTER_ADMIN_PORT:-9101}
what=${1:-state}
value=${2:-}

case "$what" in
    paper) [[ $value =~ ^(out|near-end|present)$ ]] || { echo "printer: paper out|near-end|present" >&2; exit 2; } ;;
    cover) [[ $value =~ ^(open|closed)$ ]] || { echo "printer: cover open|closed" >&2; exit 2; } ;;
    offline|fault) [[ $value =~ ^[01]$ ]] || { echo "printer: $what 1|0" >&2; exit 2; } ;;
    state) ;;
    *) sed -n '2,13p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2 ;;
esac

if ! { exec 3<>"/dev/tcp/$ADDR/$PORT"; } 2>/dev/null; then
    echo "printer: no printer simulator admin port on $ADDR:$PORT; start the demo with ./scripts/run.sh" >&2
    exit 1
fi
if [[ $what == state ]]; then
    printf 'GET /state HTTP/1.0\r\nHost: %s\r\n\r\n' "$ADDR" >&3
else
    printf 'POST /state?%s=%s HTTP/1.0\r\nHost: %s\r\nContent-Length: 0\r\n\r\n' "$what" "$value" "$ADDR" >&3
fi
reply=$(cat <&3)
exec 3<&-
echo "${reply#*$'\r\n\r\n'}"
