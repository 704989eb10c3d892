#!/usr/bin/env bash
# Lays a member card on the demo cashier's reader (./scripts/run.sh): the
# cashier's card reader is the reader simulator, whose card follows
# build/ci/world/rfreader.json. The page gets the "scan" callback with the
# card's member number within a poll (300 ms); a card is read once per
# placement.
#
#   ./scripts/card.sh lay NUMBER    # a card holding this member number
#   ./scripts/card.sh blank         # an empty card (the page's "writeCard" can write it)
#   ./scripts/card.sh lift          # the reader is empty again
#
# The card text is the number DES-CBC encrypted with the demo deployment's
# key and vector, as the terminal writes it, made here with openssl.
# KTV_BUILD_DIR (build/ci) as for run.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${KTV_BUILD_DIR:-build/ci}
WORLD=$BUILD_DIR/world
CONTROL=$WORLD/rfreader.json
usage() {
    sed -n '8,10p' "$0" | sed 's/^# *//' >&2
    exit 2
}
[[ $# -ge 1 ]] || usage
if [[ ! -f $CONTROL ]]; then
    echo "card: no $CONTROL; start the demo with ./scripts/run.sh (KTV_BUILD_DIR names another build folder)" >&2
    exit 1
fi

# Blocks 5, 9 and 13 hold the ciphertext's hexadecimal text, 16 characters
# a block; a block is given to the simulator as the hex of its 16 bytes.
blocks_of() {
    local text=$1 out="" i piece hex
    for i in 0 1 2; do
        piece=${text:$((i * 16)):16}
        hex=$(printf '%s' "$piece" | od -An -v -tx1 | tr -d ' \n')
        while [[ ${#hex} -lt 32 ]]; do hex+="00"; done
        out+="${out:+, }\"$((i * 4 + 5))\": \"$hex\""
    done
    printf '%s' "$out"
}

case $1 in
lay)
    [[ $# -eq 2 && $2 =~ ^[0-9A-Za-z]{1,23}$ ]] || { echo "card: a member number is 1 to 23 of 0-9 A-Z a-z" >&2; exit 2; }
    settings=$WORLD/terminal/deployment.json
    key=$(sed -n 's/.*"memberCardDesKey": *"\([^"]*\)".*/\1/p' "$settings")
    iv=$(sed -n 's/.*"memberCardDesIv": *"\([^"]*\)".*/\1/p' "$settings")
    keyhex=$(printf '%s' "$key" | od -An -v -tx1 | tr -d ' \n')
    cipher=$(printf '%s' "$2" | openssl enc -des-cbc -provider legacy -provider default -K "$keyhex" -iv "$iv" |
        od -An -v -tx1 | tr -d ' \n' | tr 'a-f' 'A-F')
    # A new serial each time, so the reader sees a new card.
    body="{\"reader\": true, \"card\": {\"serial\": $((RANDOM + 1)), \"blocks\": {$(blocks_of "$cipher")}}}"
    ;;
blank)
    [[ $# -eq 1 ]] || usage
    body="{\"reader\": true, \"card\": {\"serial\": $((RANDOM + 1)), \"blocks\": {$(blocks_of "")}}}"
    ;;
lift)
    [[ $# -eq 1 ]] || usage
    body='{"reader": true}'
    ;;
*)
    usage
    ;;
esac
# One rename, so the reader never reads half a file.
printf '%s\n' "$body" > "$CONTROL.new"
mv -f "$CONTROL.new" "$CONTROL"
echo "$CONTROL: $body"
