#!/usr/bin/env bash
# Static assets: GET /static/js/jquery-1.8.3.js (266,057 bytes, the largest asset) without and
# with "Accept-Encoding: gzip", beside nginx serving the same file (with gzip_static and the
# same gzip stream for the compressed case), in one run with the same wrk threads and
# connections. Goal: velto at least 0.7 of nginx's requests/s in both cases.
#
#   bench/static.sh [build folder]      (default build; see bench/lib.sh for the settings)
source "$(dirname "$0")/lib.sh"
bench_init static "$@"
asset=static/js/jquery-1.8.3.js
bench_start_velto
root=$BENCH_WORK/www
mkdir -p "$root/static/js"
curl -sf -o "$root/$asset" "http://127.0.0.1:$VELTO_PORT/$asset"
# The stream velto sends to a client that accepts gzip, when it does; else gzip -9 of the file.
curl -sf -H 'Accept-Encoding: gzip' -D "$BENCH_WORK/gz-head" -o "$root/$asset.gz" \
  "http://127.0.0.1:$VELTO_PORT/$asset"
if grep -qi '^content-encoding: *gzip' "$BENCH_WORK/gz-head"; then
  bench_figure "velto answers Accept-Encoding: gzip with" "the stored gzip stream"
else
  bench_figure "velto answers Accept-Encoding: gzip with" "the plain bytes"
  gzip -9 -n -c "$root/$asset" >"$root/$asset.gz"
fi
bench_figure "$asset plain / gzip" "$(wc -c <"$root/$asset") / $(wc -c <"$root/$asset.gz")" bytes
bench_start_nginx "$root" "gzip_static on; gzip_vary on;"
curl -sf -H 'Accept-Encoding: gzip' -D "$BENCH_WORK/ngx-head" -o /dev/null "http://127.0.0.1:$NGINX_PORT/$asset"
grep -qi '^content-encoding: *gzip' "$BENCH_WORK/ngx-head" || bench_die "nginx does not send the .gz file"

bench_pair velto-plain "http://127.0.0.1:$VELTO_PORT/$asset" \
           nginx-plain "http://127.0.0.1:$NGINX_PORT/$asset"
bench_pair velto-gzip "http://127.0.0.1:$VELTO_PORT/$asset" \
           nginx-gzip "http://127.0.0.1:$NGINX_PORT/$asset" -H "Accept-Encoding: gzip"

echo "== summary (load:$(bench_load))"
for s in velto-plain nginx-plain velto-gzip nginx-gzip; do
  bench_figure "$s requests/s" "$(bench_rps $s)"
  bench_figure "$s p50 / p99" "$(bench_p50 $s) / $(bench_p99 $s)" us
done
bench_goal "plain requests/s velto/nginx" \
  "$(bench_round_ratio velto-plain nginx-plain)" ">=" 0.7
bench_goal "gzip requests/s velto/nginx" \
  "$(bench_round_ratio velto-gzip nginx-gzip)" ">=" 0.7
bench_plot "static 266 KB" velto velto-plain
bench_plot "static 266 KB" nginx nginx-plain
bench_plot "static 266 KB gzip" velto velto-gzip
bench_plot "static 266 KB gzip" nginx nginx-gzip
