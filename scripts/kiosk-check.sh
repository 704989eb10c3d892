#!/usr/bin/env bash
# Checks the packaged kiosk session on this machine, end to end. NOT part of
# the test command: it installs the packages system-wide (run as root, on a
# machine you may change).
#
#   ./scripts/kiosk-check.sh            build the packages, install, check
#   ./scripts/kiosk-check.sh --remove   ... and remove the packages at the end
#   ./scripts/kiosk-check.sh --installed  check the packages installed already
#
# 1. builds the packages (scripts/package.sh) and installs them with
#    apt-get install ./build/pkg/ktv-*.deb;
# 2. starts the demo world of ktv-world on free loopback ports and gives the
#    installed terminal the demo cashier's settings
#    (/etc/ktv/cash/deployment.json; the original is put back at the end);
# 3. runs the packaged session /usr/lib/ktv/cash/kiosk-session (cage with
#    the terminal) as the package's user ktv-kiosk, as
#    ktv-cash-kiosk.service does, but with cage's headless backend (no
#    screen or input devices needed): WLR_BACKENDS=headless,
#    WLR_LIBINPUT_NO_DEVICES=1;
# 4. (below: cage's headless output cannot be pictured on a machine
#    without a DRM render node, see the end) shows the same terminal, same
#    user and settings, on an X server (Xvfb), takes a screenshot with xwd
#    and reads it with tesseract (chi_sim+eng): the demo page's heading and
#    what it learns through window.android (the cashier's MAC, the venue's
#    printers) must be on it;
# 5. shows Chromium's sandbox is on: the terminal's renderer process runs
#    under seccomp-bpf (/proc/<pid>/status "Seccomp: 2") in a PID namespace
#    of its own;
# 6. ends the terminal in the orderly way (SIGTERM) and checks the session
#    ends with code 0 (the unit then stays ended), then starts it again and
#    SIGKILLs the terminal: the session must end with a failure code (the
#    unit starts it again);
# 7. checks the daily log and Sysconf.ini are in the data folder
#    ~ktv-kiosk/.local/share/ktv/cash.
# Everything it started is stopped by its process id. Output and the
# screenshot: build/kiosk-check/.
set -euo pipefail
cd "$(dirname "$0")/.."
REMOVE=""
INSTALL=1
for arg in "$@"; do
    case $arg in
        --remove) REMOVE=1 ;;
        --installed) INSTALL="" ;;
        *) echo "usage: $0 [--installed] [--remove]" >&2; exit 2 ;;
    esac
done
if [[ $(id -u) -ne 0 ]]; then echo "kiosk-check: run as root (it installs packages)" >&2; exit 2; fi

OUT=$(pwd)/build/kiosk-check
rm -rf "$OUT"
mkdir -p "$OUT"
export DEBIAN_FRONTEND=noninteractive
if [[ -n "$INSTALL" ]]; then
    ./scripts/package.sh --no-lint
    echo "kiosk-check: apt-get install ./build/pkg/ktv-*.deb"
    apt-get install -y -q ./build/pkg/ktv-*.deb > "$OUT/apt-install.log"
fi

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
CLOUD_PORT=$(free_port)
MQTT_PORT=$(free_port)
PRINTER_PORT=$(free_port)

WORLD_PID=""
SESSION_PID=""
XVFB_PID=""
X_SESSION_PID=""
SETTINGS=/etc/ktv/cash/deployment.json
cp -p "$SETTINGS" "$OUT/deployment.json.orig"
RUNTIME=$(mktemp -d /tmp/ktv-kiosk-runtime.XXXXXX)
cleanup() {
    trap - EXIT
    if [[ -n "$SESSION_PID" ]]; then
        local cash
        cash=$(cash_pid)
        if [[ -n "$cash" ]]; then kill "$cash" 2>/dev/null || true; fi
        wait "$SESSION_PID" 2>/dev/null || true
    fi
    if [[ -n "$WORLD_PID" ]]; then
        # The world's programs by their ids as well, should its script be
        # gone before it could stop them.
        local world
        world=$(pgrep -P "$WORLD_PID" || true)
        kill "$WORLD_PID" $world 2>/dev/null || true
        wait "$WORLD_PID" 2>/dev/null || true
    fi
    if [[ -n "$X_SESSION_PID" ]]; then
        local x
        x=$(cash_pid)
        if [[ -n "$x" ]]; then kill "$x" 2>/dev/null || true; fi
        wait "$X_SESSION_PID" 2>/dev/null || true
    fi
    if [[ -n "$XVFB_PID" ]]; then kill "$XVFB_PID" 2>/dev/null || true; wait "$XVFB_PID" 2>/dev/null || true; fi
    cp -p "$OUT/deployment.json.orig" "$SETTINGS"
    rm -rf "$RUNTIME"
    if [[ -n "$REMOVE" ]]; then
        echo "kiosk-check: apt-get remove ktv-cash ktv-shixuqi ktv-world"
        apt-get remove -y -q ktv-cash ktv-shixuqi ktv-world > "$OUT/apt-remove.log"
    fi
}
trap cleanup EXIT
fail() { echo "kiosk-check: FAILED: $*" >&2; exit 1; }

# The world, from the package.
KTV_CLOUD_PORT=$CLOUD_PORT KTV_MQTT_PORT=$MQTT_PORT KTV_PRINTER_PORT=$PRINTER_PORT \
    ktv-world "$OUT/world" > "$OUT/world.out" 2>&1 & WORLD_PID=$!
for _ in $(seq 100); do grep -q '^listening' "$OUT/world/cloud.out" 2>/dev/null && break; sleep 0.2; done
grep -q '^listening' "$OUT/world/cloud.out" || fail "the world's cloud did not start ($OUT/world.out)"

# The demo cashier's settings with this world's ports.
sed -e "s|127\.0\.0\.1:18080|127.0.0.1:$CLOUD_PORT|g" -e "s|127\.0\.0\.1%3A18080|127.0.0.1%3A$CLOUD_PORT|g" \
    -e "s|\"mqttPort\": *[0-9]*|\"mqttPort\": $MQTT_PORT|" \
    -e "s|\"instanceSuffix\": \"[^\"]*\"|\"instanceSuffix\": \"-kiosk-check\"|" \
    -e "s|\"lanHttpPort\": *[0-9]*|\"lanHttpPort\": $(free_port)|" \
    -e "s|\"lanUdpPort\": *[0-9]*|\"lanUdpPort\": $(free_port)|" \
    /usr/lib/ktv/world/bin/demo-terminal.json > "$SETTINGS"

DATA=$(getent passwd ktv-kiosk | cut -d: -f6)/.local/share/ktv/cash
# cage starts Xwayland, which refuses an X socket folder that is neither
# root's nor its user's; systemd-tmpfiles makes it root's on a booted PC.
[[ -d /tmp/.X11-unix ]] || install -d -m 1777 -o root -g root /tmp/.X11-unix
chown ktv-kiosk:ktv-kiosk "$RUNTIME"
chmod 700 "$RUNTIME"

# The session as the unit runs it (kiosk-session: cage with the terminal),
# headless. Headless cage draws with pixman, in memory, so the terminal
# draws in software too (--disable-gpu, QT_QUICK_BACKEND=software); a PC's
# cage on its screen takes GL buffers. The renderer's sandbox does not
# depend on either.
start_kiosk() {
    runuser -u ktv-kiosk -- env -i PATH=/usr/bin:/bin HOME="$(getent passwd ktv-kiosk | cut -d: -f6)" \
        XDG_RUNTIME_DIR="$RUNTIME" WLR_BACKENDS=headless WLR_LIBINPUT_NO_DEVICES=1 WLR_RENDERER=pixman \
        QT_QPA_PLATFORM=wayland XDG_SESSION_TYPE=wayland QT_QUICK_BACKEND=software \
        QTWEBENGINE_CHROMIUM_FLAGS="--disable-gpu --no-first-run --disable-background-networking --disable-component-update --disable-sync" \
        /usr/lib/ktv/cash/kiosk-session > "$OUT/$1.out" 2> "$OUT/$1.err" &
    SESSION_PID=$!
}
# The terminal of the session: the packaged program run by ktv-kiosk.
cash_pid() {
    pgrep -u ktv-kiosk -f '^/usr/lib/ktv/cash/cash$' | head -1
}
wait_for_line() { # file, text, seconds
    for _ in $(seq $(($3 * 5))); do grep -q "$2" "$1" 2>/dev/null && return 0; sleep 0.2; done
    return 1
}
# CODE: the session's exit code within $1 seconds, or "none". A child that
# has ended stays a zombie until waited for, so its state is read first.
session_exit() {
    CODE=none
    local state
    for _ in $(seq $(($1 * 5))); do
        state=$(awk '{print $3}' "/proc/$SESSION_PID/stat" 2>/dev/null || true)
        if [[ -z "$state" || "$state" == Z ]]; then
            CODE=0
            wait "$SESSION_PID" || CODE=$?
            SESSION_PID=""
            return
        fi
        sleep 0.2
    done
}

start_kiosk kiosk
wait_for_line "$OUT/kiosk.out" "page loaded" 180 || fail "no page loaded ($OUT/kiosk.out, $OUT/kiosk.err)"
CASH=$(cash_pid)
[[ -n "$CASH" ]] || fail "no terminal under cage"
echo "kiosk-check: session $SESSION_PID runs cash $CASH as $(ps -o user= -p "$CASH"); $(grep -m1 'page loaded' "$OUT/kiosk.out")"
[[ $(ps -o user= -p "$CASH") == ktv-kiosk ]] || fail "the terminal does not run as ktv-kiosk"

# The browser's processes: every descendant of the terminal. The zygote
# forks the renderers without a new command line, so they are told apart by
# their state: the renderer is the one under seccomp-bpf.
descendants() { # pid
    local child
    for child in $(pgrep -P "$1"); do echo "$child"; descendants "$child"; done
}
sleep 2
RENDERER=""
for pid in $(descendants "$CASH"); do
    seccomp=$(awk '/^Seccomp:/ {print $2}' "/proc/$pid/status" 2>/dev/null || true)
    echo "  $pid seccomp=${seccomp:-?} pidns=$(readlink "/proc/$pid/ns/pid" 2>/dev/null) $(tr '\0' ' ' < "/proc/$pid/cmdline" 2>/dev/null | cut -c1-90)" >> "$OUT/processes.txt"
    if [[ -z "$RENDERER" && "$seccomp" == 2 ]]; then RENDERER=$pid; fi
done
[[ -n "$RENDERER" ]] || fail "no process of the terminal runs under seccomp-bpf: the sandbox is off ($OUT/processes.txt)"
SECCOMP=$(awk '/^Seccomp:/ {print $2}' "/proc/$RENDERER/status")
CASH_NS=$(readlink "/proc/$CASH/ns/pid")
RENDERER_NS=$(readlink "/proc/$RENDERER/ns/pid")
echo "kiosk-check: the terminal's processes ($OUT/processes.txt):"
cat "$OUT/processes.txt"
echo "kiosk-check: renderer $RENDERER: Seccomp $SECCOMP, PID namespace $RENDERER_NS (the terminal's $CASH_NS)"
[[ "$CASH_NS" != "$RENDERER_NS" ]] || fail "the renderer shares the terminal's PID namespace: the sandbox is off"

# Orderly exit: code 0, the unit stays ended.
kill -TERM "$CASH"
session_exit 60
echo "kiosk-check: SIGTERM to the terminal: the session ended with code $CODE"
[[ "$CODE" == 0 ]] || fail "an orderly exit must end the session with 0"

# A kill: non-zero, the unit starts the session again.
start_kiosk kiosk-again
wait_for_line "$OUT/kiosk-again.out" "page loaded" 180 || fail "no page loaded the second time"
kill -KILL "$(cash_pid)"
session_exit 30
echo "kiosk-check: SIGKILL to the terminal: the session ended with code $CODE"
[[ "$CODE" != 0 && "$CODE" != none ]] || fail "a killed terminal must end the session with a failure code"

TODAY=$(date +%F)
[[ -f "$DATA/$TODAY.txt" ]] || fail "no daily log in the data folder $DATA"
[[ -f "$DATA/Sysconf.ini" ]] || fail "no Sysconf.ini in the data folder $DATA"
echo "kiosk-check: data folder $DATA: $(cd "$DATA" && ls | tr '\n' ' ')"
echo "kiosk-check: the program folder /usr/lib/ktv/cash: $(ls /usr/lib/ktv/cash | tr '\n' ' ')"
# What the screen shows. cage's headless output cannot be pictured here:
# wlroots 0.15.1 (Debian 12) draws headless outputs only with its pixman
# renderer when there is no DRM render node (this machine has no /dev/dri),
# and its output test fails on every frame ("Basic output test failed for
# HEADLESS-1"), so grim reads an all-black screen even with a plain
# xmessage. On a PC cage draws on the screen with GL. So the same packaged
# terminal, as the same user with the same settings, is shown on an X
# server (Xvfb) and that screen is read.
DISPLAY_NUMBER=$(for n in $(seq 90 140); do [[ -e /tmp/.X11-unix/X$n || -e /tmp/.X$n-lock ]] || { echo "$n"; break; }; done)
Xvfb ":$DISPLAY_NUMBER" -screen 0 1280x800x24 -nolisten tcp > "$OUT/xvfb.log" 2>&1 & XVFB_PID=$!
for _ in $(seq 50); do [[ -e /tmp/.X11-unix/X$DISPLAY_NUMBER ]] && break; sleep 0.1; done
runuser -u ktv-kiosk -- env -i PATH=/usr/bin:/bin HOME="$(getent passwd ktv-kiosk | cut -d: -f6)" \
    DISPLAY=":$DISPLAY_NUMBER" QT_QPA_PLATFORM=xcb \
    QTWEBENGINE_CHROMIUM_FLAGS="--disable-gpu --no-first-run --disable-background-networking --disable-component-update --disable-sync" \
    /usr/lib/ktv/cash/cash > "$OUT/x-session.out" 2> "$OUT/x-session.err" & X_SESSION_PID=$!
wait_for_line "$OUT/x-session.out" "page loaded" 180 || fail "no page loaded on the X server ($OUT/x-session.err)"
# The page needs a moment to draw after its load event.
sleep 5
xwd -root -silent -display ":$DISPLAY_NUMBER" | xwdtopnm 2>/dev/null | pnmtopng > "$OUT/screen.png"
kill "$(cash_pid)" 2>/dev/null || true
wait "$X_SESSION_PID" 2>/dev/null || true
X_SESSION_PID=""
kill "$XVFB_PID"; wait "$XVFB_PID" 2>/dev/null || true
XVFB_PID=""
tesseract "$OUT/screen.png" "$OUT/screen" -l chi_sim+eng > /dev/null 2>&1
TEXT=$(tr -d ' \t' < "$OUT/screen.txt")
echo "kiosk-check: screenshot $OUT/screen.png, text read: $OUT/screen.txt"
# The page's own heading, and what it learnt through window.android: the
# cashier's MAC (text recognition takes its "B" for an "8" now and then)
# and the demo venue's printers 前台收银 and 水果房 from the login.
grep -q "本机(thisterminal)" <<< "$TEXT" || fail "the demo page's heading 本机 (this terminal) is not on the screen"
grep -Eq "02:4[B8]:54:56:00:01" <<< "$TEXT" || fail "the cashier's MAC is not on the screen"
grep -q "前台收银" <<< "$TEXT" && grep -q "水果房" <<< "$TEXT" || fail "the venue's printers are not on the screen"
echo "kiosk-check: the screen shows the demo page: 本机 (this terminal), MAC 02:4B:54:56:00:01, printers 前台收银 and 水果房"

echo "kiosk-check: OK"
