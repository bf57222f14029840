#!/usr/bin/env bash
# POST /update, the editor's autosave: a 10 KB text with a one-word change per request (each
# request records a new edit; fsync on, as always), on pages that already hold 100 edits:
#   - 16 pages at 16 connections (one connection per page),
#   - one page at 16 connections (serialised by the page's lock),
#   - one connection alone.
# The 16 pages and the one connection each run beside nginx answering the same POST with the
# bytes of velto's reply (a static file), as the ceiling.
# Goal: 16 pages at least 10x the one-connection rate (saving scales with cores).
#
#   bench/update.sh [build folder]      (default build; see bench/lib.sh for the settings)
source "$(dirname "$0")/lib.sh"
bench_init update "$@"
pages=16
bench_seed "$BENCH_WORK/data" savepage 10240 100 10 "$pages" >/dev/null
bench_start_velto
curl -sf -o "$BENCH_WORK/text" "http://127.0.0.1:$VELTO_PORT/savepage0/raw"
bench_figure "text of each page" "$(wc -c <"$BENCH_WORK/text")" bytes

lua=$(bench_update_lua savepage "$BENCH_WORK/text")

url=http://127.0.0.1:$VELTO_PORT/update
bench_ceiling save.json "$url" -H 'Content-Type: application/json' --data-binary \
  "$("$PYTHON" -c 'import json, sys; print(json.dumps({"page": "savepage15", "new_text": open(sys.argv[1]).read() + " ceiling"}))' "$BENCH_WORK/text")"
grep -q '"success":true' "$BENCH_WORK/www/ceiling/save.json" || bench_die "the save for the ceiling failed"
bench_start_ceiling
bench_group sixteen-pages "$url" nginx-sixteen-pages "$(bench_ceiling_url save.json)" -- -t16 -c16 -s "$lua"
ONE_PAGE=1 bench_rounds one-page "$url" -t16 -c16 -s "$lua"
bench_group one-connection "$url" nginx-one-connection "$(bench_ceiling_url save.json)" -- -t1 -c1 -s "$lua"

echo "== summary (load:$(bench_load))"
for s in sixteen-pages one-page one-connection nginx-sixteen-pages nginx-one-connection; do
  bench_figure "$s requests/s" "$(bench_rps $s)"
  bench_figure "$s p50 / p99" "$(bench_p50 $s) / $(bench_p99 $s)" us
  [[ $s == nginx-* ]] || bench_figure "$s failed saves" "$(awk '/failed saves/ {print $3}' "$BENCH_OUT/$BENCH_NAME/$s.out")"
done
for s in sixteen-pages one-connection; do
  bench_figure "$s requests/s velto/nginx" "$(bench_round_ratio $s nginx-$s)"
  bench_plot "save, ${s/-/ }" velto $s
  bench_plot "save, ${s/-/ }" nginx nginx-$s
done
bench_figure "16 pages / one page at 16 connections" \
  "$(bench_ratio "$(bench_rps sixteen-pages)" "$(bench_rps one-page)")"
bench_goal "16 pages / one connection" \
  "$(bench_ratio "$(bench_rps sixteen-pages)" "$(bench_rps one-connection)")" ">=" 10
/usr/bin/python3 - "$BENCH_WORK/data" <<'PY'
import json, os, sys
folder = sys.argv[1]
edits = [len(json.load(open(os.path.join(folder, f)))["Text"]["Diffs"])
         for f in os.listdir(folder) if f.endswith(".json")]
print("   page files: %d, edits per page %d..%d (100 before the run)" % (len(edits), min(edits), max(edits)))
PY
