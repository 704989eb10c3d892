#!/usr/bin/env bash
# Builds the whole tree with a sanitizer in a build folder of its own and runs
# the test suite under it.
#
#   scripts/sanitize.sh asan     AddressSanitizer + UndefinedBehaviorSanitizer
#   scripts/sanitize.sh tsan     ThreadSanitizer
#
# Extra arguments go to ctest (for example -R printing). The replacement cloud
# and the simulators the tests start are built with the same sanitizer, so a
# fault in them shows up too. Suppressions live in sanitizers/, each with the
# reason it is outside our code.
set -euo pipefail
cd "$(dirname "$0")/.."
kind=${1:-asan}
shift || true
root=$(pwd)

case "$kind" in
  asan)
    sanitize=address
    export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=1:strict_init_order=1"
    export LSAN_OPTIONS="suppressions=$root/sanitizers/lsan.supp:print_suppressions=0"
    export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:suppressions=$root/sanitizers/ubsan.supp"
    ;;
  tsan)
    sanitize=thread
    export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$root/sanitizers/tsan.supp"
    ;;
  *)
    echo "usage: $0 asan|tsan [ctest arguments]" >&2
    exit 2
    ;;
esac

./scripts/bootstrap.sh
build=${KTV_SANITIZE_BUILD_DIR:-build/$kind}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKTV_SANITIZE="$sanitize" >/dev/null
cmake --build "$build" -j"$(nproc)"
# Sanitized programs are slower: twice the usual per-test limit.
ctest --test-dir "$build" --output-on-failure -j2 --timeout 900 "$@"
