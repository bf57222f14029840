#!/usr/bin/env bash
# History and earlier versions: GET /<page>/history and GET /<page>/view?version=<middle edit>
# of a page with 10,000 edits of a 10 KB text (edits 5 s apart, every 10th after a 2-minute
# pause, so 1,000 major versions), each timed alone (one connection) beside the plain view of
# the 10 KB page with 100 edits of bench/view.sh, in the same run. The worst case, a page
# whose 10,000 edits are all major versions, is measured too (no goal).
# Goals: history and the middle version each under 50x the time of the plain view.
#
#   bench/history.sh [build folder]      (default build; see bench/lib.sh for the settings)
source "$(dirname "$0")/lib.sh"
bench_init history "$@"
data=$BENCH_WORK/data
bench_seed "$data" benchpage 10240 100 >/dev/null
middle=$(bench_seed "$data" history 10240 10000 10)
middle_all=$(bench_seed "$data" allmajor 10240 10000 1)
bench_start_velto "$data"
base=http://127.0.0.1:$VELTO_PORT
for page in history allmajor; do
  bench_figure "$page page file" "$(stat -c %s "$data/$("$PYTHON" -c 'import base64,sys; print(base64.b32encode(sys.argv[1].encode()).decode())' $page).json")" bytes
done
curl -sf -o "$BENCH_WORK/h" "$base/history/history"
bench_figure "history reply" "$(wc -c <"$BENCH_WORK/h") bytes, $(grep -c 'version=' "$BENCH_WORK/h") version links"
curl -sf -o "$BENCH_WORK/v" "$base/history/view?version=$middle"
grep -q "edit4999\b" "$BENCH_WORK/v" && ! grep -q "edit5001\b" "$BENCH_WORK/v" ||
  bench_die "the middle version is not the text after edit 5000"

bench_time plain-view "$base/benchpage/view"
bench_time history "$base/history/history"
bench_time middle-version "$base/history/view?version=$middle"
bench_time plain-view-10000 "$base/history/view"
bench_time history-all-major "$base/allmajor/history"
bench_time middle-version-all-major "$base/allmajor/view?version=$middle_all"

echo "== summary (load:$(bench_load))"
for s in plain-view history middle-version plain-view-10000 history-all-major middle-version-all-major; do
  bench_figure "$s mean / p50 / p99" "$(bench_mean_us $s) / $(bench_p50 $s) / $(bench_p99 $s)" us
done
plain=$(bench_mean_us plain-view)
bench_goal "history / plain view" "$(bench_ratio "$(bench_mean_us history)" "$plain")" "<" 50
bench_goal "middle version / plain view" "$(bench_ratio "$(bench_mean_us middle-version)" "$plain")" "<" 50
bench_figure "plain view of the 10,000-edit page / plain view" \
  "$(bench_ratio "$(bench_mean_us plain-view-10000)" "$plain")"
bench_figure "history, all 10,000 major / plain view" \
  "$(bench_ratio "$(bench_mean_us history-all-major)" "$plain")"
bench_figure "middle version, all major / plain view" \
  "$(bench_ratio "$(bench_mean_us middle-version-all-major)" "$plain")"
