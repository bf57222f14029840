#!/usr/bin/env bash
# Load benchmark of the GET /<page> redirect: velto (access log on, to a file) beside nginx
# answering the same 302 (`return 302`, access log on), in one run with the same wrk threads
# and connections. Goal: velto at least 0.8 of nginx's requests/s, p99 latency within 2x.
# Traffic goes to loopback only and is bounded in time.
#
#   bench/redirect.sh [build folder]
#   (default: build; DURATION=10s THREADS=8 CONNECTIONS=64 ROUNDS=3)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
binary=$build/velto
[ -x "$binary" ] || { echo "redirect.sh: no velto binary under $build (build it first)" >&2; exit 1; }
for tool in wrk nginx curl; do
  command -v "$tool" >/dev/null || [ -x "/usr/sbin/$tool" ] ||
    { echo "redirect.sh: $tool is missing" >&2; exit 1; }
done
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
duration=${DURATION:-10s}
threads=${THREADS:-8}
connections=${CONNECTIONS:-64}
path=/SomePage

free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
velto_port=$(free_port)
nginx_port=$(free_port)

work=$(mktemp -d)
velto_pid=
nginx_pid=
cleanup() {
  for pid in $velto_pid $nginx_pid; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT

wait_for() {
  for _ in $(seq 100); do
    curl -s -o /dev/null "http://127.0.0.1:$1$path" && return 0
    sleep 0.1
  done
  echo "redirect.sh: nothing answers on port $1" >&2
  exit 1
}

"$binary" --host 127.0.0.1 --port "$velto_port" --data "$work/data" \
  >"$work/velto-access.log" 2>"$work/velto-error.log" &
velto_pid=$!

cat >"$work/nginx.conf" <<CONF
daemon off;
worker_processes auto;
pid $work/nginx.pid;
error_log $work/nginx-error.log warn;
events { worker_connections 4096; }
http {
  access_log $work/nginx-access.log;
  client_body_temp_path $work/nginx-body;
  proxy_temp_path $work/nginx-proxy;
  fastcgi_temp_path $work/nginx-fastcgi;
  uwsgi_temp_path $work/nginx-uwsgi;
  scgi_temp_path $work/nginx-scgi;
  absolute_redirect off;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$nginx_port;
    location / { return 302 \$uri/edit; }
  }
}
CONF
"$nginx_bin" -p "$work" -c "$work/nginx.conf" -e "$work/nginx-error.log" &
nginx_pid=$!

wait_for "$velto_port"
wait_for "$nginx_port"
for port in "$velto_port" "$nginx_port"; do
  echo "== redirect check on port $port:"
  curl -s -o /dev/null -w '   %{http_code} Location: %{redirect_url}\n' "http://127.0.0.1:$port$path"
done

# Alternate the two servers over ROUNDS rounds so that both see the same machine load (other
# work on the host changes it from second to second), and compare the medians.
rounds=${ROUNDS:-3}
run() {  # name port round
  wrk -t"$threads" -c"$connections" -d"$duration" --latency "http://127.0.0.1:$2$path" \
    >"$work/$1.$3.out"
}
# wrk prints latencies as 1.23ms, 456.78us or 1.02s; convert to microseconds.
rps() { awk '/Requests\/sec/ {print $2}' "$1"; }
p99() {
  awk '$1 == "99%" {v = $2; u = 1;
       if (v ~ /ms$/) { u = 1000 } else if (v ~ /us$/) { u = 1 } else if (v ~ /s$/) { u = 1000000 }
       sub(/[a-z]+$/, "", v); printf "%.1f\n", v * u}' "$1"
}
median() { sort -g | awk '{a[NR] = $1} END {print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2}'; }

echo
echo "== GET $path, wrk -t$threads -c$connections -d$duration, $rounds alternating rounds"
for round in $(seq "$rounds"); do
  run velto "$velto_port" "$round"
  run nginx "$nginx_port" "$round"
  printf '   round %d: velto %10s req/s p99 %9s us | nginx %10s req/s p99 %9s us\n' "$round" \
    "$(rps "$work/velto.$round.out")" "$(p99 "$work/velto.$round.out")" \
    "$(rps "$work/nginx.$round.out")" "$(p99 "$work/nginx.$round.out")"
done
echo
echo "== last velto round in full"
cat "$work/velto.$rounds.out"
echo "== last nginx round in full"
cat "$work/nginx.$rounds.out"

v_rps=$(for r in $(seq "$rounds"); do rps "$work/velto.$r.out"; done | median)
n_rps=$(for r in $(seq "$rounds"); do rps "$work/nginx.$r.out"; done | median)
v_p99=$(for r in $(seq "$rounds"); do p99 "$work/velto.$r.out"; done | median)
n_p99=$(for r in $(seq "$rounds"); do p99 "$work/nginx.$r.out"; done | median)
echo
echo "== summary: medians of $rounds rounds ($connections connections, $threads wrk threads, $duration each)"
printf '   velto  %12.0f req/s   p99 %10s us   (access log lines: %s)\n' "$v_rps" "$v_p99" \
  "$(wc -l <"$work/velto-access.log")"
printf '   nginx  %12.0f req/s   p99 %10s us   (access log lines: %s)\n' "$n_rps" "$n_p99" \
  "$(wc -l <"$work/nginx-access.log")"
awk -v a="$v_rps" -v b="$n_rps" -v c="$v_p99" -v d="$n_p99" 'BEGIN {
  r = a / b; l = c / d;
  printf "   throughput ratio velto/nginx = %.2f (goal >= 0.80: %s)\n", r, (r >= 0.8 ? "met" : "MISSED");
  printf "   p99 ratio velto/nginx        = %.2f (goal <= 2.00: %s)\n", l, (l <= 2.0 ? "met" : "MISSED");
}'
