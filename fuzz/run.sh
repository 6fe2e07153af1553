#!/usr/bin/env bash
# Builds the fuzzers with clang in a build tree of their own and runs each one for a bounded
# time (FUZZ_SECONDS, default 20; FUZZ_TARGETS to pick some) from a generated seed corpus.
# Not part of CI. The fuzzers open no socket. Any crash, leak, undefined behaviour or input
# slower than FUZZ_TIMEOUT seconds (default 10) stops the script.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${FUZZ_BUILD_DIR:-$root/build/fuzz}
seconds=${FUZZ_SECONDS:-20}
timeout=${FUZZ_TIMEOUT:-10}

CC=clang CXX=clang++ cmake -S "$root/fuzz" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j3
"$build/make_seeds" "$build/corpus"

export ASAN_OPTIONS=new_delete_type_mismatch=0:detect_leaks=1
for target in ${FUZZ_TARGETS:-$(cat "$build/fuzz_targets.txt")}; do
  echo "== $target (${seconds}s)"
  mkdir -p "$build/corpus/$target" "$build/crashes/$target"
  # Scratch files (workbooks written per input, the fuzzers' log) stay inside the build tree.
  rm -rf "$build/tmp/$target" && mkdir -p "$build/tmp/$target"
  TMPDIR="$build/tmp/$target" "$build/fuzz_$target" -max_total_time="$seconds" -timeout="$timeout" \
    -rss_limit_mb=1024 -max_len=8192 \
    -artifact_prefix="$build/crashes/$target/" -print_final_stats=1 "$build/corpus/$target" \
    2>"$build/$target.log" || { tail -60 "$build/$target.log"; exit 1; }
  grep -E "stat::number_of_executed_units|stat::peak_rss_mb" "$build/$target.log" | tr '\n' ' '
  echo
done
echo "all fuzzers ran clean"
