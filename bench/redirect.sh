#!/usr/bin/env bash
# The GET /<page> redirect: velto (access log on, to a file) beside nginx answering the same
# 302 (`return 302`, access log on), in one run with the same wrk threads and connections,
# alternating over ROUNDS rounds. Goal: velto at least 0.8 of nginx's requests/s, p99 latency
# within 2x.
#
#   bench/redirect.sh [build folder]      (default build; see bench/lib.sh for the settings)
source "$(dirname "$0")/lib.sh"
bench_init redirect "$@"
path=/SomePage
bench_start_velto
mkdir -p "$BENCH_WORK/www"
bench_start_nginx "$BENCH_WORK/www" 'location / { return 302 $uri/edit; }'
for port in "$VELTO_PORT" "$NGINX_PORT"; do
  got=$(curl -s -o /dev/null -w '%{http_code} %{redirect_url}' "http://127.0.0.1:$port$path")
  [ "$got" = "302 http://127.0.0.1:$port$path/edit" ] || bench_die "port $port answers $got"
done

bench_pair velto "http://127.0.0.1:$VELTO_PORT$path" nginx "http://127.0.0.1:$NGINX_PORT$path"

echo "== summary (load:$(bench_load))"
for s in velto nginx; do
  bench_figure "$s requests/s" "$(bench_rps $s)"
  bench_figure "$s p50 / p99" "$(bench_p50 $s) / $(bench_p99 $s)" us
done
bench_goal "redirect requests/s velto/nginx" "$(bench_round_ratio velto nginx)" ">=" 0.8
bench_goal "redirect p99 velto/nginx" "$(bench_round_ratio velto nginx p99)" "<=" 2
bench_plot "redirect" velto velto
bench_plot "redirect" nginx nginx
