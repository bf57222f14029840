#!/usr/bin/env bash
# Idle connections: the view workload of bench/view.sh (GET /<page>/view of a 10 KB page with
# 100 edits) alone, then while 10,000 idle keep-alive connections are open (each has had one
# request answered and waits for its next; bench/idle_clients.py holds them), in one run; each
# beside nginx serving the view's bytes as a static file (without idle connections of its own).
# Goals: the idle connections add less than 64 MB to velto's resident memory, and the view rate
# stays within 10% of the rate without them.
#
#   bench/idle.sh [build folder]      (default build; see bench/lib.sh for the settings)
source "$(dirname "$0")/lib.sh"
bench_init idle "$@"
count=${IDLE_CONNECTIONS:-10000}
page=benchpage
bench_seed "$BENCH_WORK/data" "$page" 10240 100 >/dev/null
bench_start_velto
view=http://127.0.0.1:$VELTO_PORT/$page/view
bench_ceiling view "$view"
bench_start_ceiling

bench_pair alone "$view" nginx-alone "$(bench_ceiling_url view)"
rss_before=$(bench_rss_kb "$VELTO_PID")
ready=$BENCH_WORK/idle-ready
secs=${DURATION%s}
"$PYTHON" "$BENCH_ROOT/bench/idle_clients.py" "$VELTO_PORT" "$count" $((secs * ROUNDS * 2 + 30)) "$ready" &
idle_pid=$!
BENCH_PIDS+=("$idle_pid")
for _ in $(seq 600); do [ -f "$ready" ] && break; sleep 0.1; done
[ -f "$ready" ] || bench_die "the idle connections did not open"
sleep 1
rss_idle=$(bench_rss_kb "$VELTO_PID")
bench_pair with-idle "$view" nginx-with-idle "$(bench_ceiling_url view)"
rss_after=$(bench_rss_kb "$VELTO_PID")
rm -f "$ready"
wait "$idle_pid" || true

echo "== summary (load:$(bench_load))"
bench_figure "idle connections answered, then held" "$(cat "$ready.tmp" 2>/dev/null || echo "$count")"
for s in alone with-idle nginx-alone nginx-with-idle; do
  bench_figure "$s requests/s" "$(bench_rps $s)"
  bench_figure "$s p50 / p99" "$(bench_p50 $s) / $(bench_p99 $s)" us
done
for s in alone with-idle; do
  bench_figure "$s requests/s velto/nginx" "$(bench_round_ratio $s nginx-$s)"
done
bench_plot "view, $count idle connections" velto with-idle
bench_plot "view, $count idle connections" nginx nginx-with-idle
bench_figure "velto RSS after the view runs alone" $((rss_before / 1024)) MiB
bench_figure "velto RSS with $count idle connections" $((rss_idle / 1024)) MiB
bench_figure "velto RSS after the view runs beside them" $((rss_after / 1024)) MiB
bench_goal "RSS added by $count idle connections (MiB)" \
  "$(awk -v a="$rss_after" -v b="$rss_before" -v c="$rss_idle" 'BEGIN {m = (a > c ? a : c); printf "%.1f\n", (m - b) / 1024}')" "<" 64
bench_goal "view requests/s with idle / alone" \
  "$(bench_ratio "$(bench_rps with-idle)" "$(bench_rps alone)")" ">=" 0.9
