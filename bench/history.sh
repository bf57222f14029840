#!/usr/bin/env bash
# History and earlier versions, each timed alone (one connection, bench_time) beside nginx
# serving the same bytes as a static file, in one run:
#   - GET /<page>/history and GET /<page>/view?version=<middle edit> of a page with 10,000
#     one-word edits of a 10 KB text (edits 5 s apart, every 10th after a 2-minute pause, so
#     1,000 major versions), beside the plain view of the 10 KB page with 100 edits of
#     bench/view.sh; the worst case, a page whose 10,000 edits are all major versions, too;
#   - the same on pages as people write them (bench/view.sh): the 10 KB text with wiki links
#     saved through the editor 100 and 10,000 times (two edits per save), beside the plain
#     view of the same text saved once.
# Goals: the history under 30x and the middle version under 20x the time of the plain view,
# on the page of 10,000 edits and on the page of 10,000 saves.
#
#   bench/history.sh [build folder]      (default build; see bench/lib.sh for the settings)
source "$(dirname "$0")/lib.sh"
bench_init history "$@"
data=$BENCH_WORK/data
bench_seed "$data" benchpage 10240 100 >/dev/null
middle=$(bench_seed "$data" history 10240 10000 10)
middle_all=$(bench_seed "$data" allmajor 10240 10000 1)
declare -A notes_middle
for saves in 1 100 10000; do
  notes_middle[$saves]=$(bench_seed --editor --history "$saves" "$data" "notes$saves" 10240 10000)
done
bench_start_velto "$data"
base=http://127.0.0.1:$VELTO_PORT
for page in history allmajor notes100 notes10000; do
  bench_figure "$page page file" "$(stat -c %s "$data/$("$PYTHON" -c 'import base64,sys; print(base64.b32encode(sys.argv[1].encode()).decode())' $page).json")" bytes
done
# The version in the middle of each history: the text after its middle edit (or save).
check_middle() {  # name url last-word-in next-word-out
  first_request=$(curl -sf -o "$BENCH_WORK/v" -w '%{time_total}' "$2")
  bench_figure "$1: the first request of the middle version (no cache yet: the page file read whole)" \
    "$(awk -v s="$first_request" 'BEGIN {printf "%.1f", s * 1000}')" ms
  grep -q "$3\b" "$BENCH_WORK/v" && ! grep -q "$4\b" "$BENCH_WORK/v" ||
    bench_die "the middle version of $1 is not the text after its middle edit"
}
check_middle history "$base/history/view?version=$middle" edit4999 edit5001
check_middle notes10000 "$base/notes10000/view?version=${notes_middle[10000]}" edit5000 edit5001
check_middle notes100 "$base/notes100/view?version=${notes_middle[100]}" edit9950 edit9951

# label, URL, name in the plot
workloads=(
  "plain-view $base/benchpage/view view, 100 edits"
  "history $base/history/history history, 10,000 edits"
  "middle-version $base/history/view?version=$middle middle version, 10,000 edits"
  "plain-view-10000 $base/history/view view, 10,000 edits"
  "history-all-major $base/allmajor/history history, 10,000 major edits"
  "middle-version-all-major $base/allmajor/view?version=$middle_all middle version, 10,000 major"
  "notes-view-1 $base/notes1/view view, 1 save"
  "notes-history-100 $base/notes100/history history, 100 saves"
  "notes-middle-100 $base/notes100/view?version=${notes_middle[100]} middle version, 100 saves"
  "notes-history-10000 $base/notes10000/history history, 10,000 saves"
  "notes-middle-10000 $base/notes10000/view?version=${notes_middle[10000]} middle version, 10,000 saves"
)
label() { echo "${1%% *}"; }
url() { local rest=${1#* }; echo "${rest%% *}"; }
for w in "${workloads[@]}"; do bench_ceiling "$(label "$w")" "$(url "$w")"; done
bench_figure "history reply" "$(wc -c <"$BENCH_WORK/www/ceiling/history") bytes, $(grep -c 'version=' "$BENCH_WORK/www/ceiling/history") version links"
bench_start_ceiling
for w in "${workloads[@]}"; do
  bench_time "$(label "$w")" "$(url "$w")" "nginx-$(label "$w")" "$(bench_ceiling_url "$(label "$w")")"
done

echo "== summary (load:$(bench_load))"
for w in "${workloads[@]}"; do
  s=$(label "$w")
  bench_figure "$s mean / p50 / p99" "$(bench_mean_us $s) / $(bench_p50 $s) / $(bench_p99 $s)" us
  bench_figure "nginx-$s mean / p50 / p99" "$(bench_mean_us nginx-$s) / $(bench_p50 nginx-$s) / $(bench_p99 nginx-$s)" us
  bench_figure "$s time velto/nginx" "$(bench_ratio "$(bench_mean_us $s)" "$(bench_mean_us nginx-$s)")"
  bench_plot "alone: ${w#* * }" velto "$s"
  bench_plot "alone: ${w#* * }" nginx "nginx-$s"
done
over() { bench_ratio "$(bench_mean_us "$1")" "$(bench_mean_us "$2")"; }
bench_goal "history / plain view" "$(over history plain-view)" "<" 30
bench_goal "middle version / plain view" "$(over middle-version plain-view)" "<" 20
bench_figure "plain view of the 10,000-edit page / plain view" "$(over plain-view-10000 plain-view)"
bench_figure "history, all 10,000 major / plain view" "$(over history-all-major plain-view)"
bench_figure "middle version, all major / plain view" "$(over middle-version-all-major plain-view)"
bench_goal "10,000 saves: history / plain view of 1 save" "$(over notes-history-10000 notes-view-1)" "<" 30
bench_goal "10,000 saves: middle version / plain view of 1 save" "$(over notes-middle-10000 notes-view-1)" "<" 20
bench_figure "100 saves: history / plain view of 1 save" "$(over notes-history-100 notes-view-1)"
bench_figure "100 saves: middle version / plain view of 1 save" "$(over notes-middle-100 notes-view-1)"
