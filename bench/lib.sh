# Shared helpers of the load benchmarks (bench/*.sh); source it, do not run it.
#
#   source "$(dirname "$0")/lib.sh"
#   bench_init view "$@"          # name of the benchmark, then the script's arguments
#   bench_start_velto             # velto on a free loopback port: $VELTO_PORT, $VELTO_PID
#   bench_ceiling view "http://127.0.0.1:$VELTO_PORT/p/view"   # the same bytes, for nginx
#   bench_start_ceiling           # nginx serving them on a free loopback port: $NGINX_PORT
#   bench_pair velto "http://127.0.0.1:$VELTO_PORT/p/view" nginx "$(bench_ceiling_url view)"
#   bench_goal "view rps ratio" "$(bench_round_ratio velto nginx)" ">=" 0.5
#   bench_plot "view" velto velto; bench_plot "view" nginx nginx   # rows of the plot
#
# Every server is started on 127.0.0.1 only and stopped when the script exits; every wrk run
# is bounded by $DURATION. Settings (environment): DURATION (default 4s), THREADS (wrk threads,
# default 8), CONNECTIONS (default 64), ROUNDS (default 3: each side-by-side group of wrk runs
# is repeated; the figures shown are each side's best round, the ratios that meet a goal are
# the median of the rounds' ratios), BENCH_OUT (folder of the raw results, default
# <build>/bench).
#
# Results: bench_goal and bench_figure append tab-separated lines to $BENCH_OUT/<name>.tsv
# (benchmark, figure, value, goal, verdict); bench_plot appends the rows of the plot to
# $BENCH_OUT/<name>.plot (workload, system, requests/s, p99 in microseconds); wrk's outputs stay
# in $BENCH_OUT/<name>/.

set -euo pipefail

BENCH_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
DURATION=${DURATION:-4s}
THREADS=${THREADS:-8}
CONNECTIONS=${CONNECTIONS:-64}
ROUNDS=${ROUNDS:-3}

BENCH_PIDS=()
BENCH_WORK=
VELTO_PORT=
VELTO_PID=
NGINX_PORT=
NGINX_PID=

bench_log() { printf '%s: %s\n' "$BENCH_NAME" "$*" >&2; }
bench_die() { bench_log "$*"; exit 1; }

# bench_init NAME [BUILD]: checks the tools, makes the work folder and the results files.
bench_init() {
  BENCH_NAME=$1
  local build=${2:-build}
  case $build in /*) ;; *) build=$BENCH_ROOT/$build ;; esac
  BENCH_BUILD=$build
  VELTO_BIN=$build/velto
  SEED_BIN=$build/bench/velto_seed
  [ -x "$VELTO_BIN" ] || bench_die "no velto binary under $build (build it first)"
  for tool in wrk curl; do command -v "$tool" >/dev/null || bench_die "$tool is missing"; done
  NGINX_BIN=$(command -v nginx || echo /usr/sbin/nginx)
  PYTHON=/usr/bin/python3
  BENCH_OUT=${BENCH_OUT:-$build/bench}
  mkdir -p "$BENCH_OUT/$BENCH_NAME"
  BENCH_TSV=$BENCH_OUT/$BENCH_NAME.tsv
  : >"$BENCH_TSV"
  BENCH_PLOT=$BENCH_OUT/$BENCH_NAME.plot
  : >"$BENCH_PLOT"
  BENCH_WORK=$(mktemp -d "${TMPDIR:-/tmp}/velto-bench-$BENCH_NAME.XXXXXX")
  chmod 755 "$BENCH_WORK"  # nginx workers run as another user
  trap bench_cleanup EXIT
  trap 'exit 130' INT TERM
  echo "== $BENCH_NAME: $(date -u '+%Y-%m-%d %H:%M:%S UTC'), $(nproc) cores, load:$(bench_load)"
  echo "   wrk -t$THREADS -c$CONNECTIONS -d$DURATION, best of $ROUNDS rounds; binary $VELTO_BIN"
}

bench_cleanup() {
  local pid
  for pid in "${BENCH_PIDS[@]}"; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  [ -n "$BENCH_WORK" ] && [ -z "${BENCH_KEEP:-}" ] && rm -rf "$BENCH_WORK"; true
}

# bench_start_postgres BIN_FOLDER: starts a PostgreSQL server of the benchmark's own (initdb in
# $BENCH_WORK/pg, a Unix socket there only, run as nobody when we are root), stopped with the
# benchmark's cleanup; sets PG_URL to a connection string for it.
bench_start_postgres() {
  local bin=$1
  local pg=$BENCH_WORK/pg
  mkdir -p "$pg"
  as_pg() { if [ "$(id -u)" -eq 0 ]; then runuser -u nobody -- "$@"; else "$@"; fi; }
  if [ "$(id -u)" -eq 0 ]; then chown nobody "$pg"; fi
  as_pg "$bin/initdb" -D "$pg/data" -A trust -U velto --no-instructions -E UTF8 >/dev/null
  printf "listen_addresses = ''\nunix_socket_directories = '%s'\nmax_connections = 300\n" "$pg" \
    >>"$pg/data/postgresql.conf"
  as_pg "$bin/pg_ctl" -D "$pg/data" -w -l "$pg/server.log" start >/dev/null
  BENCH_PG_STOP="as_pg $bin/pg_ctl -D $pg/data -w -m fast stop"
  trap '$BENCH_PG_STOP >/dev/null; bench_cleanup' EXIT
  PG_URL="postgresql://velto@/postgres?host=$pg"
}

# The 1-minute load average, for the record of each run.
bench_load() { awk '{printf " %s %s %s", $1, $2, $3}' /proc/loadavg; }

# A free TCP port on 127.0.0.1.
bench_free_port() {
  "$PYTHON" -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# bench_wait_http PORT PATH: waits up to 10 s for an HTTP answer.
bench_wait_http() {
  local _
  for _ in $(seq 200); do
    curl -s -o /dev/null "http://127.0.0.1:$1$2" && return 0
    sleep 0.05
  done
  bench_die "nothing answers on port $1"
}

# bench_seed [--editor] [--history K] DATA NAME BYTES EDITS [MAJOR_EVERY [COUNT]]: page files
# made by bench/velto_seed (see its options there) in the folder DATA; prints the key of the
# middle edit. What one set of arguments makes is kept in $BENCH_OUT/seeds/ (keyed by the seed
# program's file and the arguments; those of an earlier build are removed) and copied from
# there the next time, since a page of 10,000 saves takes seconds to make; --texts runs the
# seed program every time.
bench_seed() {
  [ -x "$SEED_BIN" ] || bench_die "no $SEED_BIN (build the target velto_seed)"
  local options=() rest=() data= keep=1
  while [ $# -gt 0 ]; do
    case $1 in
      --texts) keep= options+=("$1" "$2"); shift ;;
      --history) options+=("$1" "$2"); shift ;;
      --*) options+=("$1") ;;
      *) if [ -z "$data" ]; then data=$1; else rest+=("$1"); fi ;;
    esac
    shift
  done
  if [ -z "$keep" ]; then
    "$SEED_BIN" "${options[@]}" "$data" "${rest[@]}"
    return
  fi
  local stamp key kept old
  stamp=$(stat -c '%s-%Y' "$SEED_BIN")
  key=$(printf '%s\n' "${options[@]}" -- "${rest[@]}" | sha1sum | cut -c1-16)
  kept=$BENCH_OUT/seeds/$stamp/$key
  if [ ! -f "$kept/middle" ]; then
    # Pages made by an earlier build of the seed program are not used again.
    for old in "$BENCH_OUT/seeds/"*; do [ "$old" = "$BENCH_OUT/seeds/$stamp" ] || rm -rf "$old"; done
    rm -rf "$kept"
    mkdir -p "$kept/files"
    "$SEED_BIN" "${options[@]}" "$kept/files" "${rest[@]}" >"$kept/middle.tmp" ||
      bench_die "velto_seed ${options[*]} ${rest[*]} failed"
    mv "$kept/middle.tmp" "$kept/middle"
  fi
  mkdir -p "$data"
  cp "$kept/files/"* "$data/"
  cat "$kept/middle"
}

# bench_start_velto [DATA [extra velto options...]]: starts velto on 127.0.0.1 with its access
# log (standard output) going to a file, as a deployment would keep it. Sets VELTO_PORT and
# VELTO_PID. DATA defaults to $BENCH_WORK/data.
bench_start_velto() {
  local data=${1:-$BENCH_WORK/data}
  [ $# -gt 0 ] && shift
  VELTO_PORT=$(bench_free_port)
  "$VELTO_BIN" --host 127.0.0.1 --port "$VELTO_PORT" --data "$data" "$@" \
    >"$BENCH_WORK/velto-access.log" 2>"$BENCH_WORK/velto-error.log" &
  VELTO_PID=$!
  BENCH_PIDS+=("$VELTO_PID")
  bench_wait_http "$VELTO_PORT" /static/css/base-min.css
}

# bench_stop_velto: stops the velto started last.
bench_stop_velto() {
  kill "$VELTO_PID" 2>/dev/null || true
  wait "$VELTO_PID" 2>/dev/null || true
}

# bench_start_nginx ROOT [extra server-block directives [NAME]]: nginx serving the folder ROOT as
# static files on 127.0.0.1 (access log on, keep-alive without a request limit, every core a
# worker), its configuration and logs in $BENCH_WORK/NAME (default nginx).
# Files without a known extension go out as "text/html; charset=utf-8". Sets NGINX_PORT.
bench_start_nginx() {
  local root=$1 extra=${2:-}
  NGINX_PORT=$(bench_free_port)
  local dir=$BENCH_WORK/${3:-nginx}
  mkdir -p "$dir"
  cat >"$dir/nginx.conf" <<CONF
daemon off;
worker_processes auto;
pid $dir/nginx.pid;
error_log $dir/error.log warn;
events { worker_connections 16384; }
http {
  include /etc/nginx/mime.types;
  default_type "text/html; charset=utf-8";
  access_log $dir/access.log;
  client_body_temp_path $dir/body;
  proxy_temp_path $dir/proxy;
  fastcgi_temp_path $dir/fastcgi;
  uwsgi_temp_path $dir/uwsgi;
  scgi_temp_path $dir/scgi;
  keepalive_requests 1000000;
  absolute_redirect off;
  server {
    listen 127.0.0.1:$NGINX_PORT;
    root $root;
    $extra
  }
}
CONF
  "$NGINX_BIN" -p "$dir" -c "$dir/nginx.conf" -e "$dir/error.log" &
  NGINX_PID=$!
  BENCH_PIDS+=("$NGINX_PID")
  bench_wait_http "$NGINX_PORT" /
}

# The ceiling: nginx serving, as static files, the very bytes that velto answered.
# bench_ceiling NAME URL [curl options...]: keeps the body of velto's reply to URL as the file
# NAME under $BENCH_WORK/www/ceiling/ (dies when velto does not answer 2xx).
bench_ceiling() {
  local name=$1 url=$2
  shift 2
  mkdir -p "$BENCH_WORK/www/ceiling"
  curl -sf -o "$BENCH_WORK/www/ceiling/$name" "$@" "$url" || bench_die "no answer from $url"
}

# bench_start_ceiling [extra server-block directives]: nginx (bench_start_nginx) on
# $BENCH_WORK/www, which answers GET and POST of /ceiling/NAME with the file; checks that it
# serves each file byte for byte and records each file's size.
bench_start_ceiling() {
  bench_start_nginx "$BENCH_WORK/www" "location /ceiling/ { error_page 405 =200 \$uri; } ${1:-}"
  local f name
  for f in "$BENCH_WORK/www/ceiling/"*; do
    name=$(basename "$f")
    curl -sf -o "$BENCH_WORK/ceiling-check" "$(bench_ceiling_url "$name")" &&
      cmp -s "$BENCH_WORK/ceiling-check" "$f" || bench_die "nginx does not serve the same bytes as $name"
    bench_figure "$name reply body" "$(wc -c <"$f")" bytes
  done
}

# bench_ceiling_url NAME: nginx's address of the file NAME of bench_ceiling.
bench_ceiling_url() { echo "http://127.0.0.1:$NGINX_PORT/ceiling/$1"; }

# bench_wrk LABEL URL [wrk options...]: one wrk run (THREADS, CONNECTIONS, DURATION unless the
# options say otherwise), output kept as $BENCH_OUT/$BENCH_NAME/LABEL.out and shown.
bench_wrk() {
  local label=$1 url=$2
  shift 2
  local out=$BENCH_OUT/$BENCH_NAME/$label.out
  echo "-- $label: wrk $* $url (load:$(bench_load))"
  wrk -t"$THREADS" -c"$CONNECTIONS" -d"$DURATION" --latency "$@" "$url" >"$out" 2>&1 ||
    { cat "$out"; bench_die "wrk failed for $label"; }
  awk '/Latency|Req\/Sec|requests in|Requests\/sec|Transfer\/sec|Non-2xx|Socket errors|^ +(50|99)%/' "$out" |
    sed 's/^/   /'
}

# bench_group LABEL URL [LABEL URL ...] [-- wrk options...]: ROUNDS rounds, each running every
# member once in the order given (so the runs of one round are next to each other); LABEL.out
# is then the best round (highest requests/s) of each, and bench_round_ratio compares any two.
bench_group() {
  local labels=() urls=() r i
  while [ $# -gt 0 ] && [ "$1" != -- ]; do
    labels+=("$1") urls+=("$2")
    shift 2
  done
  [ $# -gt 0 ] && shift
  for r in $(seq "$ROUNDS"); do
    for i in "${!labels[@]}"; do bench_wrk "${labels[$i]}.r$r" "${urls[$i]}" "$@"; done
  done
  for i in "${!labels[@]}"; do bench_keep_best "${labels[$i]}"; done
}

# bench_pair LABEL_A URL_A LABEL_B URL_B [wrk options...]: bench_group of the two.
bench_pair() {
  local la=$1 ua=$2 lb=$3 ub=$4
  shift 4
  bench_group "$la" "$ua" "$lb" "$ub" -- "$@"
}

# bench_rounds LABEL URL [wrk options...]: ROUNDS runs of one side; LABEL.out is the best.
bench_rounds() {
  local l=$1 u=$2
  shift 2
  local r
  for r in $(seq "$ROUNDS"); do bench_wrk "$l.r$r" "$u" "$@"; done
  bench_keep_best "$l"
}

bench_keep_best() {
  local label=$1 best= best_rps=-1 f v
  for f in "$BENCH_OUT/$BENCH_NAME/$label".r*.out; do
    v=$(awk '/Requests\/sec/ {print $2}' "$f")
    if awk -v a="${v:-0}" -v b="$best_rps" 'BEGIN {exit !(a > b)}'; then best=$f best_rps=${v:-0}; fi
  done
  cp "$best" "$BENCH_OUT/$BENCH_NAME/$label.out"
}

# bench_round_ratio LABEL_A LABEL_B [rps|p99]: the median over the rounds of bench_pair of
# A / B for that figure, each round's two runs taken next to each other, which is steadier on a
# machine whose load changes from second to second than a ratio of the best runs.
bench_round_ratio() {
  local a=$1 b=$2 what=${3:-rps} r va vb
  for r in $(seq "$ROUNDS"); do
    if [ "$what" = rps ]; then
      va=$(bench_rps "$a.r$r") vb=$(bench_rps "$b.r$r")
    else
      va=$(bench_p99 "$a.r$r") vb=$(bench_p99 "$b.r$r")
    fi
    bench_ratio "$va" "$vb"
  done | sort -g | awk '{v[NR] = $1} END {
    if (NR % 2) print v[(NR + 1) / 2]
    else { m = (v[NR / 2] + v[NR / 2 + 1]) / 2; printf (m < 0.1 ? "%.4f\n" : "%.2f\n"), m } }'
}

# Figures of a wrk output (by label): requests/s; latency percentiles and mean in microseconds.
bench_rps() { awk '/Requests\/sec/ {print $2}' "$BENCH_OUT/$BENCH_NAME/$1.out"; }
bench_us() {  # wrk prints 1.23ms, 456.78us, 1.02s, 2.00m
  awk -v v="$1" 'BEGIN { u = 1;
    if (v ~ /us$/) u = 1; else if (v ~ /ms$/) u = 1000; else if (v ~ /m$/) u = 60000000;
    else if (v ~ /s$/) u = 1000000;
    sub(/[a-z]+$/, "", v); printf "%.1f\n", v * u }'
}
bench_pct_us() { bench_us "$(awk -v p="$2" '$1 == p {print $2}' "$BENCH_OUT/$BENCH_NAME/$1.out")"; }
bench_p50() { bench_pct_us "$1" 50%; }
bench_p99() { bench_pct_us "$1" 99%; }
bench_mean_us() { bench_us "$(awk '$1 == "Latency" {print $2; exit}' "$BENCH_OUT/$BENCH_NAME/$1.out")"; }
# Non-2xx/3xx answers and socket errors of a run (both should be 0).
bench_errors() {
  awk '/Non-2xx/ {n += $NF} /Socket errors/ {gsub(/,/, ""); n += $4 + $6 + $8 + $10} END {print n + 0}' \
    "$BENCH_OUT/$BENCH_NAME/$1.out"
}

# bench_ratio A B: A / B with two decimals (four below 0.1, so a small ratio is not shown as 0).
bench_ratio() {
  awk -v a="$1" -v b="$2" 'BEGIN { if (b == 0) print "inf"; else printf (a / b < 0.1 ? "%.4f\n" : "%.2f\n"), a / b }'
}

# bench_figure NAME VALUE [UNIT]: a measured figure without a goal.
bench_figure() {
  printf '   %-46s %s %s\n' "$1" "$2" "${3:-}"
  printf '%s\t%s\t%s %s\t\t\n' "$BENCH_NAME" "$1" "$2" "${3:-}" >>"$BENCH_TSV"
}

# bench_goal NAME VALUE OP TARGET: a figure against its goal (OP is >=, <=, < or >); prints and
# records "met" or "MISSED". Never fails the script: every figure is reported, met or not.
bench_goal() {
  local name=$1 value=$2 op=$3 target=$4 verdict
  verdict=$(awk -v v="$value" -v t="$target" -v op="$op" 'BEGIN {
    if (v == "inf") v = 1e308;
    ok = (op == ">=") ? v >= t : (op == "<=") ? v <= t : (op == "<") ? v < t : v > t;
    print ok ? "met" : "MISSED" }')
  printf '   %-46s %s (goal %s %s: %s)\n' "$name" "$value" "$op" "$target" "$verdict"
  printf '%s\t%s\t%s\t%s %s\t%s\n' "$BENCH_NAME" "$name" "$value" "$op" "$target" "$verdict" \
    >>"$BENCH_TSV"
}

# bench_view_goals NAME LABEL: the figures of the runs velto-{view,raw}-NAME and their nginx
# pairs nginx-{view,raw}-NAME, and this round's goals against nginx for "view of LABEL" and
# "raw of LABEL" (rate >= 0.8 and p99 <= 2x for the view, rate >= 0.9 for the raw text).
bench_view_goals() {
  local name=$1 label=$2 s
  for s in "velto-view-$name" "nginx-view-$name" "velto-raw-$name" "nginx-raw-$name"; do
    bench_figure "$s requests/s, p50 / p99" "$(bench_rps "$s"), $(bench_p50 "$s") / $(bench_p99 "$s")" us
    [ "$(bench_errors "$s")" = 0 ] || bench_figure "$s errors" "$(bench_errors "$s")"
  done
  bench_goal "view of $label: requests/s velto/nginx" \
    "$(bench_round_ratio "velto-view-$name" "nginx-view-$name")" ">=" 0.8
  bench_goal "view of $label: p99 velto/nginx" \
    "$(bench_round_ratio "velto-view-$name" "nginx-view-$name" p99)" "<=" 2
  bench_goal "raw of $label: requests/s velto/nginx" \
    "$(bench_round_ratio "velto-raw-$name" "nginx-raw-$name")" ">=" 0.9
}

# bench_plot WORKLOAD SYSTEM LABEL: a row of the plot that bench/run_all draws: the best round's
# requests/s and p99 of the wrk run LABEL, as SYSTEM (velto, nginx, TiddlyWiki, DokuWiki) on
# WORKLOAD (a short name shared by the systems compared on it).
bench_plot() {
  printf '%s\t%s\t%s\t%s\n' "$1" "$2" "$(bench_rps "$3")" "$(bench_p99 "$3")" >>"$BENCH_PLOT"
}

# Resident memory of a process in KiB: now (VmRSS) and its peak (VmHWM).
bench_rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }
bench_hwm_kb() { awk '/^VmHWM:/ {print $2}' "/proc/$1/status"; }

# bench_lua NAME: the path of a Lua script for wrk written from standard input.
bench_lua() {
  local f=$BENCH_WORK/$1.lua
  cat >"$f"
  echo "$f"
}

# bench_time LABEL URL [LABEL URL ...] [wrk options...]: the time of one request alone: ROUNDS
# rounds of wrk with one thread and one connection for ALONE_DURATION (default 2s) per run, the
# labels of a round one after the other (bench_group); the options (from the first argument
# that begins with "-") go to every run. LABEL.out is the best round. Read it with
# bench_mean_us / bench_p50, compare two with bench_round_ratio.
bench_time() {
  local members=() i
  while [ $# -ge 2 ] && [[ $1 != -* ]]; do
    members+=("$1" "$2")
    shift 2
  done
  # One request of each first, so that no round holds the one that fills a cache (a round's
  # figure is the mean, and the best round is kept): the first request is timed by the
  # scripts that report it (history.sh).
  for ((i = 1; i < ${#members[@]}; i += 2)); do
    curl -s -o /dev/null "${members[$i]}" || true
  done
  bench_group "${members[@]}" -- -t1 -c1 -d"${ALONE_DURATION:-2s}" "$@"
}

# bench_update_lua PREFIX TEXT_FILE [KIND]: the path of a wrk script of autosaves: each wrk
# thread saves the text of TEXT_FILE to the page PREFIX<thread number + FIRST_PAGE> with the
# first plain word (letters, then digits: not inside a link) after its middle replaced by a word
# of its own numbered by the request, so every request changes the text. ONE_PAGE=1 sends every
# thread to PREFIX0. KIND says how a save is sent and what answers it: velto (default) POSTs
# the editor's JSON to the path of wrk's URL (/update) and wants "success":true; tiddlywiki
# PUTs the tiddler's JSON to /recipes/default/tiddlers/<page> and wants 204; dokuwiki POSTs
# the edit form (do[save]) to the path of wrk's URL (/doku.php) and wants its redirect (302 or
# 303). Other answers are counted and reported as "failed saves: N".
bench_update_lua() {
  local prefix=$1 text=$2 kind=${3:-velto}
  bench_lua "update-$kind-$prefix" <<LUA
local threads = {}
setup = function(thread)
  thread:set("id", #threads)
  table.insert(threads, thread)
end
init = function(args)
  local f = assert(io.open("$text", "rb"))
  local text = f:read("*a")
  f:close()
  local middle, word_end = text:find(" %a+%d+[ \n]", math.floor(#text / 2))
  local function esc(s)
    return (s:gsub('[%c"\\\\]', function(c)
      if c == "\n" then return "\\\\n" elseif c == "\t" then return "\\\\t" end
      return string.format("\\\\u%04x", c:byte())
    end))
  end
  local function form(s)
    return (s:gsub("[^%w%-%._~]", function(c) return string.format("%%%02X", c:byte()) end))
  end
  local first = tonumber(os.getenv("FIRST_PAGE") or "0")
  local page = os.getenv("ONE_PAGE") == "1" and "${prefix}0" or ("${prefix}" .. (first + id))
  local before, after = text:sub(1, middle), text:sub(word_end)
  if "$kind" == "tiddlywiki" then
    path = "/recipes/default/tiddlers/" .. page
    headers = {["Content-Type"] = "application/json", ["X-Requested-With"] = "TiddlyWiki"}
    head = '{"title":"' .. page .. '","type":"text/vnd.tiddlywiki","text":"' .. esc(before)
    tail = esc(after) .. '"}'
    method, ok = "PUT", function(status, body) return status == 204 end
  elseif "$kind" == "dokuwiki" then
    headers = {["Content-Type"] = "application/x-www-form-urlencoded"}
    head = "id=" .. page .. "&do%5Bsave%5D=1&summary=bench&wikitext=" .. form(before)
    tail = form(after)
    method, ok = "POST", function(status, body) return status == 302 or status == 303 end
  else
    headers = {["Content-Type"] = "application/json"}
    head = '{"page":"' .. page .. '","new_text":"' .. esc(before)
    tail = esc(after) .. '"}'
    method = "POST"
    ok = function(status, body) return status == 200 and body:find('"success":true', 1, true) end
  end
  counter = 0
  failures = 0
end
request = function()
  counter = counter + 1
  local body = head .. "t" .. id .. "n" .. counter .. tail
  return wrk.format(method, path, headers, body)
end
response = function(status, headers, body)
  if not ok(status, body) then failures = failures + 1 end
end
done = function(summary, latency, requests)
  local n = 0
  for _, t in ipairs(threads) do n = n + t:get("failures") end
  io.write(string.format("failed saves: %d\n", n))
end
LUA
}
