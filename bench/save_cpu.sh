#!/usr/bin/env bash
# Processor time per save (POST /update, fsync on) and peak resident memory, two builds side by
# side on copies of the same data folder: 16 pages of 10 KB with 100 edits each, saved at 16
# connections (one per page) in alternating rounds. The processor time is the server's user plus
# system time over a round divided by the saves it answered, so the machine's other load does
# not enter it the way it enters requests/s. MALLOC_NEW=TUNABLES runs the new build with
# GLIBC_TUNABLES (e.g. glibc.malloc.mmap_threshold=32M) to judge a malloc setting.
# SAVE_CONNECTIONS=1 saves on one connection instead (one page); SAVE_EDITOR=1 seeds the pages
# as the editor makes them (wiki links, two edits per save; bench/seed.cc --editor) and posts
# the text as typed.
#
#   bench/save_cpu.sh OLD_BUILD [NEW_BUILD]      (not part of make bench)
source "$(dirname "$0")/lib.sh"
old=$1
bench_init save_cpu "${2:-build}"
case $old in /*) ;; *) old=$BENCH_ROOT/$old ;; esac
pages=16
connections=${SAVE_CONNECTIONS:-16}
if [ -n "${SAVE_EDITOR:-}" ]; then
  bench_seed --editor --texts "$BENCH_WORK/typed" "$BENCH_WORK/data" savepage 10240 100 10 "$pages" >/dev/null
else
  bench_seed "$BENCH_WORK/data" savepage 10240 100 10 "$pages" >/dev/null
fi
cp -a "$BENCH_WORK/data" "$BENCH_WORK/data-old"
GLIBC_TUNABLES=${MALLOC_NEW:-} bench_start_velto "$BENCH_WORK/data"
new_port=$VELTO_PORT new_pid=$VELTO_PID
VELTO_BIN=$old/velto bench_start_velto "$BENCH_WORK/data-old"
old_port=$VELTO_PORT old_pid=$VELTO_PID
if [ -n "${SAVE_EDITOR:-}" ]; then
  cp "$BENCH_WORK/typed/0.txt" "$BENCH_WORK/text"
else
  curl -sf -o "$BENCH_WORK/text" "http://127.0.0.1:$new_port/savepage0/raw"
fi
lua=$(bench_update_lua savepage "$BENCH_WORK/text")

ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
saves() { awk '/requests in/ {print $1}' "$BENCH_OUT/$BENCH_NAME/$1.out"; }
declare -A cpu=() count=()
for r in $(seq "$ROUNDS"); do
  for side in old new; do
    port=${side}_port pid=${side}_pid
    before=$(ticks "${!pid}")
    THREADS=$connections CONNECTIONS=$connections bench_wrk "$side-$r" "http://127.0.0.1:${!port}/update" -s "$lua"
    cpu[$side]=$(( ${cpu[$side]:-0} + $(ticks "${!pid}") - before ))
    count[$side]=$(( ${count[$side]:-0} + $(saves "$side-$r") ))
  done
done
hz=$(getconf CLK_TCK)
echo "== summary (load:$(bench_load))"
for side in old new; do
  pid=${side}_pid
  bench_figure "$side saves in $ROUNDS rounds" "${count[$side]}"
  bench_figure "$side processor time per save" \
    "$(awk -v t="${cpu[$side]}" -v n="${count[$side]}" -v hz="$hz" 'BEGIN {printf "%.3f", t / hz / n * 1000}')" ms
  bench_figure "$side peak resident memory" "$(awk '/VmHWM/ {print $2}' "/proc/${!pid}/status")" kB
done
bench_figure "processor time per save new/old" \
  "$(awk -v a="${cpu[new]}" -v b="${count[new]}" -v c="${cpu[old]}" -v d="${count[old]}" 'BEGIN {printf "%.2f", (a / b) / (c / d)}')"
