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

# The suites are independent processes; DDS tests use distinct domains only
# where they say so, so run them one at a time per build.
status=0
bash scripts/netns-run.sh ctest --test-dir build/asan --output-on-failure --timeout 600 || status=1
bash scripts/netns-run.sh ctest --test-dir build/tsan --output-on-failure --timeout 600 -L threaded || status=1
exit $status
