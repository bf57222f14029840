#!/usr/bin/env bash
# velto beside the wikis people would otherwise pick, side by side in one run, with nginx
# serving velto's own reply bytes as a static file as the ceiling:
#   - TiddlyWiki 5.4.1 (npm, bench/wikis) on Node: its own server (`tiddlywiki WIKI --listen`);
#   - DokuWiki 2022-07-31 (Debian's package) on php-fpm (a pool of one worker per core) behind
#     an nginx of its own, with its configuration and data in the work folder.
# scripts/bench-setup installs both; each is started here on loopback ports only and stopped
# when the script ends. A wiki that is not installed or does not answer is left out, and why
# is recorded.
#
# The pages, the same text in each wiki: the editor's 10 KB text with a wiki link ([[Topic n]])
# every 25 words (bench/view.sh), saved once; 16 more such pages for the saves; 1,000 pages of
# 2 KB for the listing. Workloads (wrk, WIKIS_DURATION per run, default 3s, ROUNDS rounds, the
# four systems one after the other in each round):
#   - view of one page: velto GET /Notes/view; TiddlyWiki GET /Notes (its server's rendering of
#     one tiddler); DokuWiki GET /doku.php?id=notes; -t8 -c64;
#   - save on one connection and on 16 pages at 16 connections, one word changed per request:
#     velto POST /update (fsync on; a text with links records two edits); TiddlyWiki PUT
#     /recipes/default/tiddlers/<page> (it answers before writing the file, and never fsyncs);
#     DokuWiki POST /doku.php do[save] (no fsync either; revisions keyed by the second);
#   - listing of 1,000 pages: velto GET /ls/view (a table with size, edits and time of each);
#     TiddlyWiki GET /recipes/default/tiddlers.json (the titles and fields, from memory);
#     DokuWiki GET /doku.php?id=start&do=index (its page index); -t8 -c64, and alone (-t1 -c1).
# Goals (issue 19): velto's saves on one connection and its listing of 1,000 pages faster than
# TiddlyWiki's.
#
#   bench/wikis.sh [build folder]      (default build; see bench/lib.sh for the settings)
source "$(dirname "$0")/lib.sh"
bench_init wikis "$@"
DURATION=${WIKIS_DURATION:-3s}
data=$BENCH_WORK/data
text=$BENCH_WORK/typed/0.txt
bench_seed --editor --texts "$BENCH_WORK/typed" "$data" Notes 10240 1 >/dev/null
bench_seed --editor "$data" savepage 10240 1 10 16 >/dev/null
bench_seed "$data" listed 2048 10 10 1000 >/dev/null
bench_start_velto "$data"
velto=http://127.0.0.1:$VELTO_PORT
curl -sf -o "$BENCH_WORK/listed-text" "$velto/listed0/raw"
bench_figure "text of the page viewed and saved" "$(wc -c <"$text") bytes, $(grep -o '\[\[' "$text" | wc -l) wiki links"

# The pages of the other wikis, in their own formats, with the same texts (TiddlyWiki's folder
# made by its own --init first: the server edition, which saves tiddlers as files).
tw_bin=$BENCH_ROOT/bench/wikis/node_modules/.bin/tiddlywiki
tw_version=$("$tw_bin" --version 2>/dev/null || true)
[ -z "$tw_version" ] || "$tw_bin" "$BENCH_WORK/tiddlywiki" --init server >/dev/null ||
  bench_die "tiddlywiki --init server failed"
"$PYTHON" - "$BENCH_WORK" "$text" "$BENCH_WORK/listed-text" <<'PY'
import os, sys
work, text, listed = sys.argv[1], open(sys.argv[2]).read(), open(sys.argv[3]).read()
pages = {"Notes": text}
pages.update({"savepage%d" % i: text for i in range(16)})
pages.update({"listed%d" % i: listed for i in range(1000)})
for d in ("tiddlywiki/tiddlers", "dokuwiki/data/pages"):
    os.makedirs(os.path.join(work, d), exist_ok=True)
for name, body in pages.items():
    with open(os.path.join(work, "tiddlywiki/tiddlers", name + ".tid"), "w") as f:
        f.write("title: %s\ntype: text/vnd.tiddlywiki\n\n%s\n" % (name, body))
    with open(os.path.join(work, "dokuwiki/data/pages", name.lower() + ".txt"), "w") as f:
        f.write(body + "\n")
PY

systems=(velto)
declare -A view save listing lua_kind
view[velto]=$velto/Notes/view
save[velto]=$velto/update
listing[velto]=$velto/ls/view
lua_kind[velto]=velto

# TiddlyWiki: the node server of bench/wikis, on the wiki folder made above.
if [ -z "$tw_version" ]; then
  bench_figure "TiddlyWiki" "not measured: bench/wikis/node_modules/.bin/tiddlywiki does not run (scripts/bench-setup installs it)"
else
  tw_port=$(bench_free_port)
  "$tw_bin" "$BENCH_WORK/tiddlywiki" --listen host=127.0.0.1 "port=$tw_port" \
    >"$BENCH_WORK/tiddlywiki.log" 2>&1 &
  BENCH_PIDS+=($!)
  bench_wait_http "$tw_port" /status
  tw=http://127.0.0.1:$tw_port
  if curl -sf -o /dev/null "$tw/Notes"; then
    systems+=(TiddlyWiki)
    view[TiddlyWiki]=$tw/Notes
    save[TiddlyWiki]=$tw/
    listing[TiddlyWiki]=$tw/recipes/default/tiddlers.json
    lua_kind[TiddlyWiki]=tiddlywiki
    bench_figure "TiddlyWiki" "$tw_version, Node $(node --version)"
  else
    bench_figure "TiddlyWiki" "not measured: its server does not answer GET /Notes (see tiddlywiki.log)"
  fi
fi

# DokuWiki: php-fpm and nginx of our own; DOKU_CONF points it at a configuration here.
doku_src=/usr/share/dokuwiki
php_fpm=$(ls /usr/sbin/php-fpm* 2>/dev/null | head -n 1)
if [ ! -f "$doku_src/doku.php" ] || [ -z "$php_fpm" ]; then
  bench_figure "DokuWiki" "not measured: the Debian packages dokuwiki and php-fpm are not installed (scripts/bench-setup installs them)"
else
  dw=$BENCH_WORK/dokuwiki
  mkdir -p "$dw/conf" "$dw/fpm"
  (cd "$dw/data" && mkdir -p attic meta media media_attic media_meta cache index locks tmp log)
  cat >"$dw/conf/local.php" <<PHP
<?php
\$conf['title'] = 'bench';
\$conf['savedir'] = '$dw/data';
\$conf['useacl'] = 0;
\$conf['updatecheck'] = 0;
PHP
  touch "$dw/conf/plugins.local.php"
  printf "<?php\ndefine('DOKU_CONF', '%s/conf/');\n" "$dw" >"$dw/prepend.php"
  cat >"$dw/fpm/php-fpm.conf" <<CONF
[global]
pid = $dw/fpm/php-fpm.pid
error_log = $dw/fpm/error.log
daemonize = no
[bench]
listen = $dw/fpm/socket
listen.mode = 0666
pm = static
pm.max_children = $(nproc)
php_admin_value[auto_prepend_file] = $dw/prepend.php
php_admin_value[error_log] = $dw/fpm/php.log
CONF
  # As root php-fpm wants -R (its workers then run as root, on files of the work folder only).
  "$php_fpm" -R -y "$dw/fpm/php-fpm.conf" >"$dw/fpm/out.log" 2>&1 &
  BENCH_PIDS+=($!)
  for _ in $(seq 100); do [ -S "$dw/fpm/socket" ] && break; sleep 0.05; done
  bench_start_nginx "$doku_src" "index doku.php;
    location ~ ^/(data|conf|bin|inc|vendor)/ { deny all; }
    location ~ \\.php\$ {
      include /etc/nginx/fastcgi_params;
      fastcgi_param SCRIPT_FILENAME \$document_root\$fastcgi_script_name;
      fastcgi_pass unix:$dw/fpm/socket;
    }" dokuwiki-nginx
  doku=http://127.0.0.1:$NGINX_PORT
  if curl -sf -o "$BENCH_WORK/doku-view" "$doku/doku.php?id=notes" && grep -q 'Topic 3' "$BENCH_WORK/doku-view"; then
    systems+=(DokuWiki)
    view[DokuWiki]="$doku/doku.php?id=notes"
    save[DokuWiki]=$doku/doku.php
    listing[DokuWiki]="$doku/doku.php?id=start&do=index"
    lua_kind[DokuWiki]=dokuwiki
    bench_figure "DokuWiki" "$(tr -d '\n' <"$doku_src/VERSION"), $("$php_fpm" --version | head -n 1 | cut -d' ' -f1-2), php-fpm workers: $(nproc)"
  else
    bench_figure "DokuWiki" "not measured: GET /doku.php?id=notes does not show the page (see the fpm folder's logs)"
  fi
fi

# nginx with velto's reply bytes, as the ceiling of each workload.
bench_ceiling view "${view[velto]}"
bench_ceiling listing "${listing[velto]}"
bench_ceiling save.json "${save[velto]}" -H 'Content-Type: application/json' \
  --data-binary '{"page":"ceiling","new_text":"the reply of a save"}'
bench_start_ceiling
for s in "${systems[@]}"; do
  curl -sf -o "$BENCH_WORK/listing-$s" "${listing[$s]}"
  bench_figure "$s: view / listing reply" "$(curl -sf "${view[$s]}" | wc -c) / $(wc -c <"$BENCH_WORK/listing-$s") bytes, the listing names $(grep -o 'listed[0-9]\+' "$BENCH_WORK/listing-$s" | sort -u | wc -l) of the 1,000 pages"
done

# One group per workload: every system, then nginx, in each round.
group() {  # workload wrk-options-and-urls...
  local workload=$1 members=() s
  shift
  for s in "${systems[@]}"; do members+=("$workload-$s" "$1"); shift; done
  members+=("$workload-nginx" "$1")
  shift
  bench_group "${members[@]}" -- "$@"
}
urls() { local s; for s in "${systems[@]}"; do eval "echo \"\${$1[$s]}\""; done; }
mapfile -t view_urls < <(urls view)
group view "${view_urls[@]}" "$(bench_ceiling_url view)"
mapfile -t listing_urls < <(urls listing)
group listing "${listing_urls[@]}" "$(bench_ceiling_url listing)"
group listing-alone "${listing_urls[@]}" "$(bench_ceiling_url listing)" -t1 -c1
declare -A lua
for s in "${systems[@]}" nginx; do lua[$s]=$(bench_update_lua savepage "$text" "${lua_kind[$s]:-velto}"); done
# Saves: the rounds alternate the systems; each system's wrk script says how it saves.
for shape in "one-connection -t1 -c1" "sixteen-pages -t16 -c16"; do
  read -r name t c <<<"$shape"
  for r in $(seq "$ROUNDS"); do
    for s in "${systems[@]}" nginx; do
      bench_wrk "save-$name-$s.r$r" "${save[$s]:-$(bench_ceiling_url save.json)}" "$t" "$c" -s "${lua[$s]}"
    done
  done
  for s in "${systems[@]}" nginx; do bench_keep_best "save-$name-$s"; done
done

# The floor of any durable save on this disk: a file the size of velto's page file after the
# saves, written to a new file, fsynced, renamed over the old one and the folder fsynced, in a
# loop for two seconds (nothing else: no reading, diff, rendering or encoding).
page_file=$(ls -S "$data"/*.json | sed -n 1p)
mkdir -p "$BENCH_WORK/floor"
floor=$(python3 - "$page_file" "$BENCH_WORK/floor" <<'PY'
import os, sys, time
size, folder = os.path.getsize(sys.argv[1]), sys.argv[2]
data, dfd, n = b"x" * size, os.open(folder, os.O_RDONLY), 0
tmp, dst = os.path.join(folder, "tmp"), os.path.join(folder, "page.json")
start = time.perf_counter()
while time.perf_counter() - start < 2:
    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
    os.write(fd, data)
    os.fsync(fd)
    os.close(fd)
    os.rename(tmp, dst)
    os.fsync(dfd)
    n += 1
print(f"{n / (time.perf_counter() - start):.0f} {size}")
PY
)

echo "== summary (load:$(bench_load))"
bench_figure "durable write floor: writes/s of a file of velto's largest page file's size (bytes)" \
  "${floor% *} (${floor#* })"
for w in view listing listing-alone save-one-connection save-sixteen-pages; do
  for s in "${systems[@]}" nginx; do
    bench_figure "$w $s requests/s" "$(bench_rps "$w-$s")"
    bench_figure "$w $s p50 / p99" "$(bench_p50 "$w-$s") / $(bench_p99 "$w-$s")" us
    [ "$(bench_errors "$w-$s")" = 0 ] || bench_figure "$w $s errors" "$(bench_errors "$w-$s")"
    failed=$(awk '/failed saves/ {print $3}' "$BENCH_OUT/$BENCH_NAME/$w-$s.out")
    [ -z "$failed" ] || bench_figure "$w $s failed saves" "$failed"
    bench_plot "wikis: ${w//-/ }" "$s" "$w-$s"
  done
  for s in "${systems[@]}"; do
    [ "$s" = velto ] && continue
    bench_figure "$w requests/s velto/$s" "$(bench_round_ratio "$w-velto" "$w-$s")"
  done
  bench_figure "$w requests/s velto/nginx" "$(bench_round_ratio "$w-velto" "$w-nginx")"
done
if [ -n "${view[DokuWiki]:-}" ]; then
  bench_figure "DokuWiki changelog lines of savepage0 after the saves" \
    "$(cat "$dw/data/meta/savepage0.changes" 2>/dev/null | wc -l) (its old versions are kept one per second)"
fi
if [ -n "${view[TiddlyWiki]:-}" ]; then
  bench_goal "listing of 1,000 pages alone: requests/s velto/TiddlyWiki" \
    "$(bench_round_ratio listing-alone-velto listing-alone-TiddlyWiki)" ">" 1
  bench_goal "save on one connection: requests/s velto/TiddlyWiki" \
    "$(bench_round_ratio save-one-connection-velto save-one-connection-TiddlyWiki)" ">" 1
  bench_goal "listing of 1,000 pages: requests/s velto/TiddlyWiki" \
    "$(bench_round_ratio listing-velto listing-TiddlyWiki)" ">" 1
fi
