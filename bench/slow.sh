#!/usr/bin/env bash
# Page views under slow work: the view workload of bench/view.sh (GET /<page>/view of a 10 KB
# page with 100 edits) alone, then while 30 POST /lock requests are in flight the whole time
# (each a bcrypt hash or check at cost 14, about a second of processor time), in one run; nginx
# serving the view's bytes as a static file runs beside velto in both, as the ceiling (the
# hashes take cores from it too).
# Goal: the view's p99 under the lock requests at most 1.5x its p99 without them.
#
#   bench/slow.sh [build folder]      (default build; see bench/lib.sh for the settings)
source "$(dirname "$0")/lib.sh"
bench_init slow "$@"
page=benchpage
bench_seed "$BENCH_WORK/data" "$page" 10240 100 >/dev/null
bench_start_velto
view=http://127.0.0.1:$VELTO_PORT/$page/view
bench_ceiling view "$view"
bench_start_ceiling

# 30 connections, each posting /lock to a page of its own (locking and unlocking it in turn).
lua=$(bench_lua lock <<'LUA'
local threads = {}
setup = function(thread)
  thread:set("id", #threads)
  table.insert(threads, thread)
end
init = function(args) n = 0; locked = 0 end
request = function()
  n = n + 1
  local body = '{"page":"lock' .. id .. '_' .. (n % 5) .. '","passphrase":"x"}'
  return wrk.format("POST", "/lock", {["Content-Type"] = "application/json"}, body)
end
response = function(status, headers, body)
  if body:find('"success":true', 1, true) then locked = locked + 1 end
end
done = function(summary, latency, requests)
  local n = 0
  for _, t in ipairs(threads) do n = n + t:get("locked") end
  io.write(string.format("lock requests done: %d\n", n))
end
LUA
)

secs=${DURATION%s}
lock_time=$((secs * 2 + 4))s
for r in $(seq "$ROUNDS"); do
  bench_wrk "alone.r$r" "$view"
  bench_wrk "nginx-alone.r$r" "$(bench_ceiling_url view)"
  # The lock requests start first and outlast the view run; 30 threads, one connection each.
  wrk -t30 -c30 -d"$lock_time" --timeout 60s -s "$lua" "http://127.0.0.1:$VELTO_PORT/lock" \
    >"$BENCH_OUT/$BENCH_NAME/locks.r$r.out" 2>&1 &
  lock_pid=$!
  BENCH_PIDS+=("$lock_pid")
  sleep 2
  bench_wrk "under-locks.r$r" "$view"
  bench_wrk "nginx-under-locks.r$r" "$(bench_ceiling_url view)"
  kill "$lock_pid" 2>/dev/null || true
  wait "$lock_pid" 2>/dev/null || true
done
for s in alone under-locks nginx-alone nginx-under-locks; do bench_keep_best $s; done

echo "== summary (load:$(bench_load))"
for s in alone under-locks nginx-alone nginx-under-locks; do
  bench_figure "$s requests/s" "$(bench_rps $s)"
  bench_figure "$s p50 / p99" "$(bench_p50 $s) / $(bench_p99 $s)" us
done
for s in alone under-locks; do
  bench_figure "$s requests/s velto/nginx" "$(bench_round_ratio $s nginx-$s)"
  bench_figure "$s p99 velto/nginx" "$(bench_round_ratio $s nginx-$s p99)"
done
bench_figure "nginx view p99 under 30 /lock / alone" \
  "$(bench_ratio "$(bench_p99 nginx-under-locks)" "$(bench_p99 nginx-alone)")"
bench_plot "view, 30 /lock in flight" velto under-locks
bench_plot "view, 30 /lock in flight" nginx nginx-under-locks
bench_figure "lock requests answered while viewing" \
  "$(grep -c . "$BENCH_WORK/velto-access.log" >/dev/null; grep -c '"/lock"' "$BENCH_WORK/velto-access.log")"
bench_goal "view p99 under 30 /lock / alone" \
  "$(bench_ratio "$(bench_p99 under-locks)" "$(bench_p99 alone)")" "<=" 1.5
bench_figure "view requests/s under 30 /lock / alone" \
  "$(bench_ratio "$(bench_rps under-locks)" "$(bench_rps alone)")"
