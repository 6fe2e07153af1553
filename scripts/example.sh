#!/usr/bin/env bash
# Installs what is needed, builds the library and the example host, and runs
# the example inside a private network namespace with simulated cards in
# loopback: it loads sample workbooks, sends, receives and prints frames and
# the state reports, then shuts down. Extra arguments go to the example
# (e.g. --seconds 20 --cards 4).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)

bash scripts/install-deps.sh
mkdir -p build
cmake -S "$ROOT" -B build/example -DCMAKE_BUILD_TYPE=Release -DKALVOR_BUILD_TESTS=OFF -DKALVOR_BUILD_BENCH=OFF > build/example.configure.log 2>&1 \
  || { cat build/example.configure.log; exit 1; }
cmake --build build/example -j "$(nproc)" --target kalvor_example

RUNDIR=build/example/run/host
mkdir -p "$RUNDIR"
cd "$RUNDIR"
exec bash "$ROOT/scripts/netns-run.sh" "$ROOT/build/example/examples/kalvor_example" "$@"
