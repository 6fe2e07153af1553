#!/usr/bin/env bash
# Installs what is needed, then builds and runs every test: all of them under
# AddressSanitizer + UndefinedBehaviorSanitizer, the threaded ones again under
# ThreadSanitizer. Tests run inside a private network namespace.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
JOBS=$(nproc)

bash scripts/install-deps.sh

build() {  # build <dir> <sanitizer>
  cmake -S "$ROOT" -B "$1" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSANITIZER="$2" \
        -DKALVOR_WERROR=ON -DKALVOR_BUILD_EXAMPLES=ON -DKALVOR_BUILD_BENCH=ON > "$1.configure.log" \
    || { cat "$1.configure.log"; exit 1; }
  cmake --build "$1" -j "$JOBS"
}

mkdir -p build
build build/asan address
build build/tsan thread

# The suites are independent processes; those that open sockets share the
# namespace and DDS domain 0 and take turns under a resource lock (tests/KalvorTest.cmake).
status=0
bash scripts/netns-run.sh ctest --test-dir build/asan --output-on-failure --timeout 600 -j "$JOBS" || status=1
bash scripts/netns-run.sh ctest --test-dir build/tsan --output-on-failure --timeout 600 -j "$JOBS" -L threaded || status=1

# A host of our own outside the tree, against the installed library only.
bash scripts/install-check.sh build/asan || status=1
# The example host under ThreadSanitizer with the installed library and tsan.supp only.
bash scripts/install-check.sh build/tsan || status=1
exit $status
