#!/usr/bin/env bash
# A big page: POST /update of a 10 MB text (a new page), then a small edit to it (one word),
# then GET /<page>/view and /<page>/raw, each timed; velto's peak resident memory (VmHWM) is
# read before and after; the view and the raw text are also fetched from nginx serving the same
# bytes as static files, as the ceiling. Goals: the saves complete (the diff's time limit
# bounds them) and the peak resident memory stays under 20x the text size.
#
#   bench/bigpage.sh [build folder]      (default build; see bench/lib.sh for the settings)
source "$(dirname "$0")/lib.sh"
bench_init bigpage "$@"
mb=${BIG_MB:-10}
bench_start_velto
base=http://127.0.0.1:$VELTO_PORT
# The text: Markdown paragraphs of numbered words, with a heading every 500 lines.
"$PYTHON" - "$BENCH_WORK" "$mb" <<'PY'
import json, sys
work, mb = sys.argv[1], int(sys.argv[2])
lines, size, i = [], 0, 0
while size < mb * 1000 * 1000:
    if i % 500 == 0:
        line = "## Part %d" % (i // 500)
    elif i % 10 == 9:
        line = ""
    else:
        line = " ".join("w%d" % (i * 12 + k) for k in range(12))
    lines.append(line)
    size += len(line) + 1
    i += 1
text = "\n".join(lines)
edited = text.replace(" w700005 ", " changed ", 1)
assert edited != text
for name, t in (("first", text), ("second", edited)):
    with open("%s/%s.json" % (work, name), "w") as f:
        json.dump({"page": "big", "new_text": t}, f)
with open(work + "/size", "w") as f:
    f.write(str(len(text.encode())))
PY
size=$(cat "$BENCH_WORK/size")
bench_figure "text size" "$size" bytes
hwm_start=$(bench_hwm_kb "$VELTO_PID")
save() {  # label body-file
  local t
  t=$(curl -sf -o "$BENCH_WORK/$1.reply" -w '%{time_total}' -H 'Content-Type: application/json' \
    --data-binary "@$BENCH_WORK/$2.json" "$base/update")
  bench_figure "$1: POST /update" "$(awk -v t="$t" 'BEGIN {printf "%.2f", t}') s, reply $(cat "$BENCH_WORK/$1.reply")"
  grep -q '"success":true' "$BENCH_WORK/$1.reply" || bench_figure "$1 saved" "NO"
}
get() {  # label path
  local t
  t=$(curl -sf -o "$BENCH_WORK/$1.body" -w '%{time_total}' "$base$2")
  bench_figure "$1: GET $2" "$(awk -v t="$t" 'BEGIN {printf "%.3f", t}') s, $(wc -c <"$BENCH_WORK/$1.body") bytes"
}
save new-page first
hwm_first=$(bench_hwm_kb "$VELTO_PID")
save small-edit second
hwm_second=$(bench_hwm_kb "$VELTO_PID")
get view /big/view
get raw /big/raw
get history /big/history
hwm_end=$(bench_hwm_kb "$VELTO_PID")
mkdir -p "$BENCH_WORK/www/ceiling"
cp "$BENCH_WORK/view.body" "$BENCH_WORK/www/ceiling/view"
cp "$BENCH_WORK/raw.body" "$BENCH_WORK/www/ceiling/raw"
bench_start_ceiling
for c in view raw; do
  bench_figure "nginx: GET the same $c bytes" "$(curl -sf -o /dev/null -w '%{time_total}' "$(bench_ceiling_url $c)" |
    awk '{printf "%.3f", $1}') s"
done
cmp -s <(tr -d '\r' <"$BENCH_WORK/raw.body") <("$PYTHON" -c 'import json,sys; sys.stdout.write(json.load(open(sys.argv[1]))["new_text"])' "$BENCH_WORK/second.json") &&
  bench_figure "raw text after the small edit" "as sent" ||
  bench_figure "raw text after the small edit" "DIFFERS from what was sent"
bench_figure "page file" "$(ls -l "$BENCH_WORK/data/"*.json | awk '{print $5}')" bytes
bench_figure "peak RSS at start / after save / after edit / end" \
  "$((hwm_start / 1024)) / $((hwm_first / 1024)) / $((hwm_second / 1024)) / $((hwm_end / 1024))" MiB
bench_goal "both saves answered Saved" \
  "$(grep -l '"success":true' "$BENCH_WORK/new-page.reply" "$BENCH_WORK/small-edit.reply" 2>/dev/null | wc -l)" ">=" 2
bench_goal "peak RSS / text size" "$(bench_ratio $((hwm_end * 1024)) "$size")" "<" 20
