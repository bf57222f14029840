#!/usr/bin/env bash
# The directory listing: GET /ls/view with 10,000 pages (1,500-byte texts with 20 edits each,
# as in the page module's benchmark), timed alone (one connection) beside the plain view of the
# 10 KB page with 100 edits of bench/view.sh, in the same run.
# Goal: the listing under 200x the time of one plain view.
#
#   bench/listing.sh [build folder]      (default build; see bench/lib.sh for the settings)
source "$(dirname "$0")/lib.sh"
bench_init listing "$@"
data=$BENCH_WORK/data
bench_seed "$data" page 1500 20 10 10000 >/dev/null
bench_seed "$data" benchpage 10240 100 >/dev/null
bench_start_velto "$data"
base=http://127.0.0.1:$VELTO_PORT
bench_figure "page files" "$(ls "$data" | grep -c '\.json$'), $(du -sh "$data" | cut -f1)"
curl -sf -o "$BENCH_WORK/ls" "$base/ls/view"
bench_figure "listing reply" "$(wc -c <"$BENCH_WORK/ls")" bytes
grep -q ">page9999<\|page9999" "$BENCH_WORK/ls" || bench_die "the listing does not show page9999"

bench_time plain-view "$base/benchpage/view"
bench_time listing "$base/ls/view"

echo "== summary (load:$(bench_load))"
for s in plain-view listing; do
  bench_figure "$s mean / p50 / p99" "$(bench_mean_us $s) / $(bench_p50 $s) / $(bench_p99 $s)" us
done
bench_goal "listing / plain view" \
  "$(bench_ratio "$(bench_mean_us listing)" "$(bench_mean_us plain-view)")" "<" 200
