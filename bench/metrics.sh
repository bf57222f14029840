#!/usr/bin/env bash
# The cost of --metrics on the request path: velto without it beside velto with it (each with
# its access log on, to a file), in one run with the same wrk threads and connections,
# alternating over ROUNDS rounds, on the cheapest route (the GET /<page> redirect, where the
# counting is the largest share of the work) and on a page view, with nginx answering the same
# bytes (a static file; `return 302` for the redirect) as a third member of each round, as the
# ceiling. Goal: with metrics at least 0.95 of the requests/s without.
#
#   bench/metrics.sh [build folder]      (default build; see bench/lib.sh for the settings)
source "$(dirname "$0")/lib.sh"
bench_init metrics "$@"
mkdir -p "$BENCH_WORK/plain" "$BENCH_WORK/counted"
bench_seed "$BENCH_WORK/plain" Notes 10000 20 >/dev/null
bench_seed "$BENCH_WORK/counted" Notes 10000 20 >/dev/null
bench_start_velto "$BENCH_WORK/plain"
plain=$VELTO_PORT
metrics_port=$(bench_free_port)
bench_start_velto "$BENCH_WORK/counted" --metrics "127.0.0.1:$metrics_port"
counted=$VELTO_PORT
curl -sf "http://127.0.0.1:$metrics_port/metrics" >/dev/null || bench_die "no metrics listener"

bench_ceiling view "http://127.0.0.1:$plain/Notes/view"
bench_start_ceiling 'location = /SomePage { return 302 $uri/edit; }'
bench_group plain-redirect "http://127.0.0.1:$plain/SomePage" \
  counted-redirect "http://127.0.0.1:$counted/SomePage" nginx-redirect "http://127.0.0.1:$NGINX_PORT/SomePage"
bench_group plain-view "http://127.0.0.1:$plain/Notes/view" \
  counted-view "http://127.0.0.1:$counted/Notes/view" nginx-view "$(bench_ceiling_url view)"
counted_requests=$(curl -sf "http://127.0.0.1:$metrics_port/metrics" |
  awk '/^velto_http_requests_total/ {n += $NF} END {printf "%d", n}')

echo "== summary (load:$(bench_load))"
for s in plain-redirect counted-redirect nginx-redirect plain-view counted-view nginx-view; do
  bench_figure "$s requests/s" "$(bench_rps $s)"
  bench_figure "$s p50 / p99" "$(bench_p50 $s) / $(bench_p99 $s)" us
done
for s in redirect view; do
  bench_figure "$s with metrics: requests/s velto/nginx" "$(bench_round_ratio counted-$s nginx-$s)"
  bench_plot "$s with --metrics" velto counted-$s
  bench_plot "$s with --metrics" nginx nginx-$s
done
bench_figure "requests counted by the metrics" "$counted_requests"
bench_goal "redirect requests/s with/without metrics" \
  "$(bench_round_ratio counted-redirect plain-redirect)" ">=" 0.95
bench_goal "view requests/s with/without metrics" \
  "$(bench_round_ratio counted-view plain-view)" ">=" 0.95
