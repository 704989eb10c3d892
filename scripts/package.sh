#!/usr/bin/env bash
# Builds the Debian packages into build/pkg/:
#   ktv-cash_<version>-1_<arch>.deb     the counter terminal and its kiosk session
#   ktv-shixuqi_<version>-1_<arch>.deb  the sequencer agent
#   ktv-world_<version>-1_<arch>.deb    replacement cloud, simulators, demo venue
# and checks each with lintian (errors fail the script, warnings are shown).
#
#   ./scripts/package.sh            build, package and check
#   ./scripts/package.sh --no-lint  build and package only
#
# Uses the build folder of scripts/run.sh and scripts/test.sh (build/ci),
# configured the same way, so the programs are built once. Installs nothing
# but the build tools of scripts/bootstrap.sh; docs/operator.md says how to
# install the packages.
set -euo pipefail
cd "$(dirname "$0")/.."
LINT=1
if [[ "${1:-}" == --no-lint ]]; then LINT=""; fi
./scripts/bootstrap.sh
BUILD_DIR=${KTV_BUILD_DIR:-build/ci}
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD_DIR" -j"$(nproc)" --target cash shixuqi ktv-cloud ktv-printer-sim ktv-song-server-sim \
    ktv-yinchuang-sim ktv-stb-box-sim ktv-sequencer-sim ktv-voicecard-sim ktv-rfreader-sim ktv-stb-plugin-sim \
    ktv-autoupdate-archive ktv-deployment-files

mkdir -p build/pkg
rm -f build/pkg/ktv-*.deb
# Files in the packages belong to root whatever the builder's umask.
(umask 022 && cd "$BUILD_DIR" && cpack -G DEB >/dev/null)
ls -l build/pkg/ktv-*.deb

if [[ -n "$LINT" ]]; then
    status=0
    for deb in build/pkg/ktv-*.deb; do
        echo "lintian $deb"
        lintian --tag-display-limit 0 "$deb" || status=1
    done
    exit $status
fi
