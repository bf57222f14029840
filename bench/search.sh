#!/usr/bin/env bash
# Search over 10,000 pages of about 2 KB (bench/velto_search_seed: varied words with natural
# frequencies, three wiki links each):
#   - a full rebuild of the index (`velto reindex`), ROUNDS times;
#   - POST /search at one connection, cycling through single words from common to rare, pairs,
#     phrases and prefixes; and GET /ls/view?q= for a common word;
#   - saves (POST /update, 16 pages of 2 KB with 100 edits, one connection each, and one
#     connection alone) on velto with the index beside velto with --no-search, each on its own
#     copy of the wiki, alternating over SAVE_ROUNDS rounds (default 5: saves wait on the disk,
#     which the machine's other work shares, so a ratio of one round swings by a fifth).
#   - with a PostgreSQL server of the benchmark's own (Debian's postgresql, as bench/postgres.sh;
#     SEARCH_DATABASE=0 leaves it out): the same wiki copied into the database store, its search
#     columns filled by `velto --store URL reindex` (the database's full rebuild), and the same
#     query mix through PostgreSQL's full-text search at one connection.
# Goals: rebuild under 10 s; query p50 under 5 ms; saves with the index at least 0.9 of the
# requests/s without.
#
#   bench/search.sh [build folder]      (default build; see bench/lib.sh for the settings)
source "$(dirname "$0")/lib.sh"
bench_init search "$@"
SEARCH_SEED_BIN=$BENCH_BUILD/bench/velto_search_seed
[ -x "$SEARCH_SEED_BIN" ] || bench_die "no $SEARCH_SEED_BIN (build the target velto_search_seed)"
pages=10000
"$SEARCH_SEED_BIN" "$BENCH_WORK/data" "$pages" 2048 "$BENCH_WORK/queries"
bench_seed "$BENCH_WORK/data" savepage 2048 100 10 16 >/dev/null
bench_figure "page files" "$(find "$BENCH_WORK/data" -name '*.json' | wc -l)"
bench_figure "page files, bytes" "$(du -sb "$BENCH_WORK/data" | cut -f1)"

# The rebuild: the program's own report of its time, and the wall time around it.
for r in $(seq "$ROUNDS"); do
  t0=$(date +%s.%N)
  "$VELTO_BIN" --data "$BENCH_WORK/data" reindex >"$BENCH_OUT/$BENCH_NAME/reindex.r$r.out" ||
    bench_die "reindex failed: $(cat "$BENCH_OUT/$BENCH_NAME/reindex.r$r.out")"
  t1=$(date +%s.%N)
  awk -v a="$t0" -v b="$t1" 'BEGIN {printf "%.2f\n", b - a}' >>"$BENCH_WORK/rebuild-seconds"
  echo "   round $r: $(cat "$BENCH_OUT/$BENCH_NAME/reindex.r$r.out")"
done
rebuild=$(sort -g "$BENCH_WORK/rebuild-seconds" | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)]}')
bench_figure "index folder, bytes" "$(du -sb "$BENCH_WORK/data/.search-index" | cut -f1)"
cp -a "$BENCH_WORK/data" "$BENCH_WORK/data-off"
rm -rf "$BENCH_WORK/data-off/.search-index"

bench_start_velto "$BENCH_WORK/data"
on=$VELTO_PORT
on_pid=$VELTO_PID
bench_start_velto "$BENCH_WORK/data-off" --no-search
off=$VELTO_PORT
curl -sf -o "$BENCH_WORK/text" "http://127.0.0.1:$on/savepage0/raw"
found=$(curl -sf -X POST -d '{"q":"baba"}' "http://127.0.0.1:$on/search" | head -c 40)
case $found in '{"message":"50 found"'*) ;; *) bench_die "search does not answer: $found" ;; esac

# Queries: each request the next line of the queries file.
query_lua=$(bench_lua query <<LUA
local queries = {}
for line in io.lines("$BENCH_WORK/queries") do
  table.insert(queries, '{"q":"' .. line:gsub('\\\\', '\\\\\\\\'):gsub('"', '\\\\"') .. '"}')
end
local n = 0
failures = 0
request = function()
  n = n % #queries + 1
  return wrk.format("POST", "/search", {["Content-Type"] = "application/json"}, queries[n])
end
response = function(status, headers, body)
  if status ~= 200 or not body:find('"success":true', 1, true) then failures = failures + 1 end
end
done = function(summary, latency, requests)
  io.write(string.format("failed searches: %d\n", failures))
end
LUA
)
bench_figure "queries in the mix" "$(wc -l <"$BENCH_WORK/queries")"
bench_time query "http://127.0.0.1:$on/search" -s "$query_lua"
bench_time listing-search "http://127.0.0.1:$on/ls/view?q=beba"

# Saves: each thread posts the text of its page with a word of its own at the middle, so every
# request records a new edit (bench_update_lua, one page per connection).
save_lua=$(bench_update_lua savepage "$BENCH_WORK/text")
save_rounds=${SAVE_ROUNDS:-5}
ROUNDS=$save_rounds bench_pair saves-on "http://127.0.0.1:$on/update" \
  saves-off "http://127.0.0.1:$off/update" -t16 -c16 -s "$save_lua"
ROUNDS=$save_rounds bench_pair save-on "http://127.0.0.1:$on/update" \
  save-off "http://127.0.0.1:$off/update" -t1 -c1 -s "$save_lua"
# Every save reached the index: the word of the last save of savepage0 finds it.
last=$(curl -sf "http://127.0.0.1:$on/savepage0/raw" | grep -o 't0n[0-9]*' | head -n 1)
for _ in $(seq 200); do
  curl -sf -X POST -d "{\"q\":\"$last\"}" "http://127.0.0.1:$on/search" |
    grep -q '"page":"savepage0"' && break
  sleep 0.05
done
curl -sf -X POST -d "{\"q\":\"$last\"}" "http://127.0.0.1:$on/search" |
  grep -q '"page":"savepage0"' || bench_die "the last save ($last) was not indexed after 10 s"
bench_figure "velto with the index: resident memory" "$(bench_rss_kb "$on_pid")" KiB

# The database store: the wiki copied in, its columns filled, the same queries.
PG_BIN=${VELTO_PG_BIN:-/usr/lib/postgresql/15/bin}
database=0
if [ "${SEARCH_DATABASE:-1}" != 0 ] && [ -x "$PG_BIN/initdb" ]; then
  database=1
  bench_start_postgres "$PG_BIN"
  url=$PG_URL
  "$VELTO_BIN" copy --from "$BENCH_WORK/data-off" --to "$url" >/dev/null
  for r in $(seq "$ROUNDS"); do
    t0=$(date +%s.%N)
    "$VELTO_BIN" --store "$url" reindex >"$BENCH_OUT/$BENCH_NAME/reindex-db.r$r.out" ||
      bench_die "reindex of the database failed: $(cat "$BENCH_OUT/$BENCH_NAME/reindex-db.r$r.out")"
    t1=$(date +%s.%N)
    awk -v a="$t0" -v b="$t1" 'BEGIN {printf "%.2f\n", b - a}' >>"$BENCH_WORK/rebuild-db-seconds"
    echo "   round $r: $(cat "$BENCH_OUT/$BENCH_NAME/reindex-db.r$r.out")"
  done
  bench_start_velto "$BENCH_WORK/data-off" --store "$url"
  db=$VELTO_PORT
  found=$(curl -sf -X POST -d '{"q":"baba"}' "http://127.0.0.1:$db/search" | head -c 40)
  case $found in '{"message":"50 found"'*) ;; *) bench_die "the database search does not answer: $found" ;; esac
  bench_time query-db "http://127.0.0.1:$db/search" -s "$query_lua"
fi

echo "== summary (load:$(bench_load))"
bench_figure "rebuild, each round" "$(tr '\n' ' ' <"$BENCH_WORK/rebuild-seconds")" s
bench_goal "rebuild of $pages pages, s (median)" "$rebuild" "<" 10
for s in query listing-search; do
  bench_figure "$s p50 / p99" "$(bench_p50 $s) / $(bench_p99 $s)" us
  bench_figure "$s requests/s at one connection" "$(bench_rps $s)"
done
bench_figure "failed searches" "$(awk '/failed searches/ {print $3}' "$BENCH_OUT/$BENCH_NAME/query.out")"
bench_goal "query p50 at one connection, us" "$(bench_p50 query)" "<" 5000
for s in saves-on saves-off save-on save-off; do
  bench_figure "$s requests/s" "$(bench_rps $s)"
  bench_figure "$s p50 / p99" "$(bench_p50 $s) / $(bench_p99 $s)" us
  bench_figure "$s failed saves" "$(awk '/failed saves/ {print $3}' "$BENCH_OUT/$BENCH_NAME/$s.out")"
done
bench_goal "saves at 16 connections, with/without index (median)" \
  "$(ROUNDS=$save_rounds bench_round_ratio saves-on saves-off)" ">=" 0.9
bench_goal "saves at one connection, with/without index (median)" \
  "$(ROUNDS=$save_rounds bench_round_ratio save-on save-off)" ">=" 0.9
for r in $(seq "$save_rounds"); do
  bench_figure "saves at 16 connections, round $r ratio" \
    "$(bench_ratio "$(bench_rps saves-on.r$r)" "$(bench_rps saves-off.r$r)")"
done
if [ "$database" = 1 ]; then
  bench_figure "database: rebuild, each round" "$(tr '\n' ' ' <"$BENCH_WORK/rebuild-db-seconds")" s
  bench_figure "database: query p50 / p99" "$(bench_p50 query-db) / $(bench_p99 query-db)" us
  bench_figure "database: query requests/s at one connection" "$(bench_rps query-db)"
  bench_figure "database: failed searches" \
    "$(awk '/failed searches/ {print $3}' "$BENCH_OUT/$BENCH_NAME/query-db.out")"
  bench_figure "database: query p50, database / index" \
    "$(bench_ratio "$(bench_p50 query-db)" "$(bench_p50 query)")"
fi
