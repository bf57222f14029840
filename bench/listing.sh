#!/usr/bin/env bash
# The directory listing: GET /ls/view with 10,000 pages (1,500-byte texts with 20 edits each,
# as in the page module's benchmark), timed alone (one connection) beside the plain view of the
# 10 KB page with 100 edits of bench/view.sh, in the same run, each beside nginx serving the
# same bytes as a static file.
# Goals: the listing under 50x the time of one plain view, and under 20 ms.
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

bench_ceiling plain-view "$base/benchpage/view"
bench_ceiling listing "$base/ls/view"
bench_start_ceiling
bench_time plain-view "$base/benchpage/view" nginx-plain-view "$(bench_ceiling_url plain-view)"
bench_time listing "$base/ls/view" nginx-listing "$(bench_ceiling_url listing)"

echo "== summary (load:$(bench_load))"
for s in plain-view listing; do
  for side in $s nginx-$s; do
    bench_figure "$side mean / p50 / p99" "$(bench_mean_us $side) / $(bench_p50 $side) / $(bench_p99 $side)" us
  done
  bench_figure "$s time velto/nginx" "$(bench_ratio "$(bench_mean_us $s)" "$(bench_mean_us nginx-$s)")"
done
bench_plot "alone: listing 10,000" velto listing
bench_plot "alone: listing 10,000" nginx nginx-listing
bench_goal "listing / plain view" \
  "$(bench_ratio "$(bench_mean_us listing)" "$(bench_mean_us plain-view)")" "<" 50
bench_goal "listing of 10,000 pages, mean (ms)" \
  "$(awk -v us="$(bench_mean_us listing)" 'BEGIN {printf "%.1f", us / 1000}')" "<" 20
