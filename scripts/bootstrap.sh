#!/usr/bin/env bash
# Installs every Debian package the project needs to build, run and test.
# Idempotent: when everything is present it only asks dpkg and returns;
# apt-get update runs only when something is missing.
set -euo pipefail

PACKAGES=(
  # toolchain
  build-essential cmake ninja-build pkg-config clang libclang-rt-14-dev ccache
  # tests and benchmarks
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  # Qt 6: widgets, WebEngine, WebChannel, SQL over ODBC, speech
  qt6-base-dev qt6-base-dev-tools qt6-webengine-dev qt6-webengine-dev-tools
  qt6-webchannel-dev qt6-speech-dev libqt6sql6-odbc libqt6sql6-sqlite
  libgl-dev libxkbcommon-dev
  # libraries
  libcurl4-openssl-dev nlohmann-json3-dev libsqlite3-dev libzint-dev
  libarchive-dev libssl-dev libcpp-httplib-dev libxlsxwriter-dev libfreexl-dev
  # the openssl program: the card cipher's independent check, scripts/card.sh,
  # and the self-signed TLS server of the HTTP client's certificate test
  openssl
  libexpected-dev libmosquitto-dev
  # libcups: driver printers follow their bills' jobs in the print system
  libcups2-dev
  # the large-reply test server makes its gzip bodies with zlib
  zlib1g-dev
  # ODBC: unixODBC, FreeTDS (SQL Server) and SQLite drivers
  unixodbc unixodbc-dev tdsodbc libsqliteodbc sqlite3
  # broker and its clients
  mosquitto mosquitto-clients
  # printing: CUPS (the tests start a private cupsd and add a queue with
  # lpadmin) with the cups-pdf backend and its Ghostscript, a CJK font, QR
  # decoding and PDF page sizes for tests
  cups cups-daemon cups-client printer-driver-cups-pdf ghostscript
  fonts-wqy-zenhei zbar-tools poppler-utils
  # reading the text a window shows from its picture (Chinese)
  tesseract-ocr tesseract-ocr-chi-sim
  # spreadsheets written and read by an independent program in tests
  gnumeric
  # speech, headless display, archives
  espeak-ng libespeak-ng-dev xvfb xauth 7zip
  # network namespaces for LAN tests and the fault suite's network cut
  iproute2
  # Debian packages (scripts/package.sh): shlibdeps, lintian; the kiosk
  # session's compositor, its Wayland platform plugin, screenshots (Wayland,
  # X) and text recognition of them (scripts/kiosk-check.sh)
  dpkg-dev fakeroot lintian cage xwayland qt6-wayland grim tesseract-ocr tesseract-ocr-chi-sim
  x11-apps netpbm
  # the fault suite steps the clock of `cash` alone (libfaketime preloaded)
  faketime
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

SUDO=""
if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi

# The SQL tests name the ODBC drivers "FreeTDS" and "SQLite3"; the packages
# register them only when their install questions say so, so make sure.
register_odbc_drivers() {
  if ! odbcinst -q -d -n FreeTDS >/dev/null 2>&1; then
    $SUDO odbcinst -i -d -f /usr/share/tdsodbc/odbcinst.ini >/dev/null
  fi
  if ! odbcinst -q -d -n SQLite3 >/dev/null 2>&1; then
    $SUDO odbcinst -i -d -f /usr/share/sqliteodbc/unixodbc.ini >/dev/null
  fi
}

if ((${#missing[@]} == 0)); then
  register_odbc_drivers
  exit 0
fi

echo "bootstrap: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
register_odbc_drivers
