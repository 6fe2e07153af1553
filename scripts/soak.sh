#!/usr/bin/env bash
# Soak of the whole service under AddressSanitizer (not part of CI): eight
# software cards, TT and sample sending by turns (a minute each), frames
# injected at a steady rate, messages and orders from a DDS application in a
# process of its own, for SOAK_SECONDS (default 600). Passes when
#   - every injected frame reached both the data callback and the multicast
#     group exactly once, and every message written reached its card once;
#   - resident memory after the warm-up mark (2 min, or a fifth of a shorter
#     run) grew by at most SOAK_RSS_BOUND_MIB (default 64 MiB);
#   - the service shut down cleanly: quit() returned, its threads ended, and
#     the leak check at exit found nothing.
# Everything runs inside scripts/netns-run.sh.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath -m "${SOAK_BUILD_DIR:-$root/build/soak}")
seconds=${SOAK_SECONDS:-600}
rate=${SOAK_RATE:-2000}
msgrate=${SOAK_MSGRATE:-200}
bound=${SOAK_RSS_BOUND_MIB:-64}

bash "$root/scripts/install-deps.sh"
cmake -S "$root" -B "$build" -DSANITIZER=address -DKALVOR_BUILD_EXAMPLES=OFF >/dev/null
cmake --build "$build" -j3 --target bench_service_host bench_dds_app

out=$build/soak.txt
supp=$root/tests/sanitizers
# A small quarantine lets resident memory settle within the warm-up.
export ASAN_OPTIONS=new_delete_type_mismatch=0:detect_leaks=1:quarantine_size_mb=32
export LSAN_OPTIONS=suppressions=$supp/lsan.supp:print_suppressions=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:suppressions=$supp/ubsan.supp
echo "soak: ${seconds}s, ${rate} frames/s injected, ${msgrate} messages/s from the application"
status=0
bash "$root/scripts/netns-run.sh" "$build/bench/service/bench_service_host" soak group=239.255.43.1 port=43001 \
  seconds="$seconds" rate="$rate" msgrate="$msgrate" app="$build/bench/service/bench_dds_app" \
  >"$out" 2>"$build/soak.err" || status=$?

value() { awk -v k="$1" '$1 == "result" && $2 == k { print $3 }' "$out"; }
grep '^rss ' "$out" | awk '{ printf "  rss at %4ds: %7.1f MiB\n", $2, $3 / 1024 }'
for k in injected callback_delivered multicast_delivered receive_duplicates messages_written messages_on_cards \
  message_duplicates orders_written write_failures send_frames rss_mark_kib rss_max_after_mark_kib \
  threads_running threads_left quit_ms rc; do
  printf "  %-24s %s\n" "$k" "$(value soak.$k)"
done

fail() { echo "soak FAILED: $1" >&2; tail -40 "$build/soak.err" >&2; exit 1; }
[ "$status" -eq 0 ] || fail "host exited with $status (sanitizer report or failed scenario)"
[ "$(value soak.rc)" = "0" ] || fail "scenario result $(value soak.rc)"
injected=$(value soak.injected)
[ "$(value soak.callback_delivered)" = "$injected" ] || fail "frames lost at the data callback"
[ "$(value soak.multicast_delivered)" = "$injected" ] || fail "frames lost at the multicast group"
[ "$(value soak.receive_duplicates)" = "0" ] || fail "duplicated frames"
[ "$(value soak.messages_on_cards)" = "$(value soak.messages_written)" ] || fail "messages lost on the way to the cards"
[ "$(value soak.message_duplicates)" = "0" ] || fail "duplicated messages"
[ "$(value soak.write_failures)" = "0" ] || fail "the application could not write"
growth=$(( ($(value soak.rss_max_after_mark_kib | cut -d. -f1) - $(value soak.rss_mark_kib | cut -d. -f1)) / 1024 ))
echo "  rss growth after the mark: ${growth} MiB (bound ${bound} MiB)"
[ "$growth" -le "$bound" ] || fail "memory grew by ${growth} MiB"
echo "soak passed"
