#!/usr/bin/env bash
# Views and raw texts by the length of the page's history, each beside nginx serving the same
# bytes: pages of a 10 KB text with 1, 100 and 10,000 edits (velto_seed), and a page saved
# through POST /update whose text holds 40 wiki links, half of them to pages not written (its
# view marks them: the kept marking is what is measured). Goals: every view at least 0.8 of
# nginx's requests/s with p99 within 2x; every raw text at least 0.9.
#
#   bench/view_histories.sh [build folder]   (default build; see bench/lib.sh for the settings)
source "$(dirname "$0")/lib.sh"
bench_init view_histories "$@"
data=$BENCH_WORK/data
pages=(h1 h100 h10000 linked)
for n in 1 100 10000; do bench_seed "$data" "h$n" 10240 "$n" >/dev/null; done
bench_start_velto "$data"
base=http://127.0.0.1:$VELTO_PORT
"$PYTHON" - "$BENCH_WORK/save.json" <<'PY'
import json, sys
words = " ".join("word%d" % i for i in range(1200))
links = " ".join("[[h1]]" if i % 2 else "[[absent%d]]" % i for i in range(40))
json.dump({"page": "linked", "new_text": words + "\n\n" + links}, open(sys.argv[1], "w"))
PY
curl -sf -H 'Content-Type: application/json' --data-binary @"$BENCH_WORK/save.json" "$base/update" |
  grep -q '"success":true' || bench_die "the save of linked failed"
sleep 1.2  # the data folder changed: markings are kept once that has settled
root=$BENCH_WORK/www
for page in "${pages[@]}"; do
  mkdir -p "$root/$page"
  for view in view raw; do
    curl -sf -o "$root/$page/$view" "$base/$page/$view" || bench_die "velto does not answer /$page/$view"
  done
done
[ "$(grep -c 'class="missing"' "$root/linked/view")" -ge 1 ] || bench_die "/linked/view marks no link"
bench_start_nginx "$root"
for page in "${pages[@]}"; do
  for view in view raw; do
    curl -sf -o "$BENCH_WORK/check" "http://127.0.0.1:$NGINX_PORT/$page/$view" &&
      cmp -s "$BENCH_WORK/check" "$root/$page/$view" || bench_die "nginx does not serve the same bytes for /$page/$view"
  done
done
for page in "${pages[@]}"; do
  for view in view raw; do
    bench_pair "velto-$view-$page" "$base/$page/$view" "nginx-$view-$page" "http://127.0.0.1:$NGINX_PORT/$page/$view"
  done
done
echo "== summary (load:$(bench_load))"
for page in "${pages[@]}"; do
  for view in view raw; do
    bench_figure "/$page/$view body" "$(wc -c <"$root/$page/$view")" bytes
  done
  bench_view_goals "$page" "$page"
done
