#!/usr/bin/env bash
# The whole camera box end to end, in a network namespace of its own whose
# veth is named eth0 (subscription addresses carry eth0's address and no
# port, so the front web server listens on port 80 there).
#
#   box_e2e.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
src=$(cd "$1" && pwd)
build=$(cd "$2" && pwd)

id=$$
ns=cbox$id
host_if=cbx$id
net=10.$((200 + id % 50)).$((id / 50 % 250)).
cam=${net}2
work=$(mktemp -d /tmp/cbox.XXXXXX)
root=$work/root
box_pid=
failures=0

cleanup() {
  if [ -n "$box_pid" ]; then
    kill -TERM "$box_pid" 2>/dev/null
    wait "$box_pid" 2>/dev/null
  fi
  ip netns pids "$ns" 2>/dev/null | xargs -r kill -KILL 2>/dev/null
  ip link del "$host_if" 2>/dev/null
  ip netns del "$ns" 2>/dev/null
  grep -q " $work/" /proc/mounts && awk -v w="$work/" 'index($2, w) == 1 {print $2}' /proc/mounts | sort -r | xargs -r -n1 umount -l
  rm -rf "$work"
}
trap cleanup EXIT

check() {  # check NAME COMMAND...
  local name=$1; shift
  if "$@"; then echo "ok   $name"; else echo "FAIL $name"; failures=$((failures + 1)); fi
}
in_ns() { ip netns exec "$ns" "$@"; }
wait_for() {  # wait_for SECONDS COMMAND...
  local deadline=$((SECONDS + $1)); shift
  until "$@" 2>/dev/null; do
    ((SECONDS < deadline)) || return 1
    sleep 0.2
  done
}

# --- the namespace ------------------------------------------------------------
ip netns add "$ns" || exit 1
ip link add "$host_if" type veth peer name eth0 netns "$ns" || exit 1
ip addr add "${net}1/24" dev "$host_if"
ip link set "$host_if" up
in_ns ip link set lo up
in_ns ip addr add "$cam/24" dev eth0
in_ns ip link set eth0 up

# --- the box --------------------------------------------------------------------
# The SD card is mounted here, in the test's own mount namespace: every
# `ip netns exec` gets a private one, and mounts made there stay unseen.
mkdir -p "$root"
cp -a "$src/paramgate/sample-root/." "$root/"
"$src/box/sdcard.sh" "$root" >/dev/null || exit 1
in_ns "$src/box/camera-box.sh" "$build" "$root" "$cam" 80 >"$work/box.log" 2>&1 &
box_pid=$!
if ! wait_for 30 in_ns curl -sf -o /dev/null "http://$cam/cgi-bin/param.cgi?group=RTSP"; then
  echo "FAIL the box did not come up"; cat "$work/box.log"; tail -n 20 "$root"/var/log/*.log
  exit 1
fi

# --- ONVIF client library: pull point, motion event, renew, unsubscribe ---------
client=$build/box/onvif-client
if [ ! -d "$client/node_modules/onvif" ]; then
  mkdir -p "$client"
  cp "$src/box/tests/onvif-client/package.json" "$src/box/tests/onvif-client/package-lock.json" "$client/"
  (cd "$client" && npm ci --no-audit --no-fund --loglevel=error) || { echo "FAIL npm ci"; exit 1; }
fi
cp "$src/box/tests/onvif-client/client.js" "$client/"
check "onvif client through lighttpd" in_ns node "$client/client.js" "$cam" "$build/box/hub-pub"

# --- parameter CGI through lighttpd, change installed by the system manager -----
listing=$(in_ns curl -sf "http://$cam/cgi-bin/param.cgi?group=RTSP&_=123")
check "param.cgi lists RTSP" grep -q '^<RTSP>$' <<<"$listing"
check "param.cgi lists the RTSP port" grep -q '<Port>' <<<"$listing"
reply=$(in_ns curl -sf -X POST --data '<root><RTSP><Port>8557</Port></RTSP></root>' \
  "http://$cam/cgi-bin/param.cgi?group=RTSP")
check "param.cgi set answers without errors" test -z "$reply"
check "the new RTSP port reaches the configuration file" \
  wait_for 10 grep -q '<port>8557</port>' "$root/etc/conf.d/stream_server_config.xml"
check "the system manager logged the hand-off" grep -q '^sysmgr: \[R .*installed as /etc/conf.d/stream_server_config.xml' "$root/var/log/sysmgr.log"
in_ns curl -sf -o /dev/null -X POST --data '<root><Network><Port>8081</Port></Network></root>' \
  "http://$cam/cgi-bin/param.cgi?group=Network"
check "a new HTTP port reaches the web server's configuration" \
  wait_for 10 grep -qx 'server.port = 8081' "$root/etc/conf.d/lighttpd/lighttpd.conf"
code=$(in_ns curl -s -o /dev/null -w '%{http_code}' -X POST --data '<root><RTSP>' \
  "http://$cam/cgi-bin/param.cgi?group=RTSP")
check "param.cgi refuses a malformed document" test "$code" = 400
code=$(in_ns curl -s -o /dev/null -w '%{http_code}' "http://$cam/cgi-bin/param.cgi?nothing")
check "param.cgi refuses a request without groups" test "$code" = 400

# --- storage agent: the oldest recordings go when the SD card fills ----------------
card=$root/tmp/vrecord/videoclips
check "the SD card is a size-limited tmpfs" mountpoint -q "$card"
check "the SD card holds four days of recordings" test -f "$card/video/20261201/08/clip.avi"
dd if=/dev/zero of="$card/filler" bs=1M count=40 2>/dev/null
check "diskwarden deletes the oldest video directory" wait_for 150 test ! -e "$card/video/20261201/08"
check "diskwarden deletes the oldest snapshot directory" wait_for 30 test ! -e "$card/snapshot/20261201/08"
check "the newest recordings are still there" test -f "$card/video/20261204/08/clip.avi"
check "diskwarden reported the card" grep -q "^MountPath: $card, Capacity: " "$root/var/log/diskwarden.log"

if ((failures)); then
  echo "--- logs"; tail -n 30 "$root"/var/log/*.log
  exit 1
fi
echo "all box checks passed"
