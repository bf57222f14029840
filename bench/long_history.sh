#!/usr/bin/env bash
# Views of pages as people write them, by the length of their history: three pages of the same
# 10 KB text with wiki links, saved 1, 100 and 10,000 times through the editor (velto_seed
# --editor: two edits per save, the text as typed and then with its links rewritten; the
# 10,000-save file is about 35 MB). For each: GET /<page>/view and GET /<page>/raw beside nginx
# serving the same bytes, and the view of the longest history beside the view of the shortest
# (velto against itself). Then, one request at a time: the plain view, the middle version and
# the history view of the 10,000-save page.
# Goals: every view at least 0.8 of nginx's requests/s with p99 within 2x; every raw at least
# 0.9; the 10,000-save view and raw at least 0.8 of the 1-save ones; the middle version under
# 20x and the history under 30x the plain view of the same page.
#
#   bench/long_history.sh [build folder]      (default build; see bench/lib.sh for the settings)
source "$(dirname "$0")/lib.sh"
bench_init long_history "$@"
{ "$SEED_BIN" 2>&1 || true; } | grep -q -- --editor || bench_die "$SEED_BIN has no --editor (pages as edited)"
data=$BENCH_WORK/data
histories=(1 100 10000)
bench_seed --editor "$data" saved100 10240 100 >/dev/null
middle=$(bench_seed --editor --texts "$BENCH_WORK/texts" "$data" saved10000 10240 10000)
bench_start_velto "$data"
base=http://127.0.0.1:$VELTO_PORT
# The page of one save holds the same text: the last text typed into the long one, saved once.
"$PYTHON" -c 'import json,sys; print(json.dumps({"page": "saved1", "new_text": open(sys.argv[1]).read()}))' \
  "$BENCH_WORK/texts/9999.txt" >"$BENCH_WORK/save.json"
curl -sf -H 'Content-Type: application/json' --data-binary @"$BENCH_WORK/save.json" "$base/update" |
  grep -q '"success":true' || bench_die "the save of saved1 failed"

root=$BENCH_WORK/www
for n in "${histories[@]}"; do
  page=saved$n
  mkdir -p "$root/$page"
  for view in view raw; do
    curl -sf -o "$root/$page/$view" "$base/$page/$view" || bench_die "velto does not answer /$page/$view"
  done
  file=$data/$("$PYTHON" -c 'import base64,sys; print(base64.b32encode(sys.argv[1].lower().encode()).decode())' "$page").json
  bench_figure "$page page file" "$(stat -c %s "$file")" bytes
done
cmp -s "$root/saved1/raw" "$root/saved10000/raw" || bench_die "the three pages do not hold one text"
bench_start_nginx "$root"
for n in "${histories[@]}"; do
  for view in view raw; do
    path=saved$n/$view
    curl -sf -o "$BENCH_WORK/check" "http://127.0.0.1:$NGINX_PORT/$path" &&
      cmp -s "$BENCH_WORK/check" "$root/$path" || bench_die "nginx does not serve the same bytes for /$path"
  done
done
bench_figure "view body" "$(wc -c <"$root/saved1/view")" bytes
bench_figure "raw body" "$(wc -c <"$root/saved1/raw")" bytes

for n in "${histories[@]}"; do
  for view in view raw; do
    bench_pair "velto-$view-$n" "$base/saved$n/$view" \
               "nginx-$view-$n" "http://127.0.0.1:$NGINX_PORT/saved$n/$view"
  done
done
for view in view raw; do
  bench_pair "velto-$view-10000-again" "$base/saved10000/$view" "velto-$view-1-again" "$base/saved1/$view"
done

curl -sf -o "$BENCH_WORK/v" "$base/saved10000/view?version=$middle"
grep -q "edit4999\b" "$BENCH_WORK/v" && ! grep -q "edit5001\b" "$BENCH_WORK/v" ||
  bench_die "the middle version is not the text after save 5000"
bench_time plain-view-10000 "$base/saved10000/view"
bench_time middle-version-10000 "$base/saved10000/view?version=$middle"
bench_time history-10000 "$base/saved10000/history"

echo "== summary (load:$(bench_load))"
for n in "${histories[@]}"; do
  bench_view_goals "$n" "$n saves"
done
for view in view raw; do
  bench_goal "$view requests/s, 10,000 saves / 1 save" \
    "$(bench_round_ratio "velto-$view-10000-again" "velto-$view-1-again")" ">=" 0.8
done
for s in plain-view-10000 middle-version-10000 history-10000; do
  bench_figure "$s mean / p50 / p99" "$(bench_mean_us $s) / $(bench_p50 $s) / $(bench_p99 $s)" us
done
plain=$(bench_mean_us plain-view-10000)
bench_goal "middle version / plain view (10,000 saves)" \
  "$(bench_ratio "$(bench_mean_us middle-version-10000)" "$plain")" "<" 20
bench_goal "history / plain view (10,000 saves)" \
  "$(bench_ratio "$(bench_mean_us history-10000)" "$plain")" "<" 30
