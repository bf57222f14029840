#!/usr/bin/env bash
# Page views against the ceiling: GET /<page>/view and GET /<page>/raw of a 10 KB page with 100
# edits, and GET /ls/view over 1,000 pages (2 KB, 10 edits each; every one of their files is
# opened per request), each beside nginx serving the same bytes as a static file, in one run
# with the same wrk threads and connections (velto's access log on, to a file; nginx's too).
# Goals: view at least 0.5 of nginx's requests/s with p99 within 3x; raw at least 0.7. The
# listing has no goal: its figures and its ratio to nginx are recorded.
#
#   bench/view.sh [build folder]      (default build; see bench/lib.sh for the settings)
source "$(dirname "$0")/lib.sh"
bench_init view "$@"
page=benchpage
bench_seed "$BENCH_WORK/data" "$page" 10240 100 >/dev/null
bench_seed "$BENCH_WORK/data" listed 2048 10 10 1000 >/dev/null
bench_start_velto

root=$BENCH_WORK/www
mkdir -p "$root/$page"
curl -sf -o "$root/$page/view" "http://127.0.0.1:$VELTO_PORT/$page/view"
curl -sf -o "$root/$page/raw" "http://127.0.0.1:$VELTO_PORT/$page/raw"
mkdir -p "$root/ls"
curl -sf -o "$root/ls/view" "http://127.0.0.1:$VELTO_PORT/ls/view"
[ "$(grep -c '<tr><td><a href=' "$root/ls/view")" = 1001 ] || bench_die "/ls/view does not list 1,001 pages"
bench_start_nginx "$root"
for path in "$page/view" "$page/raw" ls/view; do
  curl -sf -o "$BENCH_WORK/check" "http://127.0.0.1:$NGINX_PORT/$path" && cmp -s "$BENCH_WORK/check" "$root/$path" ||
    bench_die "nginx does not serve the same bytes for /$path"
  bench_figure "/$path body" "$(wc -c <"$root/$path")" bytes
done

bench_pair velto-view "http://127.0.0.1:$VELTO_PORT/$page/view" \
           nginx-view "http://127.0.0.1:$NGINX_PORT/$page/view"
bench_pair velto-raw "http://127.0.0.1:$VELTO_PORT/$page/raw" \
           nginx-raw "http://127.0.0.1:$NGINX_PORT/$page/raw"
bench_pair velto-ls "http://127.0.0.1:$VELTO_PORT/ls/view" \
           nginx-ls "http://127.0.0.1:$NGINX_PORT/ls/view"

echo "== summary (load:$(bench_load))"
for s in velto-view nginx-view velto-raw nginx-raw velto-ls nginx-ls; do
  bench_figure "$s requests/s" "$(bench_rps $s)"
  bench_figure "$s p50 / p99" "$(bench_p50 $s) / $(bench_p99 $s)" us
  [ "$(bench_errors $s)" = 0 ] || bench_figure "$s errors" "$(bench_errors $s)"
done
bench_goal "view requests/s velto/nginx" \
  "$(bench_round_ratio velto-view nginx-view)" ">=" 0.5
bench_goal "view p99 velto/nginx" \
  "$(bench_round_ratio velto-view nginx-view p99)" "<=" 3
bench_goal "raw requests/s velto/nginx" \
  "$(bench_round_ratio velto-raw nginx-raw)" ">=" 0.7
bench_figure "ls requests/s velto/nginx" "$(bench_round_ratio velto-ls nginx-ls)"
bench_figure "ls p99 velto/nginx" "$(bench_round_ratio velto-ls nginx-ls p99)"
