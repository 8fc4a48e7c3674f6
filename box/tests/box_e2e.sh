#!/usr/bin/env bash
# The whole camera box end to end, driven from the host side of the camera's
# link as a client on the network would: the device service, an ONVIF client
# library's normal flow (pull point and push), the parameter CGI with the HTTP
# port hand-off, one box per sandbox, the storage agent, and a service that
# fails.
#
#   box_e2e.sh SOURCE_DIR BUILD_DIR
#
# BOX_WRAPPER (e.g. qemu-arm) with an armhf BUILD_DIR runs the camera's own
# ARM programs under it; lighttpd, curl and the client stay the host's.
set -uo pipefail
src=$(cd "$1" && pwd)
build=$(cd "$2" && pwd)
if [ "$(id -u)" -ne 0 ]; then
  echo "SKIP: the box's network namespace needs root"
  exit 77
fi

work=$(mktemp -d /tmp/cbox.XXXXXX)
root=$work/root
box_pid=
failures=0
passed=0
started=$SECONDS
wrapper=${BOX_WRAPPER:-}

# shellcheck source=box/tests/box_cleanup.sh
. "$src/box/tests/box_cleanup.sh"
trap cleanup EXIT

check() {  # check NAME COMMAND...
  local name=$1; shift
  if "$@"; then
    echo "ok   $name"; passed=$((passed + 1))
  else
    echo "FAIL $name"; failures=$((failures + 1))
  fi
}
wait_for() {  # wait_for SECONDS COMMAND...
  local deadline=$((SECONDS + $1)); shift
  until "$@" 2>/dev/null; do
    ((SECONDS < deadline)) || return 1
    sleep 0.2
  done
}
finish() {
  echo "box e2e: $((SECONDS - started)) s${wrapper:+ under $wrapper}"
  if ((failures)); then
    echo "--- box output"; cat "$work/box.log"
    echo "--- logs"; tail -n 30 "$root"/var/log/*.log
  fi
  echo "box checks: $passed passed, $failures failed"
  ((failures == 0))
  exit
}
start_box() {  # start_box LOG [VAR=VALUE...]
  local log=$1; shift
  env "$@" BOX_WRAPPER="$wrapper" "$src/box/camera-box.sh" "$build" "$root" >"$log" 2>&1 &
  box_pid=$!
}
box_info() {
  [ -s "$root/var/run/camera-box.info" ] || return 1
  # shellcheck disable=SC1091
  . "$root/var/run/camera-box.info"
}
answers() {  # answers URL: the web server there gives an HTTP answer
  curl -s -m 10 -o /dev/null "$1"
}
soap() {  # soap URL BODY-ELEMENT OUT: posts a SOAP 1.2 request, prints the HTTP status
  curl -s -m 20 -o "$3" -w '%{http_code}' -X POST -H 'Content-Type: application/soap+xml; charset=utf-8' \
    --data "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\"><s:Body>$2</s:Body></s:Envelope>" "$1"
}
service_pid() { awk -v n="$1" '$1 == n {p = $2} END {print p}' "$root/var/run/camera-box.pids"; }

# --- the box comes up, the camera on an address of its own ---------------------------
start_box "$work/box.log" PORT=80
if ! wait_for 60 box_info || ! wait_for 60 answers "http://$CAMERA_ADDR/cgi-bin/param.cgi?group=RTSP"; then
  echo "FAIL the box did not come up"; failures=1; finish
fi
cam=$CAMERA_ADDR
check "the box printed the camera's address" grep -q "^The camera is at $cam (eth0 in network namespace $CAMERA_NETNS" "$work/box.log"
check "the camera's eth0 is in a namespace of its own" grep -qw "$cam" <(ip -n "$CAMERA_NETNS" -4 -o addr show dev eth0)
check "the camera is not an address of the host" bash -c "! ip -4 -o addr show | grep -qw '$cam'"

# --- the device service, checked against the ONVIF device WSDL's schema ---------------
xsd=$work/xsd
schemas=$build/eventservice/onvif-schemas
mkdir -p "$xsd" && cp -r "$schemas/." "$xsd/" && chmod -R u+w "$xsd"
onvif_xsd=$xsd/onvif-specs/wsdl/ver10/schema/onvif.xsd
# libxml2 2.9 takes one wildcard of onvif.xsd as ambiguous; the WSDLs' schemas are extracted.
sed -n 550p "$onvif_xsd" | grep -q 'namespace="##targetNamespace"' &&
  sed -i '550s/namespace="##targetNamespace"/namespace="##other"/' "$onvif_xsd"
extract() {  # extract WSDL XSD EXTRA-NAMESPACE-DECLARATIONS
  awk '/<wsdl:types>/{t=1;next} /<\/wsdl:types>/{t=0} t' "$1" |
    sed "1s#<xs:schema #<xs:schema xmlns:xs=\"http://www.w3.org/2001/XMLSchema\" $3 #" >"$2"
}
extract "$xsd/onvif-specs/wsdl/ver10/device/wsdl/devicemgmt.wsdl" "$xsd/device.xsd" ""
extract "$xsd/onvif-specs/wsdl/ver10/events/wsdl/event.wsdl" "$xsd/events.xsd" \
  'xmlns:wsa="http://www.w3.org/2005/08/addressing" xmlns:tev="http://www.onvif.org/ver10/events/wsdl" xmlns:tt="http://www.onvif.org/ver10/schema"'
cat >"$xsd/envelope.xsd" <<'XSD'
<?xml version="1.0"?>
<xs:schema xmlns:xs="http://www.w3.org/2001/XMLSchema" targetNamespace="urn:box:envelope">
  <xs:import namespace="http://www.w3.org/2003/05/soap-envelope" schemaLocation="oasis-w3c/soap-envelope-1.2.xsd"/>
  <xs:import namespace="http://www.onvif.org/ver10/schema" schemaLocation="onvif-specs/wsdl/ver10/schema/onvif.xsd"/>
  <xs:import namespace="http://www.onvif.org/ver10/device/wsdl" schemaLocation="device.xsd"/>
  <xs:import namespace="http://www.onvif.org/ver10/events/wsdl" schemaLocation="events.xsd"/>
</xs:schema>
XSD
valid() {  # valid FILE: the envelope and its body element validate
  XML_CATALOG_FILES=$xsd/catalog.xml xmllint --nonet --noout --schema "$xsd/envelope.xsd" "$1" >"$1.xmllint" 2>&1 ||
    { grep -v 'Skipping import' "$1.xmllint" | head -n 5; return 1; }
}

device=http://$cam/onvif/device_service
tds='xmlns="http://www.onvif.org/ver10/device/wsdl"'
# request element | HTTP status | text the answer holds
while IFS='|' read -r request status expect; do
  [ -n "$request" ] || continue
  name=${request%% *}; name=${name#<}; name=${name%%>*}
  out=$work/device-$name-$status.xml
  code=$(soap "$device" "$request" "$out")
  check "device $name answers $status" test "$code" = "$status"
  check "device $name answer is valid" valid "$out"
  check "device $name answer holds $expect" grep -qF -- "$expect" "$out"
done <<EOF
<GetSystemDateAndTime $tds/>|200|<tt:UTCDateTime><tt:Time><tt:Hour>
<GetServices $tds><IncludeCapability>true</IncludeCapability></GetServices>|200|<tds:XAddr>http://$cam/onvif/event_service</tds:XAddr><tds:Capabilities><tev:Capabilities
<GetServices $tds><IncludeCapability>false</IncludeCapability></GetServices>|200|<tds:XAddr>http://$cam/onvif/event_service</tds:XAddr><tds:Version>
<GetCapabilities $tds><Category>All</Category></GetCapabilities>|200|<tt:Events><tt:XAddr>http://$cam/onvif/event_service</tt:XAddr>
<GetDeviceInformation $tds/>|200|<tds:Manufacturer>Example</tds:Manufacturer><tds:Model>Fisheye Dome Camera</tds:Model><tds:FirmwareVersion>2.1.0</tds:FirmwareVersion>
<GetScopes $tds/>|200|<tt:ScopeItem>onvif://www.onvif.org/hardware/QX420</tt:ScopeItem>
<GetHostname $tds/>|200|<tds:HostnameInformation><tt:FromDHCP>false</tt:FromDHCP>
<SystemReboot $tds/>|500|<s:Value>ter:ActionNotSupported</s:Value>
<GetCapabilities $tds><Category>PTZ</Category></GetCapabilities>|500|<s:Value>ter:NoSuchService</s:Value>
EOF
code=$(curl -s -m 20 -o "$work/malformed.xml" -w '%{http_code}' -X POST --data '<s:Envelope' "$device")
check "device service answers a malformed request with a Sender fault" test "$code" = 400
check "the Sender fault is valid" valid "$work/malformed.xml"
code=$(curl -s -m 20 -o /dev/null -w '%{http_code}' "$device")
check "device service refuses GET" test "$code" = 405
if [ -n "${CAMERA_ADDR6:-}" ]; then
  code=$(curl -s -g -m 20 -o "$work/v6.xml" -w '%{http_code}' -X POST \
    --data "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\"><s:Body><GetSystemDateAndTime $tds/></s:Body></s:Envelope>" \
    "http://[$CAMERA_ADDR6%$CAMERA_HOST_IF]/onvif/device_service")
  check "device service answers on IPv6 link-local" test "$code" = 200
else
  check "the camera has an IPv6 link-local address" false
fi

# --- a second box on the same sandbox refuses and leaves the first alone -----------------
second=$(BOX_WRAPPER="$wrapper" timeout 60 "$src/box/camera-box.sh" "$build" "$root" 2>&1)
rc=$?
check "a second box on the sandbox refuses" test "$rc" -ne 0 -a "$rc" -ne 124
check "the refusal is one clear line" test "$(printf '%s\n' "$second" | wc -l)" -eq 1 -a -n "$(grep -F 'is in use by the box with pid' <<<"$second")"
check "the first box's event service still answers" \
  grep -q GetEventPropertiesResponse <(curl -s -m 20 -X POST -H 'Content-Type: application/soap+xml' \
    --data '<s:Envelope xmlns:s="http://www.w3.org/2003/05/soap-envelope"><s:Body><GetEventProperties xmlns="http://www.onvif.org/ver10/events/wsdl"/></s:Body></s:Envelope>' \
    "http://$cam/onvif/event_service")
check "the first box's namespace is intact" grep -qw "$cam" <(ip -n "$CAMERA_NETNS" -4 -o addr show dev eth0)

# A link that overlaps a network of the host (here the first box's) is refused.
taken=$(BOX_WRAPPER="$wrapper" BOX_LINK="${CAMERA_HOST_ADDR%.*}.$((${CAMERA_HOST_ADDR##*.} - 1))/30" \
  timeout 60 "$src/box/camera-box.sh" "$build" "$work/other-root" 2>&1)
rc=$?
check "a link that overlaps the host's networks is refused" \
  test "$rc" -eq 1 -a -n "$(grep -F 'overlaps a network of this host' <<<"$taken")"
check "the first box's link is untouched" grep -qw "$CAMERA_HOST_ADDR" <(ip -4 -o addr show dev "$CAMERA_HOST_IF")

# --- an ONVIF client library's normal flow, from the host --------------------------------
client=$build/box/onvif-client
# Installed again whenever the pinned versions change.
if [ ! -d "$client/node_modules/onvif" ] || ! cmp -s "$src/box/tests/onvif-client/package-lock.json" "$client/package-lock.json"; then
  mkdir -p "$client"
  cp "$src/box/tests/onvif-client/package.json" "$src/box/tests/onvif-client/package-lock.json" "$client/"
  (cd "$client" && npm ci --no-audit --no-fund --loglevel=error) || { echo "FAIL npm ci"; failures=$((failures + 1)); finish; }
fi
cp "$src/box/tests/onvif-client/client.js" "$src/box/tests/onvif-client/discovery.js" "$client/"
zuma=$src/paramgate/sample-root/etc/conf.d/zuma_ui.xml
publish=(ip netns exec "$CAMERA_NETNS" $wrapper "$build/box/hub-pub")
check "onvif client: connect, pull point, push, renew, unsubscribe" \
  env EXPECT_MANUFACTURER="$(sed -n 's:.*<brand>\(.*\)</brand>.*:\1:p' "$zuma")" \
  EXPECT_MODEL="$(sed -n 's:.*<product_name>\(.*\)</product_name>.*:\1:p' "$zuma")" \
  EXPECT_FIRMWARE=2.1.0 \
  node "$client/client.js" "$cam" "$CAMERA_HOST_ADDR" "${publish[@]}"

# --- parameter CGI from the host, changes installed by the system manager ----------------
web=http://$cam
listing=$(curl -sf -m 20 "$web/cgi-bin/param.cgi?group=RTSP&_=123")
check "param.cgi lists RTSP" grep -q '^<RTSP>$' <<<"$listing"
check "param.cgi lists the RTSP port" grep -q '<Port>' <<<"$listing"
reply=$(curl -sf -m 20 -X POST --data '<root><RTSP><Port>8557</Port></RTSP></root>' "$web/cgi-bin/param.cgi?group=RTSP")
check "param.cgi set answers without errors" test -z "$reply"
check "the new RTSP port reaches the configuration file" \
  wait_for 20 grep -q '<port>8557</port>' "$root/etc/conf.d/stream_server_config.xml"
check "the system manager logged the hand-off" grep -q '^sysmgr: \[R .*installed as /etc/conf.d/stream_server_config.xml' "$root/var/log/sysmgr.log"
code=$(curl -s -m 20 -o /dev/null -w '%{http_code}' -X POST --data '<root><RTSP>' "$web/cgi-bin/param.cgi?group=RTSP")
check "param.cgi refuses a malformed document" test "$code" = 400
code=$(curl -s -m 20 -o /dev/null -w '%{http_code}' "$web/cgi-bin/param.cgi?nothing")
check "param.cgi refuses a request without groups" test "$code" = 400

# --- sixteen Sets at once through the CGI, each change kept --------------------------------
parallel_sets() {  # parallel_sets WEB: 16 POSTs at once, each another motion window value
  local web=$1 i w field value bad=0
  local -a pids=() want=()
  for i in $(seq 0 15); do
    w=$((i % 10)) field=Name value=box$i
    if ((i >= 10)); then field=Left value=$((2000 + i)); fi
    want+=("<$field>$value</$field>")
    curl -s -m 60 -o "$work/par.$i" -w '%{http_code}' -X POST \
      --data "<root><MotionDetection><W0$w><$field>$value</$field></W0$w></MotionDetection></root>" \
      "$web/cgi-bin/param.cgi?group=MotionDetection" >"$work/par.$i.code" &
    pids+=($!)
  done
  wait "${pids[@]}"
  for i in $(seq 0 15); do
    [ "$(cat "$work/par.$i.code")" = 200 ] && [ ! -s "$work/par.$i" ] || bad=1
  done
  check "16 parallel Sets through param.cgi are all applied" test "$bad" = 0
  all_kept() {
    local listing v
    listing=$(curl -sf -m 20 "$web/cgi-bin/param.cgi?group=MotionDetection") || return 1
    for v in "${want[@]}"; do grep -qF "$v" <<<"$listing" || return 1; done
  }
  check "the configuration keeps all 16 changes" wait_for 30 all_kept
}
parallel_sets "$web"

# --- the HTTP port hand-off moves the web server ---------------------------------------------
code=$(curl -s -m 30 -o "$work/port-set.txt" -w '%{http_code}' -X POST \
  --data '<root><Network><Port>8081</Port></Network></root>' "$web/cgi-bin/param.cgi?group=Network")
check "the port change is answered" test "$code" = 200
check "the new port answers" wait_for 60 answers "http://$cam:8081/cgi-bin/param.cgi?group=RTSP"
refused() { curl -s -m 10 -o /dev/null "$1"; test $? -eq 7; }
check "the old port no longer does" wait_for 30 refused "http://$cam/cgi-bin/param.cgi?group=RTSP"
check "the listing shows the new port" grep -q '^<Port>8081</Port>$' <(curl -s -m 20 "http://$cam:8081/cgi-bin/param.cgi?group=Network")
code=$(soap "http://$cam:8081/onvif/device_service" "<GetServices $tds><IncludeCapability>false</IncludeCapability></GetServices>" "$work/services-8081.xml")
check "the device service names the new port" grep -qF "<tds:XAddr>http://$cam:8081/onvif/event_service</tds:XAddr>" "$work/services-8081.xml"
check "the box said so" grep -q '^camera-box: web server restarted on port 8081$' "$work/box.log"

stop_box
check "a stopped box removes its namespace" bash -c "! ip netns list | grep -qw '$CAMERA_NETNS'"
start_box "$work/box2.log" PORT=80
check "the box starts again on the sandbox" wait_for 60 box_info
check "the sandbox keeps its port across restarts" wait_for 60 answers "http://$CAMERA_ADDR:8081/cgi-bin/param.cgi?group=RTSP"
check "and port 80 stays closed" refused "http://$CAMERA_ADDR/cgi-bin/param.cgi?group=RTSP"
# The hub holds 9999 in the camera's namespace: the web server must not give
# up its port for one it cannot bind.
curl -s -m 30 -o /dev/null -X POST --data '<root><Network><Port>9999</Port></Network></root>' \
  "http://$CAMERA_ADDR:8081/cgi-bin/param.cgi?group=Network"
check "a port in use is refused" wait_for 20 grep -q '^sysmgr: \[5 .*HTTP port 9999 is in use; the web server stays where it is$' "$root/var/log/sysmgr.log"
check "the web server stays on its port" answers "http://$CAMERA_ADDR:8081/cgi-bin/param.cgi?group=RTSP"
check "its configuration keeps the port" grep -qx 'server.port = 8081' "$root/etc/conf.d/lighttpd/lighttpd.conf"

# --- storage agent: the oldest recordings go when the SD card fills ------------------------
card=$root/tmp/vrecord/videoclips
check "the SD card is a size-limited tmpfs" mountpoint -q "$card"
check "the SD card holds four days of recordings" test -f "$card/video/20261201/08/clip.avi"
dd if=/dev/zero of="$card/filler" bs=1M count=40 2>/dev/null
check "diskwarden deletes the oldest video directory" wait_for 150 test ! -e "$card/video/20261201/08"
check "diskwarden deletes the oldest snapshot directory" wait_for 30 test ! -e "$card/snapshot/20261201/08"
check "the newest recordings are still there" test -f "$card/video/20261204/08/clip.avi"
check "diskwarden reported the card" grep -q "^MountPath: $card, Capacity: " "$root/var/log/diskwarden.log"

# --- a service that fails stops the box, which names it and its log ------------------------
es=$(service_pid eventservice)
check "the box lists the event service's pid" test -n "$es"
[ -n "$es" ] && kill -KILL "$es"
box_ended() { ! kill -0 "$box_pid" 2>/dev/null; }
check "the box stops when a service fails" wait_for 60 box_ended
wait "$box_pid" 2>/dev/null
box_pid=
check "the box names the failed service and its log" \
  grep -q "^camera-box: eventservice ended (status [0-9]*); see $root/var/log/eventservice.log; stopping the others$" "$work/box2.log"

# --- WS-Discovery, from a namespace of the test's own --------------------------------------
# A second box whose link's host end is in a namespace this test made: every
# Probe and every listener for Hello runs there, so no discovery multicast
# ever reaches the host's own network.
disc_peer=cbox-peer-$$
disc_root=$work/disc-root
disc_pid=
disc_listener=
disc_failures=$failures
disc_info() { sed -n "s/^$1=//p" "$disc_root/var/run/camera-box.info" 2>/dev/null; }
disc_cleanup() {
  if [ -n "$disc_pid" ]; then kill -TERM "$disc_pid" 2>/dev/null; wait "$disc_pid" 2>/dev/null; fi
  [ -z "$disc_listener" ] || kill "$disc_listener" 2>/dev/null
  ip netns pids "$disc_peer" 2>/dev/null | xargs -r kill -KILL 2>/dev/null
  ip netns del "$disc_peer" 2>/dev/null
}
trap 'disc_cleanup; cleanup' EXIT
ip netns add "$disc_peer"
in_peer=(ip netns exec "$disc_peer")
disc=("${in_peer[@]}" node "$client/discovery.js")
heard=$work/discovery-heard.jsonl
: >"$heard"
# The listener joins the discovery group on the link as soon as it appears.
"${in_peer[@]}" node "$client/discovery.js" listen "$heard" &
disc_listener=$!
env BOX_PEER_NETNS="$disc_peer" BOX_WRAPPER="$wrapper" "$src/box/camera-box.sh" "$build" "$disc_root" \
  >"$work/disc-box.log" 2>&1 &
disc_pid=$!
# From the peer namespace: the host has no route to this camera.
disc_up() { [ -n "$(disc_info CAMERA_ADDR)" ] && "${in_peer[@]}" curl -s -m 10 -o /dev/null "http://$(disc_info CAMERA_ADDR)/cgi-bin/param.cgi?group=RTSP"; }
check "discovery box comes up with its link in the test's namespace" wait_for 90 disc_up
dcam=$(disc_info CAMERA_ADDR)
dif=$(disc_info CAMERA_HOST_IF)
name="$(sed -n 's:.*<brand>\(.*\)</brand>.*:\1:p' "$zuma") $(sed -n 's:.*<product_name>\(.*\)</product_name>.*:\1:p' "$zuma")"
epr=urn:uuid:7d4ec1b0-9a3f-11ee-b4d1-$(sed -n 's:.*<mac>\(.*\)</mac>.*:\1:p' "$zuma" | tr -d :)
check "discovery: the host's end of the link is in the peer namespace" grep -qw "$dif" <(ip -n "$disc_peer" -o link show)
check "discovery: and not in the host's" bash -c "! ip link show '$dif' >/dev/null 2>&1"
check "discovery: the listener hears Hello with the endpoint and the device service" \
  wait_for 30 grep -qF "\"action\":\"Hello\",\"from\":\"$dcam\",\"id\":" "$heard"
check "discovery: Hello names the camera's endpoint and XAddrs" \
  grep -qF "\"epr\":\"$epr\",\"xaddrs\":\"http://$dcam/onvif/device_service\"" "$heard"
check "discovery: the onvif client's Discovery.probe finds the camera; a Cam from it connects" \
  "${disc[@]}" onvif "$dcam" "$name"
check "discovery: the node-onvif client's startProbe finds the camera" "${disc[@]}" node-onvif "$dcam" "$name"
check "discovery: one Probe, one ProbeMatches" "${disc[@]}" probe "$dcam"
check "discovery: an IPv6 Probe names the link-local device service too" "${disc[@]}" probe "$dcam" ipv6 "$dif"
check "discovery: a Resolve by the endpoint gets ResolveMatches" "${disc[@]}" resolve "$dcam" "$epr"
for bad in not-xml cut-short soap-1.1 entity oversize other-type other-scope other-rule low-port repeat; do
  check "discovery: no answer to $bad; the responder still answers" "${disc[@]}" silent "$bad" "$dcam"
done
# Senders off the camera's link: addresses of no network the camera has.
ip -n "$disc_peer" addr add 192.0.2.77/32 dev "$dif"
ip -n "$disc_peer" addr add 2001:db8::77/128 dev "$dif" nodad
check "discovery: no answer to an IPv4 sender off the link" "${disc[@]}" silent off-link "$dcam" 192.0.2.77
check "discovery: no answer to an IPv6 sender off the link" "${disc[@]}" silent off-link6 "$dcam" "2001:db8::77%$dif"
check "discovery: a burst of Probes gets the sender's share of answers" "${disc[@]}" burst "$dcam"
# A new web server port: the answers name it, under a new metadata version
# (the responder reads the port again when what it read is 2 s old).
"${in_peer[@]}" curl -s -m 30 -o /dev/null -X POST --data '<root><Network><Port>8081</Port></Network></root>' \
  "http://$dcam/cgi-bin/param.cgi?group=Network"
disc_moved() { "${in_peer[@]}" curl -s -m 10 -o /dev/null "http://$dcam:8081/cgi-bin/param.cgi?group=RTSP"; }
check "discovery: the web server moves to port 8081" wait_for 60 disc_moved
check "discovery: ProbeMatches names the new port under MetadataVersion 2" \
  wait_for 20 env EXPECT_PORT=8081 EXPECT_METADATA_VERSION=2 "${disc[@]}" probe "$dcam" ipv6 "$dif"
kill -TERM "$disc_pid" 2>/dev/null
wait "$disc_pid" 2>/dev/null
disc_pid=
check "discovery: the listener hears Bye when the box stops" \
  wait_for 20 grep -qF "\"action\":\"Bye\",\"from\":\"$dcam\"" "$heard"
# The responder's own counters: the bad datagrams reached it and it refused them.
stats=$(grep ' datagrams, ' "$disc_root/var/log/discovery.log" | tail -n 1)
echo "discovery counters: ${stats#*: }"
at_least() {  # at_least N WHAT: the counters say at least N WHAT
  local n
  n=$(grep -oE "[0-9]+ $2" <<<"$stats" | head -n 1 | cut -d' ' -f1)
  [ -n "$n" ] && [ "$n" -ge "$1" ]
}
for want in "1 oversize" "1 from a low port" "2 off the link" "4 malformed" "1 repeated" "3 not matching" \
  "1 over the rate" "1 hello" "1 bye"; do
  check "discovery: the responder counted at least $want" at_least ${want%% *} "${want#* }"
done
check "discovery: the box removed the camera's namespace" bash -c "! ip netns list | grep -qw 'camera-$(printf '%s' "$disc_root" | md5sum | cut -c1-8)'"
if ((failures > disc_failures)); then
  echo "--- discovery box output"; cat "$work/disc-box.log"
  echo "--- discovery log"; tail -n 20 "$disc_root/var/log/discovery.log"
  echo "--- heard"; cat "$heard"
fi

finish
