#!/usr/bin/env bash
# A release published with vantirctl, served by a real nginx on a loopback port, installed and
# updated by `vantirctl update` and by the launcher's window in live screenshot mode.
#
#   nginx_e2e.sh VANTIRCTL [LAUNCHER]
set -euo pipefail
vantirctl=$1
launcher=${2:-}

work=$(mktemp -d)
chmod 755 "$work"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

game=$work/game
mkdir -p "$game/data"
printf '#!/bin/sh\necho started "$@"\n' >"$game/game.bin"
chmod 755 "$game/game.bin"
head -c 1500000 /dev/urandom >"$game/data/world.pck"
printf 'textures' >"$game/data/textures.pck"
printf 'sounds' >"$game/data/sounds pack.pck"
: >"$game/data/empty"
printf 'First line\nSecond line\n' >"$work/news.txt"
"$vantirctl" publish "$game" --site "$work/site" --version 1.0 --launch game.bin \
  --news "$work/news.txt" >/dev/null

# nginx from a generated configuration: no daemon, every path inside the work folder.
mkdir -p "$work/nginx"
access_log=$work/nginx/access.log
start_nginx() {
  local port=$1
  local user_line=
  # As root the workers would become nobody; the site is world-readable anyway, but the
  # work folder's logs must stay writable for them.
  [ "$(id -u)" -eq 0 ] && user_line="user root;"
  cat >"$work/nginx/nginx.conf" <<CONF
$user_line
daemon off;
worker_processes 1;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 64; }
http {
  access_log $access_log;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  keepalive_requests 100000;
  types { application/json json; }
  default_type application/octet-stream;
  server {
    listen 127.0.0.1:$port;
    root $work/site;
    autoindex off;
  }
}
CONF
  nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -e "$work/nginx/error.log" &
  nginx_pid=$!
  for _ in $(seq 50); do
    if curl -fs -o /dev/null "http://127.0.0.1:$port/manifest.json"; then return 0; fi
    kill -0 "$nginx_pid" 2>/dev/null || return 1
    sleep 0.1
  done
  kill "$nginx_pid" 2>/dev/null || true
  return 1
}
port=
for _ in $(seq 10); do
  candidate=$((20000 + RANDOM % 40000))
  if start_nginx "$candidate"; then
    port=$candidate
    pids+=("$nginx_pid")
    break
  fi
done
[ -n "$port" ] || fail "nginx did not start: $(cat "$work/nginx/error.log" 2>/dev/null)"
export VANTIR_LAUNCHER_BASE=http://127.0.0.1:$port/

# Game files come as objects named by their digests (or, on a site without them, from the
# platform folder); the release indexes, objects too, are not game files.
object_of() { local sha; sha=$(sha256sum "$1" | cut -c1-64); echo "objects/${sha:0:2}/$sha"; }
game_file_lines() {
  grep -o '"index":"[0-9a-f]*"' "$work/site/releases.json" | cut -d'"' -f4 >"$work/indexes"
  grep -E '"GET /(linux|objects)/' "$1" | grep -v -F -f "$work/indexes" || true
}
file_requests() { game_file_lines "$access_log" | wc -l; }

# A server writes a request's log line once it has sent the answer, which may be a moment after
# the client has it all: wait_for PATTERN FILE waits up to five seconds for the line.
wait_for() {
  for _ in $(seq 50); do
    grep -q "$1" "$2" && return 0
    sleep 0.1
  done
  return 0
}
# wait_for_count N: waits up to five seconds for N game-file requests in nginx's log.
wait_for_count() {
  for _ in $(seq 50); do
    [ "$(file_requests)" -ge "$1" ] && return 0
    sleep 0.1
  done
  return 0
}

# Every file of the release, byte for byte, in the folder (which may hold more: the launcher
# places a copy of itself there).
check_install() {
  local folder=$1 file
  while IFS= read -r -d '' file; do
    cmp -s "$game/$file" "$folder/$file" || fail "$folder/$file differs from the release"
  done < <(cd "$game" && find . -type f -print0)
}

update() {
  VANTIR_LAUNCHER_DATA=$work/data "$vantirctl" update --install "$work/installed" \
    >"$work/update.log" 2>&1 || fail "vantirctl update: $(cat "$work/update.log")"
}

# First run installs everything.
update
check_install "$work/installed"
wait_for_count 5
[ "$(file_requests)" -eq 5 ] || fail "first run fetched $(file_requests) files, expected 5"

# Second run: everything is in place, nothing is downloaded.
update
[ "$(file_requests)" -eq 5 ] || fail "second run downloaded $(($(file_requests) - 5)) files"

# A release with one changed file downloads exactly that file.
printf 'textures, second edition' >"$game/data/textures.pck"
"$vantirctl" publish "$game" --site "$work/site" --version 1.1 >/dev/null
before=$(wc -l <"$access_log")
update
check_install "$work/installed"
wait_for_count 6
tail -n +$((before + 1)) "$access_log" >"$work/third.log"
[ "$(game_file_lines "$work/third.log" | wc -l)" -eq 1 ] ||
  fail "expected one download: $(cat "$work/third.log")"
game_file_lines "$work/third.log" | grep -q '"GET /objects/' ||
  fail "the changed file did not come as an object: $(cat "$work/third.log")"

# A run killed in the middle of a large file leaves its part file; the next run asks only for
# the rest, and nginx sends no byte twice.
head -c 12000000 /dev/urandom >"$game/data/huge.pck"
"$vantirctl" publish "$game" --site "$work/site" --version 1.2 >/dev/null
head -c 5000000 "$game/data/huge.pck" >"$work/installed/data/huge.part"
before=$(wc -l <"$access_log")
update
check_install "$work/installed"
[ ! -e "$work/installed/data/huge.part" ] || fail "the part file was left behind"
huge_object=$(object_of "$game/data/huge.pck")
wait_for "\"GET /$huge_object HTTP/1.1\" 206" "$access_log"
tail -n +$((before + 1)) "$access_log" >"$work/resumed.log"
grep -q "\"GET /$huge_object HTTP/1.1\" 206 7000000 " "$work/resumed.log" ||
  fail "expected one range of 7000000 bytes: $(cat "$work/resumed.log")"
[ "$(game_file_lines "$work/resumed.log" | wc -l)" -eq 1 ] ||
  fail "expected one download: $(cat "$work/resumed.log")"

# start_serve SITE OUT: `vantirctl serve` on a free port, its lines (the request log) in OUT;
# sets `served` to its base address. Not in a subshell, so the cleanup knows its process.
start_serve() {
  "$vantirctl" serve "$1" --port 0 >"$2" 2>"$2.err" &
  pids+=($!)
  for _ in $(seq 50); do
    grep -q '^serving ' "$2" 2>/dev/null && break
    sleep 0.1
  done
  served=$(sed -n 's/^serving .* at //p' "$2")
}

# The same against `vantirctl serve`: ranges answered as HTTP says, so the run continues too.
start_serve "$work/site" "$work/serve.out"
serve_url=$served
[ -n "$serve_url" ] || fail "vantirctl serve did not start: $(cat "$work/serve.out.err")"
head_of() { curl -s -o "$work/range.body" -D - -H "Range: $1" "${serve_url}linux/data/huge.pck"; }
head_of 'bytes=1000-' | grep -qi '^HTTP/1.1 206' || fail "serve: no 206 for a range"
head_of 'bytes=1000-' | grep -qi '^Content-Range: bytes 1000-11999999/12000000' ||
  fail "serve: wrong Content-Range"
[ "$(stat -c %s "$work/range.body")" -eq 11999000 ] || fail "serve: wrong range body"
head_of 'bytes=12000000-' | grep -qi '^HTTP/1.1 416' || fail "serve: no 416 past the end"
head_of 'bytes=0-1,4-5' | grep -qi '^HTTP/1.1 200' || fail "serve: several ranges not whole"
grep -qi '^Content-Range' <(head_of 'bytes=0-1,4-5') && fail "serve: Content-Range on a 200"
rm -f "$work/installed/data/huge.pck"
head -c 5000000 "$game/data/huge.pck" >"$work/installed/data/huge.part"
: >"$work/serve.out"
VANTIR_LAUNCHER_BASE=$serve_url VANTIR_LAUNCHER_DATA=$work/data "$vantirctl" update \
  --install "$work/installed" >"$work/update.log" 2>&1 || fail "update from serve: $(cat "$work/update.log")"
check_install "$work/installed"
wait_for "GET /$huge_object 206" "$work/serve.out"
grep -q "GET /$huge_object 206 7000000\$" "$work/serve.out" ||
  fail "serve: expected one range of 7000000 bytes: $(cat "$work/serve.out")"

# A mirror: the base (nginx) lost a file of the next release, and the launcher takes it from the
# mirror the manifest names, at once.
printf 'sounds, remastered' >"$game/data/sounds pack.pck"
"$vantirctl" publish "$game" --site "$work/site" --version 1.3 >/dev/null
cp -r "$work/site/." "$work/mirror-site"
start_serve "$work/mirror-site" "$work/mirror.out"
mirror_url=$served
# A version names one build: the mirror comes with a release of its own.
"$vantirctl" publish "$game" --site "$work/site" --version 1.3 --mirror "$mirror_url" \
  >/dev/null 2>&1 && fail "publish took version 1.3 twice"
"$vantirctl" publish "$game" --site "$work/site" --version 1.4 --mirror "$mirror_url" >/dev/null
sounds_object=$(object_of "$game/data/sounds pack.pck")
rm "$work/site/linux/data/sounds pack.pck" "$work/site/$sounds_object"
update
check_install "$work/installed"
wait_for "GET /$sounds_object" "$work/mirror.out"
grep -q "GET /$sounds_object 200 18\$" "$work/mirror.out" ||
  fail "the mirror did not serve the lost file: $(cat "$work/mirror.out")"
grep -q '"GET /manifest.json' "$work/mirror.out" && fail "the manifest came from a mirror"

# The launcher's window: a live run that installs by itself and takes its picture once ready.
if [ -n "$launcher" ]; then
  Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
  pids+=($!)
  for _ in $(seq 100); do
    [ -s "$work/display" ] && break
    sleep 0.1
  done
  [ -s "$work/display" ] || fail "Xvfb did not start: $(cat "$work/xvfb.log")"
  VANTIR_LAUNCHER_DATA=$work/window-data VANTIR_DESKTOP_DIR=$work/desktop \
    VANTIR_START_MENU_DIR=$work/applications DISPLAY=:$(head -n1 "$work/display") \
    timeout 120 "$launcher" --screenshot="$work/shot.png" --fake-state=live \
    --install="$work/window-games" >"$work/launcher.log" 2>&1 ||
    fail "the launcher failed: $(cat "$work/launcher.log")"
  [ -s "$work/shot.png" ] || fail "no picture: $(cat "$work/launcher.log")"
  check_install "$work/window-games/Vantir Online"
fi
echo "PASS"
