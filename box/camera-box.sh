#!/usr/bin/env bash
# Starts the camera's user-space services together on this host, in a sandbox
# root, and stops them all on Ctrl-C (SIGINT) or SIGTERM.
#
#   camera-box.sh BUILD_DIR ROOT [LISTEN_ADDR] [PORT]
#
# BUILD_DIR holds the built programs, ROOT becomes CAMERA_ROOT (laid out from
# the sample configuration tree when it has no /etc yet). The front web
# server listens on LISTEN_ADDR:PORT (default 127.0.0.1:8080).
set -euo pipefail

src=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$1" && pwd)
root=$2
addr=${3:-127.0.0.1}
port=${4:-8080}
mkdir -p "$root"
root=$(cd "$root" && pwd)
export CAMERA_ROOT=$root

pids=()
mounted=()
stopping=0
stop_all() {
  ((stopping)) && return
  stopping=1
  trap - INT TERM
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill -INT "${pids[i]}" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  for m in "${mounted[@]}"; do umount "$m" 2>/dev/null || umount -l "$m" 2>/dev/null || true; done
  echo "camera-box: stopped"
}
trap 'stop_all; exit 0' INT TERM
trap stop_all EXIT

# --- the sandbox root ---------------------------------------------------------
if [ ! -d "$root/etc" ] && [ -d "$src/paramgate/sample-root" ]; then
  cp -a "$src/paramgate/sample-root/." "$root/"
fi
mkdir -p "$root"/{tmp,var/run,var/log,var/www/cgi-bin,etc/conf.d/lighttpd,proc}
chmod 1777 "$root/tmp"
logs=$root/var/log

# --- system manager stand-in (reads the fifo, installs hand-off files) --------
"$build/box/sysmgr-standin" > >(tee -a "$logs/sysmgr.log") 2>&1 &
pids+=($!)
for _ in $(seq 50); do [ -p "$root/tmp/sys_mgr.fifo" ] && break; sleep 0.1; done

# --- event service ----------------------------------------------------------------
sock=$root/var/run/onvifevt.sck
rm -f "$sock"
"$build/eventservice/eventservice" >"$logs/eventservice.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do [ -S "$sock" ] && break; sleep 0.1; done
[ -S "$sock" ] || { echo "camera-box: eventservice did not come up (see $logs/eventservice.log)"; exit 1; }

# --- front web server -------------------------------------------------------------
if [ -x "$build/box/param.cgi" ]; then
  install -m 0755 "$build/box/param.cgi" "$root/var/www/cgi-bin/param.cgi"
fi
conf=$root/etc/conf.d/lighttpd/lighttpd.conf
cat >"$conf" <<CONF
server.port = $port
server.bind = "$addr"
server.document-root = "$root/var/www"
server.errorlog = "$logs/lighttpd.log"
server.upload-dirs = ( "$root/tmp" )
server.modules = ( "mod_alias", "mod_setenv", "mod_cgi", "mod_proxy" )
setenv.add-environment = ( "CAMERA_ROOT" => "$root" )
alias.url = ( "/cgi-bin/" => "$root/var/www/cgi-bin/" )
\$HTTP["url"] =~ "^/cgi-bin/" {
  cgi.assign = ( ".cgi" => "" )
}
\$HTTP["url"] =~ "^/(onvif/event_service|Subscription)\$" {
  proxy.server = ( "" => ( ( "socket" => "$sock" ) ) )
}
CONF
lighttpd -D -f "$conf" >>"$logs/lighttpd.log" 2>&1 &
pids+=($!)

# --- storage agent ------------------------------------------------------------------
if [ -x "$build/diskwarden/diskwarden" ] && [ -x "$src/box/sdcard.sh" ]; then
  sd_mount=$("$src/box/sdcard.sh" "$root") || sd_mount=
  [ -n "$sd_mount" ] && mounted+=("$sd_mount")
  "$build/diskwarden/diskwarden" >"$logs/diskwarden.log" 2>&1 &
  pids+=($!)
  sd_info="  storage agent  SD card $root/tmp/vrecord/videoclips, log $logs/diskwarden.log"
fi

cat <<INFO

The camera runs under $root (CAMERA_ROOT); logs in $logs.
  eventservice   socket $sock, hub on TCP 9999
  web server     http://$addr:$port/  (ONVIF events at /onvif/event_service, CGI at /cgi-bin/param.cgi)
  system manager reads $root/tmp/sys_mgr.fifo, log $logs/sysmgr.log
${sd_info:-}

Try:
  curl -s -X POST -H 'Content-Type: application/soap+xml' --data '<s:Envelope xmlns:s="http://www.w3.org/2003/05/soap-envelope" xmlns:a="http://www.w3.org/2005/08/addressing"><s:Header><a:Action>http://www.onvif.org/ver10/events/wsdl/EventPortType/GetEventPropertiesRequest</a:Action></s:Header><s:Body><GetEventProperties xmlns="http://www.onvif.org/ver10/events/wsdl"/></s:Body></s:Envelope>' http://$addr:$port/onvif/event_service
  curl -s 'http://$addr:$port/cgi-bin/param.cgi?group=Network,RTSP'
  curl -s -X POST --data '<root><RTSP><Port>8554</Port></RTSP></root>' 'http://$addr:$port/cgi-bin/param.cgi?group=RTSP'
  $build/box/hub-pub motion 1
  dd if=/dev/zero of=$root/tmp/vrecord/videoclips/filler bs=1M count=40   # then, within a minute:
  ls $root/tmp/vrecord/videoclips/video    # the oldest days are gone

Ctrl-C stops everything.
INFO

wait -n "${pids[@]}" || true
echo "camera-box: a service ended; stopping the others"
