#!/usr/bin/env bash
# Page views against the ceiling: GET /<page>/view and GET /<page>/raw of a 10 KB page with 100
# edits, each beside nginx serving the same bytes as a static file, in one run with the same
# wrk threads and connections (velto's access log on, to a file; nginx's too).
# Goals: view at least 0.5 of nginx's requests/s with p99 within 3x; raw at least 0.7.
#
#   bench/view.sh [build folder]      (default build; see bench/lib.sh for the settings)
source "$(dirname "$0")/lib.sh"
bench_init view "$@"
page=benchpage
bench_seed "$BENCH_WORK/data" "$page" 10240 100 >/dev/null
bench_start_velto

root=$BENCH_WORK/www
mkdir -p "$root/$page"
curl -sf -o "$root/$page/view" "http://127.0.0.1:$VELTO_PORT/$page/view"
curl -sf -o "$root/$page/raw" "http://127.0.0.1:$VELTO_PORT/$page/raw"
bench_start_nginx "$root"
for cmd in view raw; do
  curl -sf -o "$BENCH_WORK/check" "http://127.0.0.1:$NGINX_PORT/$page/$cmd" && cmp -s "$BENCH_WORK/check" "$root/$page/$cmd" ||
    bench_die "nginx does not serve the same bytes for /$page/$cmd"
  bench_figure "/$page/$cmd body" "$(wc -c <"$root/$page/$cmd")" bytes
done

bench_pair velto-view "http://127.0.0.1:$VELTO_PORT/$page/view" \
           nginx-view "http://127.0.0.1:$NGINX_PORT/$page/view"
bench_pair velto-raw "http://127.0.0.1:$VELTO_PORT/$page/raw" \
           nginx-raw "http://127.0.0.1:$NGINX_PORT/$page/raw"

echo "== summary (load:$(bench_load))"
for s in velto-view nginx-view velto-raw nginx-raw; do
  bench_figure "$s requests/s" "$(bench_rps $s)"
  bench_figure "$s p50 / p99" "$(bench_p50 $s) / $(bench_p99 $s)" us
  [ "$(bench_errors $s)" = 0 ] || bench_figure "$s errors" "$(bench_errors $s)"
done
bench_goal "view requests/s velto/nginx" \
  "$(bench_ratio "$(bench_rps velto-view)" "$(bench_rps nginx-view)")" ">=" 0.5
bench_goal "view p99 velto/nginx" \
  "$(bench_ratio "$(bench_p99 velto-view)" "$(bench_p99 nginx-view)")" "<=" 3
bench_goal "raw requests/s velto/nginx" \
  "$(bench_ratio "$(bench_rps velto-raw)" "$(bench_rps nginx-raw)")" ">=" 0.7
