#!/usr/bin/env bash
# The directory listing under load: with 10,000 pages (as in bench/listing.sh), views of the
# 10 KB page at 64 connections alone, then the same views while other clients fetch the listing
# at 64 connections; and the listing of 1,000 pages alone beside the plain view.
# The same load against nginx serving velto's bytes (the view and the listing) shows the ceiling.
# Goals: no listing request times out, the views' p99 beside the listings within 2x of their
# p99 alone; the listing of 1,000 pages under 7.8 ms (TiddlyWiki's in the first round).
#
#   bench/listing_load.sh [build folder]      (default build; see bench/lib.sh for the settings)
source "$(dirname "$0")/lib.sh"
bench_init listing_load "$@"
data=$BENCH_WORK/data
bench_seed "$data" page 1500 20 10 10000 >/dev/null
bench_seed "$data" benchpage 10240 100 >/dev/null
small=$BENCH_WORK/small
bench_seed "$small" page 1500 20 10 1000 >/dev/null
bench_seed "$small" benchpage 10240 100 >/dev/null

bench_start_velto "$data"
base=http://127.0.0.1:$VELTO_PORT
curl -sf -o /dev/null "$base/ls/view" || bench_die "no listing"
bench_ceiling view "$base/benchpage/view"
bench_ceiling listing "$base/ls/view"
bench_start_ceiling
# The listings run a second longer on each side of the views' run (DURATION in seconds).
listing_for=$((${DURATION%s} + 2))s
# load_round PREFIX VIEW_URL LISTING_URL ROUND: views alone, then beside listings that start
# first and run past the views on both sides.
load_round() {
  local p=$1 view=$2 listing=$3 r=$4 lister
  bench_wrk "${p}views-alone.r$r" "$view"
  (THREADS=4 DURATION=$listing_for bench_wrk "${p}listings.r$r" "$listing" --timeout 2s >/dev/null) &
  lister=$!
  sleep 1
  bench_wrk "${p}views-beside.r$r" "$view"
  wait "$lister"
}
# nginx serving the same bytes is the ceiling: what moving 64 connections of listings over
# loopback does to the views' p99 on this machine whatever serves them.
for r in $(seq "$ROUNDS"); do
  load_round "" "$base/benchpage/view" "$base/ls/view" "$r"
  load_round nginx- "$(bench_ceiling_url view)" "$(bench_ceiling_url listing)" "$r"
done
for p in "" nginx-; do
  bench_keep_best "${p}views-alone"
  bench_keep_best "${p}views-beside"
  bench_keep_best "${p}listings"
done
timeouts=0
for r in $(seq "$ROUNDS"); do
  t=$(awk '/Socket errors/ {gsub(/,/, ""); print $NF}' "$BENCH_OUT/$BENCH_NAME/listings.r$r.out")
  timeouts=$((timeouts + ${t:-0}))
done
bench_stop_velto

bench_start_velto "$small"
base=http://127.0.0.1:$VELTO_PORT
curl -sf -o /dev/null "$base/ls/view" || bench_die "no listing"
bench_time plain-view "$base/benchpage/view"
bench_time listing-1000 "$base/ls/view"

echo "== summary (load:$(bench_load))"
bench_figure "views alone: rps / p99" "$(bench_rps views-alone) / $(bench_p99 views-alone)" "/s / us"
bench_figure "views beside listings: rps / p99" \
  "$(bench_rps views-beside) / $(bench_p99 views-beside)" "/s / us"
bench_figure "listings at $CONNECTIONS connections: rps / p99" \
  "$(bench_rps listings) / $(bench_p99 listings)" "/s / us"
bench_goal "listing time-outs (all rounds)" "$timeouts" "<=" 0
bench_goal "views' p99 beside listings / alone" \
  "$(bench_round_ratio views-beside views-alone p99)" "<" 2
bench_figure "nginx, the same bytes: views alone / beside its listings, rps / p99" \
  "$(bench_rps nginx-views-alone) / $(bench_p99 nginx-views-alone), $(bench_rps nginx-views-beside) / $(bench_p99 nginx-views-beside)" "/s / us"
bench_figure "nginx: listings at $CONNECTIONS connections, rps / p99" \
  "$(bench_rps nginx-listings) / $(bench_p99 nginx-listings)" "/s / us"
bench_figure "nginx: views' p99 beside listings / alone" \
  "$(bench_round_ratio nginx-views-beside nginx-views-alone p99)"
bench_figure "1,000 pages: plain view / listing mean" \
  "$(bench_mean_us plain-view) / $(bench_mean_us listing-1000)" us
bench_goal "listing of 1,000 pages (ms)" \
  "$(awk -v u="$(bench_mean_us listing-1000)" 'BEGIN {printf "%.2f", u / 1000}')" "<" 7.8
