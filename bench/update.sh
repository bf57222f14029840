#!/usr/bin/env bash
# Load benchmark of POST /update, the editor's autosave: a 10 KB text with a one-word change per
# request on a page that already holds 1,000 edits, 16 connections, beside a GET of the same
# page (its raw text, or the /<page> redirect where the raw view is not served) in the same run.
# Traffic goes to loopback only and is bounded in time.
#
#   bench/update.sh [build folder]      (default: build; DURATION=10s, THREADS=4 to change)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
binary=$build/velto
[ -x "$binary" ] || binary=$build/src/app/velto
[ -x "$binary" ] || { echo "update.sh: no velto binary under $build (build it first)" >&2; exit 1; }
command -v wrk >/dev/null || { echo "update.sh: wrk is missing" >&2; exit 1; }
duration=${DURATION:-10s}
threads=${THREADS:-4}
port=${PORT:-18571}
page=benchpage

work=$(mktemp -d)
server_pid=
cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

"$binary" --host 127.0.0.1 --port "$port" --data "$work/data" >"$work/server.log" 2>&1 &
server_pid=$!
for _ in $(seq 100); do
  curl -s -o /dev/null "http://127.0.0.1:$port/" && break
  sleep 0.1
done

# The page: a 10 KB text of numbered words, then 1,000 edits that each change one word.
/usr/bin/python3 - "$port" "$page" <<'EOF'
import http.client, json, sys
port, page = int(sys.argv[1]), sys.argv[2]
words = ["word%04d" % i for i in range(1150)]  # 9 bytes each: about 10 KB with spaces
conn = http.client.HTTPConnection("127.0.0.1", port)
for n in range(1000):
    w = list(words)
    w[n % len(w)] = "seed%04d" % n
    body = json.dumps({"page": page, "new_text": " ".join(w)})
    conn.request("POST", "/update", body, {"Content-Type": "application/json"})
    reply = conn.getresponse().read()
    if b'"success":true' not in reply:
        sys.exit("seeding failed: %r" % reply)
EOF

cat >"$work/update.lua" <<EOF
-- Each request changes one word of the 10 KB text, so each records a new edit.
local words = {}
for i = 0, 1149 do words[#words + 1] = string.format("word%04d", i) end
local counter = 0
local thread_id = 0
setup = function(thread) thread:set("tid", thread_id); thread_id = thread_id + 1 end
request = function()
  counter = counter + 1
  local w = {}
  for i, v in ipairs(words) do w[i] = v end
  w[(counter % #w) + 1] = string.format("t%dn%d", tid or 0, counter)
  local body = '{"page":"$page","new_text":"' .. table.concat(w, " ") .. '"}'
  return wrk.format("POST", "/update", {["Content-Type"] = "application/json"}, body)
end
EOF

get_path=/$page/raw
code=$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$port$get_path")
[ "$code" = 200 ] || get_path=/$page

echo "== POST /update (10 KB text, one-word change, page with 1,000 edits), -t$threads -c16 -d$duration"
wrk -t"$threads" -c16 -d"$duration" --latency -s "$work/update.lua" "http://127.0.0.1:$port/update" \
  | tee "$work/update.out"
echo
echo "== GET $get_path (same server, same page), -t$threads -c16 -d$duration"
wrk -t"$threads" -c16 -d"$duration" --latency "http://127.0.0.1:$port$get_path" | tee "$work/get.out"

rps() { awk '/Requests\/sec/ {print $2}' "$1"; }
pct() { awk -v p="$2" '$1 == p {print $2}' "$1"; }
echo
printf '%-22s %12s %10s %10s\n' route "requests/s" p50 p99
printf '%-22s %12s %10s %10s\n' "POST /update" "$(rps "$work/update.out")" \
  "$(pct "$work/update.out" 50%)" "$(pct "$work/update.out" 99%)"
printf '%-22s %12s %10s %10s\n' "GET $get_path" "$(rps "$work/get.out")" \
  "$(pct "$work/get.out" 50%)" "$(pct "$work/get.out" 99%)"
awk -v u="$(rps "$work/update.out")" -v g="$(rps "$work/get.out")" \
  'BEGIN { if (u > 0) printf "GET / POST /update throughput ratio: %.1f\n", g / u }'
/usr/bin/python3 - "$work/data" <<'EOF'
import json, os, sys
folder = sys.argv[1]
for f in os.listdir(folder):
    if f.endswith(".json"):
        rec = json.load(open(os.path.join(folder, f)))
        print("page file %s: %d edits, %d bytes" % (f, len(rec["Text"]["Diffs"]),
              os.path.getsize(os.path.join(folder, f))))
EOF
