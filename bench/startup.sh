#!/usr/bin/env bash
# Start-up and size: the time from starting velto until it accepts a TCP connection on its
# port (median and worst of RUNS starts, an empty data folder each time), beside the same
# measure for nginx serving a static folder; the size of the program file, stripped and not.
# Goal: velto's median under 15 ms.
#
#   bench/startup.sh [build folder]      (default build; RUNS=20)
source "$(dirname "$0")/lib.sh"
bench_init startup "$@"
runs=${RUNS:-20}
mkdir -p "$BENCH_WORK/www"
cat >"$BENCH_WORK/startup.py" <<'PY'
import os, shutil, socket, statistics, subprocess, sys, time

def free_port():
    s = socket.socket(); s.bind(("127.0.0.1", 0)); p = s.getsockname()[1]; s.close(); return p

def start(argv, port):
    t0 = time.perf_counter()
    proc = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = t0 + 10
    while time.perf_counter() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            took = time.perf_counter() - t0
            break
        except OSError:
            time.sleep(0.0005)
    else:
        took = float("nan")
    proc.terminate(); proc.wait()
    return took * 1000

kind, binary, work, runs = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
times = []
for i in range(runs):
    port = free_port()
    if kind == "velto":
        data = os.path.join(work, "data%d" % i)
        argv = [binary, "--host", "127.0.0.1", "--port", str(port), "--data", data]
    else:
        conf = os.path.join(work, "nginx%d.conf" % i)
        with open(conf, "w") as f:
            f.write("daemon off; master_process off; worker_processes 1; pid %s/n%d.pid;\n"
                    "error_log %s/n.err; events {}\nhttp { access_log off; "
                    "client_body_temp_path %s/b; proxy_temp_path %s/p; fastcgi_temp_path %s/f; "
                    "uwsgi_temp_path %s/u; scgi_temp_path %s/s; "
                    "server { listen 127.0.0.1:%d; root %s/www; } }\n"
                    % (work, i, work, work, work, work, work, work, port, work))
        argv = [binary, "-p", work, "-c", conf, "-e", work + "/n.err"]
    times.append(start(argv, port))
print("%.1f %.1f" % (statistics.median(times), max(times)))
PY
read -r v_med v_max < <("$PYTHON" "$BENCH_WORK/startup.py" velto "$VELTO_BIN" "$BENCH_WORK" "$runs")
read -r n_med n_max < <("$PYTHON" "$BENCH_WORK/startup.py" nginx "$NGINX_BIN" "$BENCH_WORK" "$runs")
echo "== summary (load:$(bench_load))"
bench_figure "velto start until it accepts: median / worst" "$v_med / $v_max" ms
bench_figure "start until it accepts, median velto/nginx" "$(bench_ratio "$v_med" "$n_med")"
bench_goal "velto start until it accepts, median (ms)" "$v_med" "<" 15
bench_figure "nginx (one worker) likewise: median / worst" "$n_med / $n_max" ms
strip -o "$BENCH_WORK/velto.stripped" "$VELTO_BIN"
bench_figure "velto program file as built" "$(stat -c %s "$VELTO_BIN")" bytes
bench_figure "velto program file stripped" "$(stat -c %s "$BENCH_WORK/velto.stripped")" bytes
# The generated asset table notes each asset as "<name>: <n> bytes, <m> compressed".
bench_figure "embedded assets: plain / stored gzip" "$(awk '/^\/\/ .*: [0-9]+ bytes, [0-9]+ compressed$/ {
  p += $(NF - 3); g += $(NF - 1) } END {print p " / " g}' "$BENCH_BUILD/src/assets/assets_data.cc")" bytes
