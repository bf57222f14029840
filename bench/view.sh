#!/usr/bin/env bash
# Page views against the ceiling, each beside nginx serving the same bytes as a static file, in
# one run with the same wrk threads and connections (velto's access log on, to a file; nginx's
# too), the runs of each group alternating over ROUNDS rounds:
#   - GET /<page>/view and /<page>/raw of the benchmark page of the first round (10 KB, 100
#     one-word edits, no links);
#   - the same of pages as people write them: a 10 KB text with a wiki link every 25 words,
#     saved through the editor (each save two edits: the text as typed, then its links
#     rewritten) 1, 100 and 10,000 times, all three ending in the same text, each on a velto of
#     its own (the page is "Notes" in each, so the three views differ only in the version key
#     and one nginx file is the ceiling of all three);
#   - GET /ls/view over 1,000 pages (2 KB, 10 edits each; every file is opened per request).
# Before measuring, three saves posted to /update are held to the seeded page of the same three
# saves (same text, rendering and deltas), so the seeded histories are what the editor makes.
# Goals: view at least 0.8 of nginx's requests/s with p99 within 2x, raw at least 0.9, for
# every page; the page of 10,000 saves at least 0.8 of the rate of the page saved once (view
# and raw). The listing has no goal here: its figures and its ratio to nginx are recorded.
#
#   bench/view.sh [build folder]      (default build; see bench/lib.sh for the settings)
source "$(dirname "$0")/lib.sh"
bench_init view "$@"
page=benchpage
bench_seed "$BENCH_WORK/data" "$page" 10240 100 >/dev/null
bench_seed "$BENCH_WORK/data" listed 2048 10 10 1000 >/dev/null

# The seeded editor saves against the server's own: three saves posted, three seeded.
bench_seed --editor --texts "$BENCH_WORK/typed" "$BENCH_WORK/seeded" EditorCheck 10240 3 >/dev/null
bench_start_velto "$BENCH_WORK/posted"
for n in 0 1 2; do
  "$PYTHON" -c 'import json, sys; print(json.dumps({"page": "EditorCheck", "new_text": open(sys.argv[1]).read()}))' \
    "$BENCH_WORK/typed/$n.txt" |
    curl -sf -H 'Content-Type: application/json' --data-binary @- "http://127.0.0.1:$VELTO_PORT/update" |
    grep -q '"success":true' || bench_die "the editor's save $n was refused"
done
bench_stop_velto
"$PYTHON" - "$BENCH_WORK/seeded" "$BENCH_WORK/posted" <<'PY' || bench_die "the seeded editor saves differ from the server's"
import base64, json, os, sys
name = base64.b32encode(b"editorcheck").decode() + ".json"
seeded, posted = (json.load(open(os.path.join(d, name))) for d in sys.argv[1:3])
deltas = lambda p: [p["Text"]["Diffs"][k] for k in sorted(p["Text"]["Diffs"], key=int)]
assert len(deltas(seeded)) == 6, len(deltas(seeded))
assert deltas(seeded) == deltas(posted)
assert seeded["Text"]["CurrentText"] == posted["Text"]["CurrentText"]
assert seeded["RenderedPage"] == posted["RenderedPage"]
PY
bench_figure "seeded editor saves (3) against POST /update" "same text, rendering and 6 deltas"

bench_start_velto
base=http://127.0.0.1:$VELTO_PORT

# Pages as people write them: one velto each.
saves() { case $1 in 1) echo "1 save" ;; 10000) echo "10,000 saves" ;; *) echo "$1 saves" ;; esac; }
declare -A editor_port
for saves in 1 100 10000; do
  bench_seed --editor --history "$saves" "$BENCH_WORK/notes$saves" Notes 10240 10000 >/dev/null
  bench_figure "Notes, $(saves "$saves"): page file" "$(stat -c %s "$BENCH_WORK/notes$saves/NZXXIZLT.json")" bytes
  bench_start_velto "$BENCH_WORK/notes$saves"
  editor_port[$saves]=$VELTO_PORT
done
notes() { echo "http://127.0.0.1:${editor_port[$1]}/Notes/$2"; }
for command in view raw; do
  curl -sf "$(notes 1 "$command")" | sed 's/var base = "[0-9]*"/var base = ""/' >"$BENCH_WORK/one"
  for saves in 100 10000; do
    cmp -s "$BENCH_WORK/one" <(curl -sf "$(notes "$saves" "$command")" | sed 's/var base = "[0-9]*"/var base = ""/') ||
      bench_die "the $command of Notes differs between 1 and $saves saves beyond its version key"
  done
done

bench_ceiling view "$base/$page/view"
bench_ceiling raw "$base/$page/raw"
bench_ceiling notes-view "$(notes 10000 view)"
bench_ceiling notes-raw "$(notes 10000 raw)"
bench_ceiling ls-view "$base/ls/view"
[ "$(grep -c '<tr><td><a href=' "$BENCH_WORK/www/ceiling/ls-view")" = 1001 ] ||
  bench_die "/ls/view does not list 1,001 pages"
bench_start_ceiling

for command in view raw; do
  bench_group velto-$command "$base/$page/$command" nginx-$command "$(bench_ceiling_url $command)" \
    velto-$command-1 "$(notes 1 $command)" velto-$command-100 "$(notes 100 $command)" \
    velto-$command-10000 "$(notes 10000 $command)" nginx-notes-$command "$(bench_ceiling_url notes-$command)"
done
bench_pair velto-ls "$base/ls/view" nginx-ls "$(bench_ceiling_url ls-view)"

echo "== summary (load:$(bench_load))"
for s in velto-view nginx-view velto-raw nginx-raw velto-view-{1,100,10000} nginx-notes-view \
  velto-raw-{1,100,10000} nginx-notes-raw velto-ls nginx-ls; do
  bench_figure "$s requests/s" "$(bench_rps $s)"
  bench_figure "$s p50 / p99" "$(bench_p50 $s) / $(bench_p99 $s)" us
  [ "$(bench_errors $s)" = 0 ] || bench_figure "$s errors" "$(bench_errors $s)"
done
for command in view raw; do
  [ $command = view ] && least=0.8 || least=0.9
  bench_goal "$command requests/s velto/nginx" "$(bench_round_ratio velto-$command nginx-$command)" ">=" $least
  bench_goal "$command p99 velto/nginx" "$(bench_round_ratio velto-$command nginx-$command p99)" "<=" 2
  for saves in 1 100 10000; do
    bench_goal "$command, $(saves "$saves"): requests/s velto/nginx" \
      "$(bench_round_ratio velto-$command-$saves nginx-notes-$command)" ">=" $least
    bench_goal "$command, $(saves "$saves"): p99 velto/nginx" \
      "$(bench_round_ratio velto-$command-$saves nginx-notes-$command p99)" "<=" 2
  done
  bench_goal "$command requests/s, 10,000 saves / 1 save" \
    "$(bench_round_ratio velto-$command-10000 velto-$command-1)" ">=" 0.8
  bench_figure "$command requests/s, 100 saves / 1 save" "$(bench_round_ratio velto-$command-100 velto-$command-1)"
  bench_plot "$command, 100 edits (no links)" velto velto-$command
  bench_plot "$command, 100 edits (no links)" nginx nginx-$command
  for saves in 1 100 10000; do
    bench_plot "$command, $(saves "$saves")" velto velto-$command-$saves
    bench_plot "$command, $(saves "$saves")" nginx nginx-notes-$command
  done
done
bench_figure "ls requests/s velto/nginx" "$(bench_round_ratio velto-ls nginx-ls)"
bench_figure "ls p99 velto/nginx" "$(bench_round_ratio velto-ls nginx-ls p99)"
bench_plot "listing 1,000" velto velto-ls
bench_plot "listing 1,000" nginx nginx-ls
