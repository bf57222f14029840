#!/usr/bin/env bash
# The listing's goals for two builds side by side in one run (the figures of bench/listing.sh
# and bench/listing_load.sh, before and after a change): both servers on copies of the same
# data folder (10,000 pages of 1,500-byte texts with 20 edits each, and the 10 KB page with 100
# edits), in alternating rounds. Alone (one connection): the plain view and the listing, and
# their ratio. Under load: views at 64 connections alone, then beside listings at 64
# connections (which start a second before the views and end a second after them), and the
# listings' time-outs (wrk --timeout 2s).
#
#   bench/listing_ab.sh OLD_BUILD [NEW_BUILD]      (see bench/lib.sh for the settings)
#
# Not part of make bench (it needs a second build).
source "$(dirname "$0")/lib.sh"
old=$1
bench_init listing_ab "${2:-build}"
case $old in /*) ;; *) old=$BENCH_ROOT/$old ;; esac
[ -x "$old/velto" ] || bench_die "no velto binary under $old"
data=$BENCH_WORK/data
bench_seed "$data" page 1500 20 10 10000 >/dev/null
bench_seed "$data" benchpage 10240 100 >/dev/null
cp -a "$data" "$BENCH_WORK/data-old"
bench_start_velto "$data"
new=http://127.0.0.1:$VELTO_PORT
VELTO_BIN=$old/velto bench_start_velto "$BENCH_WORK/data-old"
was=http://127.0.0.1:$VELTO_PORT
for base in "$new" "$was"; do
  curl -sf -o "$BENCH_WORK/ls" "$base/ls/view" || bench_die "no listing from $base"
done
cmp -s <(curl -sf "$new/ls/view") <(curl -sf "$was/ls/view") ||
  bench_die "the two builds list different bytes"
bench_figure "listing reply (md5, bytes)" \
  "$(md5sum <"$BENCH_WORK/ls" | cut -c1-12), $(wc -c <"$BENCH_WORK/ls")"

bench_time old-view "$was/benchpage/view" new-view "$new/benchpage/view" \
  old-listing "$was/ls/view" new-listing "$new/ls/view"

listing_for=$((${DURATION%s} + 2))s
for r in $(seq "$ROUNDS"); do
  for side in old new; do
    base=$was
    [ "$side" = new ] && base=$new
    bench_wrk "$side-views-alone.r$r" "$base/benchpage/view"
    (THREADS=4 DURATION=$listing_for bench_wrk "$side-listings.r$r" "$base/ls/view" \
      --timeout 2s >/dev/null) &
    lister=$!
    sleep 1
    bench_wrk "$side-views-beside.r$r" "$base/benchpage/view"
    wait "$lister"
  done
done

echo "== summary (load:$(bench_load))"
for side in old new; do
  bench_keep_best "$side-views-alone"
  bench_keep_best "$side-views-beside"
  bench_keep_best "$side-listings"
  timeouts=0
  for r in $(seq "$ROUNDS"); do
    t=$(awk '/Socket errors/ {gsub(/,/, ""); print $NF}' \
      "$BENCH_OUT/$BENCH_NAME/$side-listings.r$r.out")
    timeouts=$((timeouts + ${t:-0}))
  done
  bench_figure "$side: plain view / listing, mean" \
    "$(bench_mean_us $side-view) / $(bench_mean_us $side-listing)" us
  bench_figure "$side: listing / plain view" \
    "$(bench_ratio "$(bench_mean_us $side-listing)" "$(bench_mean_us $side-view)")"
  bench_figure "$side: views alone, rps / p99" \
    "$(bench_rps $side-views-alone) / $(bench_p99 $side-views-alone)" "/s / us"
  bench_figure "$side: views beside listings, rps / p99" \
    "$(bench_rps $side-views-beside) / $(bench_p99 $side-views-beside)" "/s / us"
  bench_figure "$side: listings at $CONNECTIONS connections, rps / p99" \
    "$(bench_rps $side-listings) / $(bench_p99 $side-listings)" "/s / us"
  bench_figure "$side: listing time-outs (all rounds)" "$timeouts"
  bench_figure "$side: views' p99 beside listings / alone (median of rounds)" \
    "$(bench_round_ratio $side-views-beside $side-views-alone p99)"
done
bench_goal "new: listing / plain view" \
  "$(bench_ratio "$(bench_mean_us new-listing)" "$(bench_mean_us new-view)")" "<" 50
bench_goal "new: listing of 10,000 pages, mean (ms)" \
  "$(awk -v us="$(bench_mean_us new-listing)" 'BEGIN {printf "%.2f", us / 1000}')" "<" 20
bench_goal "new: views' p99 beside listings / alone" \
  "$(bench_round_ratio new-views-beside new-views-alone p99)" "<" 2
