#!/usr/bin/env bash
# Starts the camera's user-space services together on this machine, in a
# sandbox root, and stops them all on Ctrl-C (SIGINT) or SIGTERM.
#
#   camera-box.sh BUILD_DIR ROOT
#
# BUILD_DIR holds the built programs (a host build, or an armhf build with
# BOX_WRAPPER=qemu-arm); ROOT becomes CAMERA_ROOT, laid out from the sample
# configuration tree when it has no /etc yet.
#
# As root the camera gets a network namespace of its own with a veth named
# eth0 on a small private link to the host, and every service runs there: the
# web server on port 80 (IPv4 and IPv6 link-local), so that the addresses the
# camera hands out are reachable from the host. Otherwise the services run on
# the host's network, the web server on ADDR:PORT. In the namespace a
# WS-Discovery responder answers Probes on eth0 (not on the host's network,
# where eth0 is the host's own).
#
# Settings (environment):
#   PORT         the web server's port for a new sandbox (80 in the namespace,
#                8080 on the host); a sandbox keeps its own port after that
#   ADDR         the web server's address on the host (127.0.0.1)
#   BOX_LINK     the link as a /30 network, e.g. 10.254.80.0/30: the host takes
#                its first address, the camera the second. Unset: the first /30
#                of 10.254.80.0/24 that no host network overlaps
#   BOX_NETNS    0 runs on the host's network even as root
#   BOX_PEER_NETNS  an existing network namespace that gets the host's end of
#                the camera's link instead of the host (discovery from there
#                reaches only the camera)
#   BOX_WRAPPER  a command that runs each program of BUILD_DIR, e.g. qemu-arm
#
# One box per sandbox: a second start on a running sandbox refuses and leaves
# the first alone. The box writes var/run/camera-box.info (addresses) and
# var/run/camera-box.pids (service pids) under ROOT.
set -euo pipefail

if (($# != 2)); then
  echo "usage: $0 BUILD_DIR ROOT" >&2
  exit 2
fi
src=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$1" && pwd)
mkdir -p "$2"
root=$(cd "$2" && pwd)
export CAMERA_ROOT=$root
wrapper=()
if [ -n "${BOX_WRAPPER:-}" ]; then
  read -r -a wrapper <<<"$BOX_WRAPPER"
  command -v "${wrapper[0]}" >/dev/null || { echo "camera-box: BOX_WRAPPER: ${wrapper[0]} not found" >&2; exit 2; }
  wrapper[0]=$(command -v "${wrapper[0]}")
fi
for prog in box/sysmgr-standin eventservice/eventservice box/param.cgi box/device-standin box/hub-pub; do
  [ -x "$build/$prog" ] || { echo "camera-box: $build/$prog is not built" >&2; exit 2; }
done
command -v lighttpd >/dev/null || { echo "camera-box: lighttpd is not installed (scripts/setup.sh run)" >&2; exit 2; }

peer=${BOX_PEER_NETNS:-}
if [ -n "$peer" ]; then
  if [ "$(id -u)" -ne 0 ] || [ "${BOX_NETNS:-1}" = 0 ]; then
    echo "camera-box: BOX_PEER_NETNS needs the camera's own namespace (root, without BOX_NETNS=0)" >&2
    exit 2
  fi
  [ -e "/run/netns/$peer" ] || { echo "camera-box: BOX_PEER_NETNS=$peer: no such network namespace (ip netns add $peer)" >&2; exit 2; }
fi

# --- one box per sandbox ---------------------------------------------------------
# The lock is taken before anything in the sandbox is touched. Every service
# inherits it, so a sandbox stays taken while any of them still runs.
lock=$root/.camera-box.lock
exec {lock_fd}>>"$lock"
if ! flock -n "$lock_fd"; then
  other=$(head -n 1 "$lock" 2>/dev/null || true)
  if [ -n "$other" ] && kill -0 "${other%% *}" 2>/dev/null; then
    echo "camera-box: $root is in use by the box with pid ${other%% *}; stop that one first" >&2
  else
    echo "camera-box: $root is in use by services a stopped box left running; end them first" >&2
  fi
  exit 1
fi
echo "$$ $(date -u +%FT%TZ)" >"$lock"

pids=()
declare -A service_name service_log
mounted=()
ns=
host_if=
on_peer=()  # runs a command where the host's end of the link is
stopping=0
stop_all() {
  ((stopping)) && return
  stopping=1
  trap - INT TERM
  local pid
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill -INT "${pids[i]}" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  if [ -n "$ns" ]; then
    ip netns pids "$ns" 2>/dev/null | xargs -r kill -KILL 2>/dev/null || true
    "${on_peer[@]}" ip link del "$host_if" 2>/dev/null || true
    ip netns del "$ns" 2>/dev/null || true
  fi
  for m in "${mounted[@]}"; do umount "$m" 2>/dev/null || umount -l "$m" 2>/dev/null || true; done
  rm -f "$root/var/run/camera-box.info" "$root/var/run/camera-box.pids"
  : >"$lock"
  echo "camera-box: stopped"
}
trap 'stop_all; exit 0' INT TERM
trap stop_all EXIT

# --- the sandbox root ---------------------------------------------------------------
if [ ! -d "$root/etc" ] && [ -d "$src/paramgate/sample-root" ]; then
  cp -a "$src/paramgate/sample-root/." "$root/"
fi
mkdir -p "$root"/{tmp,var/run,var/log,var/www/cgi-bin,var/www/onvif,etc/conf.d/lighttpd,proc}
chmod 1777 "$root/tmp"
logs=$root/var/log
rm -f "$root/var/run/lighttpd.pid" "$root/var/run/lighttpd.restart"

# --- the network ----------------------------------------------------------------------
ip4_num() {  # dotted quad -> number
  local IFS=. a b c d
  read -r a b c d <<<"$1"
  echo $(((a << 24) | (b << 16) | (c << 8) | d))
}
num_ip4() { echo "$((($1 >> 24) & 255)).$((($1 >> 16) & 255)).$((($1 >> 8) & 255)).$(($1 & 255))"; }
# The host's IPv4 networks (or those of the namespace NETNS): its addresses
# and its routes, as "first last".
host_ranges() {  # host_ranges [NETNS]
  local n=()
  [ -z "${1:-}" ] || n=(-n "$1")
  { ip "${n[@]}" -4 -o addr show | awk '{print $4}'
    ip "${n[@]}" -4 route show table all | awk '
      $1 ~ /^(local|broadcast|unicast|multicast|anycast|unreachable|blackhole|prohibit|throw)$/ {print $2; next}
      $1 != "default" {print $1}'
  } | while read -r net; do
    [[ $net =~ ^([0-9]+\.[0-9]+\.[0-9]+\.[0-9]+)(/([0-9]+))?$ ]] || continue
    local bits=${BASH_REMATCH[3]:-32} n
    n=$(ip4_num "${BASH_REMATCH[1]}")
    local size=$((1 << (32 - bits)))
    local first=$((n & ~(size - 1) & 0xffffffff))
    echo "$first $((first + size - 1))"
  done
}
collides() {  # collides FIRST LAST RANGES
  local first=$1 last=$2 a b
  while read -r a b; do
    [ -n "$a" ] || continue
    ((a <= last && b >= first)) && return 0
  done <<<"$3"
  return 1
}

netns=0
if [ "$(id -u)" -eq 0 ] && [ "${BOX_NETNS:-1}" != 0 ]; then netns=1; fi
if ((netns)); then
  tag=$(printf '%s' "$root" | md5sum | cut -c1-8)
  ns=camera-$tag
  host_if=cam$tag
  [ -z "$peer" ] || on_peer=(ip netns exec "$peer")
  # A namespace of this sandbox left by a box that was killed: ours now.
  "${on_peer[@]}" ip link del "$host_if" 2>/dev/null || true
  ip netns del "$ns" 2>/dev/null || true
  # Boxes of other sandboxes choose their links one at a time.
  exec {net_fd}>>/run/camera-box.net.lock
  flock -w 30 "$net_fd" || { echo "camera-box: cannot take /run/camera-box.net.lock" >&2; exit 1; }
  ranges=$(host_ranges)
  # The link must not overlap the peer namespace's networks either.
  [ -z "$peer" ] || ranges+=$'\n'$(host_ranges "$peer")
  if [ -n "${BOX_LINK:-}" ]; then
    [[ $BOX_LINK =~ ^([0-9]+\.[0-9]+\.[0-9]+\.[0-9]+)/30$ ]] ||
      { echo "camera-box: BOX_LINK=$BOX_LINK is not a /30 network such as 10.254.80.0/30" >&2; exit 2; }
    link=$(($(ip4_num "${BASH_REMATCH[1]}") & ~3 & 0xffffffff))
    if collides "$link" $((link + 3)) "$ranges"; then
      echo "camera-box: BOX_LINK=$BOX_LINK overlaps a network of this host${peer:+ or of $peer}; choose another" >&2
      exit 1
    fi
  else
    base=$(ip4_num 10.254.80.0)
    link=
    for ((i = 0; i < 256; i += 4)); do
      collides $((base + i)) $((base + i + 3)) "$ranges" && continue
      link=$((base + i))
      break
    done
    [ -n "$link" ] || { echo "camera-box: every /30 of 10.254.80.0/24 is in use here; set BOX_LINK" >&2; exit 1; }
  fi
  host_addr=$(num_ip4 $((link + 1)))
  cam=$(num_ip4 $((link + 2)))
  ip netns add "$ns"
  ip link add "$host_if" ${peer:+netns "$peer"} type veth peer name eth0 netns "$ns"
  # Two ends of one cable: duplicate address detection would only delay IPv6.
  if [ -d /proc/sys/net/ipv6 ]; then
    "${on_peer[@]}" sysctl -qw "net.ipv6.conf.$host_if.accept_dad=0" || true
    ip netns exec "$ns" sysctl -qw net.ipv6.conf.eth0.accept_dad=0 || true
  fi
  "${on_peer[@]}" ip addr add "$host_addr/30" dev "$host_if"
  "${on_peer[@]}" ip link set "$host_if" up
  # In the peer namespace discovery's multicast goes to the camera's link.
  if [ -n "$peer" ] && ! ip -n "$peer" route add 239.255.255.250/32 dev "$host_if" 2>/dev/null; then
    echo "camera-box: $peer already routes 239.255.255.250 elsewhere; discovery from there may miss this camera" >&2
  fi
  ip -n "$ns" link set lo up
  ip -n "$ns" addr add "$cam/30" dev eth0
  ip -n "$ns" link set eth0 up
  flock -u "$net_fd"
  exec {net_fd}>&-
  cam6=
  if [ -d /proc/sys/net/ipv6 ]; then
    for _ in $(seq 50); do
      cam6=$(ip -n "$ns" -6 -o addr show dev eth0 scope link | awk '$0 !~ /tentative/ {sub("/.*", "", $4); print $4; exit}')
      [ -n "$cam6" ] && break
      sleep 0.1
    done
  fi
  in_ns=(nsenter "--net=/run/netns/$ns" --)
  port=${PORT:-80}
  bind='"[::]"'
  [ -n "$cam6" ] || bind='"0.0.0.0"'
else
  cam=${ADDR:-127.0.0.1}
  in_ns=()
  port=${PORT:-8080}
  bind="\"$cam\""
fi

# --- services -------------------------------------------------------------------------
start() {  # start NAME LOG COMMAND...
  local name=$1 log=$2
  shift 2
  "${in_ns[@]}" "$@" >>"$log" 2>&1 &
  pids+=($!)
  service_name[$!]=$name
  service_log[$!]=$log
  echo "$name $!" >>"$root/var/run/camera-box.pids"
}
: >"$root/var/run/camera-box.pids"
# The system manager stand-in's lines also go to the console.
: >>"$logs/sysmgr.log"
"${in_ns[@]}" "${wrapper[@]}" "$build/box/sysmgr-standin" > >(tee -a "$logs/sysmgr.log") 2>&1 &
pids+=($!)
service_name[$!]=sysmgr-standin
service_log[$!]=$logs/sysmgr.log
echo "sysmgr-standin $!" >>"$root/var/run/camera-box.pids"
for _ in $(seq 100); do [ -p "$root/tmp/sys_mgr.fifo" ] && break; sleep 0.1; done

sock=$root/var/run/onvifevt.sck
start eventservice "$logs/eventservice.log" "${wrapper[@]}" "$build/eventservice/eventservice"
es_pid=$!
for _ in $(seq 300); do [ -S "$sock" ] && break; kill -0 "$es_pid" 2>/dev/null || break; sleep 0.1; done
[ -S "$sock" ] || { echo "camera-box: eventservice did not come up (see $logs/eventservice.log)" >&2; exit 1; }

# CGIs: the programs themselves, or small scripts that run them under the wrapper.
cgi() {  # cgi PROGRAM DEST
  if ((${#wrapper[@]})); then
    printf '#!/bin/sh\nexec %s "%s"\n' "${wrapper[*]}" "$1" >"$2.new"
    chmod 0755 "$2.new"
    mv -f "$2.new" "$2"
  else
    install -m 0755 "$1" "$2"
  fi
}
cgi "$build/box/param.cgi" "$root/var/www/cgi-bin/param.cgi"
cgi "$build/box/device-standin" "$root/var/www/onvif/device_service.cgi"

# The sandbox keeps the port it was given first, and every change made since.
conf=$root/etc/conf.d/lighttpd/lighttpd.conf
marker="# camera-box: server.port is the sandbox's own and survives restarts"
if [ -f "$conf" ] && [ "$(head -n 1 "$conf")" = "$marker" ]; then
  kept=$(sed -n 's/^server\.port = \([0-9][0-9]*\)$/\1/p' "$conf" | head -n 1)
  port=${kept:-$port}
fi
cat >"$conf.new" <<CONF
$marker
server.port = $port
server.bind = $bind
server.v4mapped = "enable"
server.document-root = "$root/var/www"
server.errorlog = "$logs/lighttpd.log"
server.pid-file = "$root/var/run/lighttpd.pid"
server.upload-dirs = ( "$root/tmp" )
server.graceful-shutdown-timeout = 10
server.modules = ( "mod_alias", "mod_setenv", "mod_cgi", "mod_proxy" )
setenv.add-environment = ( "CAMERA_ROOT" => "$root" )
alias.url = ( "/cgi-bin/" => "$root/var/www/cgi-bin/",
              "/onvif/device_service" => "$root/var/www/onvif/device_service.cgi" )
\$HTTP["url"] =~ "^/cgi-bin/" {
  cgi.assign = ( ".cgi" => "" )
}
\$HTTP["url"] == "/onvif/device_service" {
  cgi.assign = ( "" => "" )
}
\$HTTP["url"] =~ "^/(onvif/event_service|Subscription)\$" {
  proxy.server = ( "" => ( ( "socket" => "$sock" ) ) )
}
CONF
mv -f "$conf.new" "$conf"

web_pid=
start_web() {
  rm -f "$root/var/run/lighttpd.pid"
  port=$(sed -n 's/^server\.port = \([0-9][0-9]*\)$/\1/p' "$conf" | head -n 1)
  start lighttpd "$logs/lighttpd.log" lighttpd -D -f "$conf"
  web_pid=$!
  for _ in $(seq 100); do
    [ -s "$root/var/run/lighttpd.pid" ] && return 0
    kill -0 "$web_pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "camera-box: lighttpd could not start on port $port (see $logs/lighttpd.log)" >&2
  return 1
}
start_web || exit 1

# WS-Discovery on the camera's eth0, announced once the web server runs.
disc_info=
if ((netns)) && [ -x "$build/box/discovery-standin" ]; then
  start discovery "$logs/discovery.log" "${wrapper[@]}" "$build/box/discovery-standin"
  disc_info="  discovery      WS-Discovery on eth0 (UDP 3702), log $logs/discovery.log"
elif ((netns)); then
  disc_info="  discovery      not built ($build/box/discovery-standin): Probes get no answer"
fi

sd_info=
if [ -x "$build/diskwarden/diskwarden" ]; then
  sd_mount=$("$src/box/sdcard.sh" "$root") || sd_mount=
  [ -n "$sd_mount" ] && mounted+=("$sd_mount")
  start diskwarden "$logs/diskwarden.log" "${wrapper[@]}" "$build/diskwarden/diskwarden"
  sd_info="  storage agent  SD card $root/tmp/vrecord/videoclips, log $logs/diskwarden.log"
fi

url_host=$cam
web="http://$url_host$([ "$port" = 80 ] || echo ":$port")"
{
  echo "CAMERA_ADDR=$cam"
  echo "CAMERA_PORT=$port"
  echo "CAMERA_NETNS=$ns"
  echo "CAMERA_HOST_IF=$host_if"
  echo "CAMERA_PEER_NETNS=$peer"
  echo "CAMERA_HOST_ADDR=${host_addr:-}"
  echo "CAMERA_ADDR6=${cam6:-}"
} >"$root/var/run/camera-box.info"

run_prefix=${wrapper[*]:+${wrapper[*]} }
# The hub takes publishers on the camera's own addresses only.
pub_prefix=${ns:+ip netns exec $ns }
if ((netns)); then
  cat <<INFO

The camera is at $cam (eth0 in network namespace $ns; the host is $host_addr on $host_if${peer:+ in namespace $peer})${cam6:+,
IPv6 link-local $cam6 (from the host: [$cam6%$host_if])}.
INFO
  [ -z "$peer" ] || echo "Commands \"from this host\" below run in $peer: ip netns exec $peer COMMAND."

else
  cat <<INFO

The camera runs on this host's network: web server on $cam:$port. Not root, or
BOX_NETNS=0: subscription references name this host's eth0 address without a
port, so ONVIF clients that follow them will not reach the camera.
INFO
fi
cat <<INFO
It runs under $root (CAMERA_ROOT); logs in $logs.
  web server     $web/  (ONVIF device service /onvif/device_service, events /onvif/event_service, CGI /cgi-bin/param.cgi)
  eventservice   socket $sock, hub on TCP 9999
  system manager reads $root/tmp/sys_mgr.fifo, log $logs/sysmgr.log
${disc_info:+$disc_info
}${sd_info}

Try, from this host:
  curl -s -X POST -H 'Content-Type: application/soap+xml' --data '<s:Envelope xmlns:s="http://www.w3.org/2003/05/soap-envelope"><s:Body><GetDeviceInformation xmlns="http://www.onvif.org/ver10/device/wsdl"/></s:Body></s:Envelope>' $web/onvif/device_service
  curl -s -X POST -H 'Content-Type: application/soap+xml' --data '<s:Envelope xmlns:s="http://www.w3.org/2003/05/soap-envelope" xmlns:a="http://www.w3.org/2005/08/addressing"><s:Header><a:Action>http://www.onvif.org/ver10/events/wsdl/EventPortType/CreatePullPointSubscriptionRequest</a:Action></s:Header><s:Body><CreatePullPointSubscription xmlns="http://www.onvif.org/ver10/events/wsdl"><InitialTerminationTime>PT60S</InitialTerminationTime></CreatePullPointSubscription></s:Body></s:Envelope>' $web/onvif/event_service
  curl -s '$web/cgi-bin/param.cgi?group=Network,RTSP'
  curl -s -X POST --data '<root><RTSP><Port>8554</Port></RTSP></root>' '$web/cgi-bin/param.cgi?group=RTSP'
  ${pub_prefix}${run_prefix}$build/box/hub-pub motion 1    # a motion event, published as the camera's daemons do
  dd if=/dev/zero of=$root/tmp/vrecord/videoclips/filler bs=1M count=40   # then, within a minute:
  ls $root/tmp/vrecord/videoclips/video    # the oldest days are gone
An ONVIF client takes the camera as host $url_host, port $port.

Ctrl-C stops everything.
INFO

# --- supervision --------------------------------------------------------------------------
# The web server ends for a port change when the system manager stand-in left
# its restart note; it is started again on the new port. Any other end of any
# service stops the box.
while :; do
  ended=
  status=0
  wait -n -p ended "${pids[@]}" || status=$?
  [ -n "$ended" ] || continue
  if [ "$ended" = "$web_pid" ] && [ -e "$root/var/run/lighttpd.restart" ]; then
    rm -f "$root/var/run/lighttpd.restart"
    new_pids=()
    for p in "${pids[@]}"; do [ "$p" = "$ended" ] || new_pids+=("$p"); done
    pids=("${new_pids[@]}")
    start_web || exit 1
    echo "camera-box: web server restarted on port $port"
    continue
  fi
  echo "camera-box: ${service_name[$ended]:-a service} ended (status $status); see ${service_log[$ended]:-$logs}; stopping the others" >&2
  exit 1
done
