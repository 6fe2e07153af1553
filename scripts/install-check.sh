#!/usr/bin/env bash
# install-check.sh <build dir>: installs the build's library (component
# Kalvor) and our platform stand-ins (component Platform) into a staging
# prefix, checks the installed library's exports, then builds the host in
# tests/install/host twice from outside the tree, once through
# find_package(Kalvor) and once through pkg-config, and runs each in a private
# network namespace: it starts the service on a software card, receives a
# frame and the state reports, and quits. For a ThreadSanitizer build it runs
# the build's example host instead, with the installed files only.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=$(realpath "${1:?usage: $0 <build dir>}")
OUT=$BUILD/install-check
STAGE=$OUT/stage
rm -rf "$OUT"
mkdir -p "$OUT"

cmake --install "$BUILD" --prefix "$STAGE" --component Kalvor > "$OUT/install.log"
cmake --install "$BUILD" --prefix "$STAGE" --component Platform >> "$OUT/install.log"
bash "$ROOT/tests/install/check_exports.sh" "$STAGE/lib/libKalvor.so.1" "$ROOT/cmake/libKalvor.symbols"

# A ThreadSanitizer build: its example host, built with -fsanitize=thread,
# runs as the README tells a host to, against the installed library and with
# the installed suppressions only (no file of the tree's tests), and must end
# with status 0.
if readelf -d "$STAGE/lib/libKalvor.so.1" | grep -q 'libtsan'; then
  run=$OUT/run-tsan-example
  mkdir -p "$run/work"
  rc=0
  (cd "$run/work" && timeout 300 bash "$ROOT/scripts/netns-run.sh" env LD_LIBRARY_PATH="$STAGE/lib" \
      TSAN_OPTIONS="suppressions=$STAGE/share/kalvor/tsan.supp" \
      "$BUILD/examples/kalvor_example" --seconds 2 --cards 2 > "$run/output.txt" 2>&1) || rc=$?
  if [ "$rc" -eq 0 ]; then
    echo "example host under ThreadSanitizer, installed library and suppressions: status 0"
    exit 0
  fi
  echo "example host under ThreadSanitizer FAILED (status $rc):"
  grep -m1 -A30 'ThreadSanitizer' "$run/output.txt" || tail -40 "$run/output.txt"
  exit 1
fi

# The host itself is built without sanitizers; a sanitizer build of the
# library needs its runtime loaded first.
preload=""
if readelf -d "$STAGE/lib/libKalvor.so.1" | grep -q 'libasan'; then
  preload=$(gcc -print-file-name=libasan.so)
fi
host_env=(env QT_NO_GLIB=1
  ASAN_OPTIONS=new_delete_type_mismatch=0:detect_leaks=1
  LSAN_OPTIONS=suppressions=$ROOT/tests/sanitizers/lsan.supp:print_suppressions=0
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:suppressions=$ROOT/tests/sanitizers/ubsan.supp)
[ -z "$preload" ] || host_env+=(LD_PRELOAD=$preload)

# One way in: find_package(Kalvor COMPONENTS Platform).
cmake -S "$ROOT/tests/install/host" -B "$OUT/cmake" -DCMAKE_BUILD_TYPE=Release \
      -DCMAKE_PREFIX_PATH="$STAGE" > "$OUT/cmake.configure.log" || { cat "$OUT/cmake.configure.log"; exit 1; }
cmake --build "$OUT/cmake" > "$OUT/cmake.build.log" 2>&1 || { cat "$OUT/cmake.build.log"; exit 1; }

# The other: pkg-config kalvor kalvor-platform.
mkdir -p "$OUT/pkgconfig"
flags=$(PKG_CONFIG_PATH="$STAGE/lib/pkgconfig" pkg-config --cflags --libs kalvor kalvor-platform xlsxwriter)
# shellcheck disable=SC2086
c++ -std=c++17 -O2 -Wall -Wextra -Werror "$ROOT/tests/install/host/kalvor_host.cpp" -o "$OUT/pkgconfig/kalvor_host" \
    $flags -Wl,-rpath,"$STAGE/lib" > "$OUT/pkgconfig.build.log" 2>&1 || { cat "$OUT/pkgconfig.build.log"; exit 1; }

status=0
for way in cmake pkgconfig; do
  run=$OUT/run-$way
  mkdir -p "$run/work"
  if (cd "$run/work" && timeout 180 bash "$ROOT/scripts/netns-run.sh" "${host_env[@]}" "$OUT/$way/kalvor_host" \
        > "$run/output.txt" 2>&1); then
    echo "installed host ($way): $(grep '^kalvor_host:' "$run/output.txt")"
  else
    echo "installed host ($way) FAILED:"
    tail -40 "$run/output.txt"
    status=1
  fi
done
exit $status
