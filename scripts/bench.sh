#!/usr/bin/env bash
# Builds the library and its benchmarks in Release mode (build/bench) and
# measures the whole service on eight software cards: TT and sample sending
# beside a bare absolute-deadline loop and that loop with the card's transfers,
# the receive path, the DDS path from a separate application process beside a
# bare Fast DDS writer -> reader, start-up, shut-down and an idle service; then
# workbook loading (beside unzip + expat and openpyxl read-only) and CDR
# encoding from the per-component benchmarks. Writes
# bench/REPORT.md and its plots (bench/report/). About ten minutes.
#
# Every program that opens a socket runs inside scripts/netns-run.sh.
# BENCH_QUICK=1 makes a short trial run (fewer repetitions, shorter windows).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath -m "${BENCH_BUILD_DIR:-$root/build/bench}")
results=$build/results
netns="bash $root/scripts/netns-run.sh"
start=$(date +%s)

bash "$root/scripts/install-deps.sh"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DSANITIZER= -DKALVOR_BUILD_EXAMPLES=OFF >/dev/null
cmake --build "$build" -j3 --target bench_service_host bench_dds_app topics_bench bench_workbook

rm -rf "$results" && mkdir -p "$results"
{
  echo "cpus=$(nproc)"
  echo "cpu=$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//')"
  echo "kernel=$(uname -r)"
  echo "load=$(cut -d' ' -f1-3 /proc/loadavg)"
  echo "date=$(date -u +%Y-%m-%d)"
} >"$results/machine.txt"

host=$build/bench/service/bench_service_host
app=$build/bench/service/bench_dds_app
group=239.255.42.1
runs=3; seconds=1.5; rx_seconds=1; startups=5; messages=100000; orders=50000
if [ "${BENCH_QUICK:-0}" = "1" ]; then
  runs=1; seconds=0.5; rx_seconds=0.5; startups=2; messages=10000; orders=2000
fi

echo "== start-up, idle, shut-down ($startups processes)"
for i in $(seq 1 "$startups"); do
  $netns "$host" startup group=$group port=42001 >"$results/startup.$i.txt"
done
echo "== TT and sample sending"
$netns "$host" tt group=$group port=42002 runs=$runs seconds=$seconds out="$results" >"$results/tt.txt"
echo "== receive path"
$netns "$host" rx group=$group port=42003 runs=$runs seconds=$rx_seconds \
  rates=10000,100000,200000,400000,600000,800000,1000000,1200000 >"$results/rx.txt"
echo "== DDS path"
$netns "$host" dds group=$group port=42004 runs=$runs app="$app" messages=$messages orders=$orders \
  >"$results/dds.txt"

echo "== workbook loading and CDR encoding"
reps=$((runs > 1 ? 5 : 1))
"$build/bench/workbook/bench_workbook" --benchmark_repetitions=$reps --benchmark_report_aggregates_only=true \
  --benchmark_format=json >"$results/workbook.json"
# The openpyxl peer reads the very files bench_workbook measured.
mkdir -p "$results/workbooks"
"$build/bench/workbook/bench_workbook" --write "$results/workbooks"
/usr/bin/python3 "$root/bench/workbook/peer_openpyxl.py" "$((runs > 1 ? 3 : 1))" \
  "$results"/workbooks/schedule-*.xlsx "$results"/workbooks/tt-*.xlsx >"$results/openpyxl.json"
"$build/bench/topics/topics_bench" --benchmark_repetitions=$reps --benchmark_report_aggregates_only=true \
  --benchmark_min_time=0.05 --benchmark_format=json >"$results/topics.json"

for f in "$results"/*.txt; do
  if grep -q "^result [a-z]*\.rc [1-9]" "$f"; then
    echo "a scenario failed: $f" >&2
    exit 1
  fi
done
{
  echo "seconds=$(($(date +%s) - start))"
  echo "load_end=$(cut -d' ' -f1-3 /proc/loadavg)"
} >>"$results/machine.txt"
# The last soak (scripts/soak.sh) goes into the report too, when there was one.
soak=$(realpath -m "${SOAK_BUILD_DIR:-$root/build/soak}")/soak.txt
[ -f "$soak" ] && cp "$soak" "$results/soak.txt"
python3 "$root/bench/service/report.py" "$results" "$root/bench/REPORT.md" "$root/bench/report"
echo "wrote bench/REPORT.md"
