#!/usr/bin/env bash
# The PostgreSQL store against the file store, side by side in one run, on a PostgreSQL server
# of the benchmark's own (Debian's postgresql, initdb into the work folder, Unix socket only,
# fsync and synchronous commit on, as a deployment would run it):
#   - GET /benchpage/view of a 10 KB page with 100 edits, on each store;
#   - POST /update on 16 pages at 16 connections (bench/update.sh's autosave), on each store;
#   - the same saves on the database through 1 and through 3 velto processes (16 connections
#     in all, each process its share of the pages), each process held to CORES_EACH cores
#     (default 4) as if on a machine of its own: one process already uses every core it has,
#     so on one shared machine more processes add nothing.
# The view and the saves on 16 pages run beside nginx answering with the same bytes (a static
# file, for GET and POST), as the ceiling.
# Goal: 3 processes at least 2.5x the saves of one. (The listing of 10,000 rows is timed by
# page_pg_bench.)
#
#   bench/postgres.sh [build folder]      (default build; see bench/lib.sh for the settings)
source "$(dirname "$0")/lib.sh"
bench_init postgres "$@"
PG_BIN=${VELTO_PG_BIN:-/usr/lib/postgresql/15/bin}
[ -x "$PG_BIN/initdb" ] ||
  bench_die "no PostgreSQL server programs in $PG_BIN: install the Debian package postgresql"
bench_start_postgres "$PG_BIN"
url=$PG_URL

data=$BENCH_WORK/data
bench_seed "$data" benchpage 10240 100 >/dev/null
bench_seed "$data" savepage 10240 100 10 16 >/dev/null
"$VELTO_BIN" copy --from "$data" --to "$url" >/dev/null
bench_start_velto "$data"
files=http://127.0.0.1:$VELTO_PORT
bench_start_velto "$data" --store "$url"
db=http://127.0.0.1:$VELTO_PORT
curl -sf -o "$BENCH_WORK/text" "$db/savepage0/raw"
cmp -s <(curl -sf "$files/benchpage/view") <(curl -sf "$db/benchpage/view") ||
  bench_die "the two stores serve different views"

lua=$(bench_update_lua savepage "$BENCH_WORK/text")
bench_ceiling view "$db/benchpage/view"
bench_ceiling save.json "$db/update" -H 'Content-Type: application/json' \
  --data-binary '{"page":"ceiling","new_text":"the reply of a save"}'
bench_start_ceiling
bench_group view-files "$files/benchpage/view" view-postgres "$db/benchpage/view" \
  nginx-view "$(bench_ceiling_url view)"
bench_group save-files "$files/update" save-postgres "$db/update" \
  nginx-save "$(bench_ceiling_url save.json)" -- -t16 -c16 -s "$lua"

# Scale-out as on separate machines: each process on its own CORES_EACH cores (taskset; the
# one process of the 1-process runs on the first set), two more processes on the database, and
# each of the three gets its share of the 16 pages.
cores_each=${CORES_EACH:-4}
db_pid=$VELTO_PID
taskset -a -pc "0-$((cores_each - 1))" "$db_pid" >/dev/null
bench_start_velto "$data" --store "$url"
db2=http://127.0.0.1:$VELTO_PORT
taskset -a -pc "$cores_each-$((2 * cores_each - 1))" "$VELTO_PID" >/dev/null
bench_start_velto "$data" --store "$url"
db3=http://127.0.0.1:$VELTO_PORT
taskset -a -pc "$((2 * cores_each))-$((3 * cores_each - 1))" "$VELTO_PID" >/dev/null
bench_figure "cores of each process (1 vs 3 processes)" "$cores_each"
for r in $(seq "$ROUNDS"); do
  bench_wrk "one-process.r$r" "$db/update" -t16 -c16 -s "$lua"
  echo "-- three-processes.r$r"
  pids=()
  for part in "a 0 6 $db" "b 6 5 $db2" "c 11 5 $db3"; do
    set -- $part
    FIRST_PAGE=$2 wrk -t"$3" -c"$3" -d"$DURATION" -s "$lua" "$4/update" \
      >"$BENCH_OUT/$BENCH_NAME/three-$1.r$r.out" 2>&1 &
    pids+=($!)
  done
  wait "${pids[@]}"
  sum=$(cat "$BENCH_OUT/$BENCH_NAME"/three-[abc].r$r.out | awk '/Requests\/sec/ {s += $2} END {printf "%.2f", s}')
  printf 'Requests/sec: %s\n' "$sum" >"$BENCH_OUT/$BENCH_NAME/three-processes.r$r.out"
  grep -h "failed saves" "$BENCH_OUT/$BENCH_NAME"/three-[abc].r$r.out | sed 's/^/   /'
  echo "   Requests/sec: $sum"
done

echo "== summary (load:$(bench_load))"
for s in view-files view-postgres nginx-view save-files save-postgres nginx-save; do
  bench_figure "$s requests/s" "$(bench_rps $s)"
  bench_figure "$s p50 / p99" "$(bench_p50 $s) / $(bench_p99 $s)" us
done
for s in view save; do
  bench_figure "$s postgres: requests/s velto/nginx" "$(bench_round_ratio $s-postgres nginx-$s)"
  bench_plot "$s, PostgreSQL store" velto $s-postgres
  bench_plot "$s, PostgreSQL store" nginx nginx-$s
done
bench_figure "view postgres / files" "$(bench_round_ratio view-postgres view-files)"
bench_figure "save postgres / files" "$(bench_round_ratio save-postgres save-files)"
bench_goal "saves on 16 pages, 3 processes / 1 process" \
  "$(bench_round_ratio three-processes one-process)" ">=" 2.5
