#!/usr/bin/env bash
# A compressed day of use against the whole camera: brings up the box on a
# fresh sandbox and drives it from the host side of its link for MINUTES
# (default 30) with ONVIF clients, motion events on the hub, the settings
# page and a recorder filling the SD card, sampling every service every 10 s.
# Writes soak-report/report.md, samples.csv and soak.png, prints the report's
# path last, and exits non-zero on any error, unanswered request, lost event
# or Set, or growth past its bound after the warm-up. As root.
#
#   scripts/soak.sh [MINUTES]
#
# Settings (environment):
#   BOX_WRAPPER  a command that runs the camera's programs, e.g. qemu-arm with
#                the armhf build (then SOAK_BUILD defaults to build/armhf)
#   SOAK_BUILD   the build whose programs run (build/normal)
#   SOAK_REPORT  the report folder (soak-report)
set -uo pipefail
src=$(cd "$(dirname "$0")/.." && pwd)
minutes=${1:-30}
if ! [[ $minutes =~ ^[0-9]+(\.[0-9]+)?$ ]] || [ "$(awk -v m="$minutes" 'BEGIN {print (m >= 1) ? 1 : 0}')" != 1 ]; then
  echo "usage: $0 [MINUTES]   (at least 1)" >&2
  exit 2
fi
if [ "$(id -u)" -ne 0 ]; then
  echo "soak: run as root (the camera gets a network namespace of its own)" >&2
  exit 2
fi
wrapper=${BOX_WRAPPER:-}
if [ -n "$wrapper" ]; then default_build=$src/build/armhf; else default_build=$src/build/normal; fi
build=${SOAK_BUILD:-$default_build}
out=${SOAK_REPORT:-$src/soak-report}
for tool in node gnuplot nft lighttpd; do
  command -v "$tool" >/dev/null || { echo "soak: $tool is missing (scripts/setup.sh test)" >&2; exit 2; }
done
programs=(eventservice diskwarden sysmgr-standin hub-pub param.cgi device-standin)
if [ ! -f "$build/CMakeCache.txt" ]; then
  echo "soak: $build is not a configured build (see the README)" >&2
  exit 2
fi
cmake --build "$build" --target help 2>/dev/null | grep -qw discovery-standin && programs+=(discovery-standin)
# Brings the box's programs up to date; quick when they are.
if ! cmake --build "$build" -j"$(nproc)" --target "${programs[@]}" >"$build/soak-build.log" 2>&1; then
  tail -n 30 "$build/soak-build.log"
  echo "soak: building the box's programs in $build failed" >&2
  exit 2
fi

work=$(mktemp -d /tmp/soak.XXXXXX)
root=$work/root
box_pid=
# shellcheck source=box/tests/box_cleanup.sh
. "$src/box/tests/box_cleanup.sh"
trap cleanup EXIT
trap 'exit 130' INT TERM

slow=1
[ -n "$wrapper" ] && slow=3
rm -rf "$out" && mkdir -p "$out"
echo "soak: ${minutes} min against $build${wrapper:+ under $wrapper}; report in $out"
PORT=80 BOX_WRAPPER="$wrapper" "$src/box/camera-box.sh" "$build" "$root" >"$work/box.log" 2>&1 &
box_pid=$!
up=0
for _ in $(seq $((300 * slow))); do
  if [ -s "$root/var/run/camera-box.info" ]; then
    # shellcheck disable=SC1091
    . "$root/var/run/camera-box.info"
    curl -s -m 10 -o /dev/null "http://$CAMERA_ADDR/cgi-bin/param.cgi?group=RTSP" && { up=1; break; }
  fi
  kill -0 "$box_pid" 2>/dev/null || break
  sleep 0.2
done
if ((!up)) || [ -z "${CAMERA_HOST_ADDR:-}" ]; then
  cat "$work/box.log"
  echo "soak: the box did not come up in its network namespace" >&2
  exit 1
fi

# The push consumer whose packets are lost: a port on the host side of the
# camera's link that the camera's own firewall drops on the way out, so that
# nothing is sent anywhere and the host's firewall is left alone. Only
# connections the camera opens: the answers to the host's own connections
# (from ports the host picks, below) pass. The port lies under the host's
# range of ports for outgoing connections.
read -r ephemeral_low _ </proc/sys/net/ipv4/ip_local_port_range
drop_port=$((ephemeral_low > 11024 ? 10000 + RANDOM % (ephemeral_low - 11024) : 1024 + RANDOM % 1000))
if ! ip netns exec "$CAMERA_NETNS" nft -f - <<NFT; then
table inet soak {
  chain out {
    type filter hook output priority 0; policy accept;
    ip daddr $CAMERA_HOST_ADDR tcp dport $drop_port ct state new drop
  }
}
NFT
  echo "soak: cannot set the camera's firewall rule" >&2
  exit 1
fi

reserve=$(sed -n 's:.*<freespace>\([0-9][0-9]*\)</freespace>.*:\1:p' \
  "$root/etc/conf.d/event/event_handling_video_conf.xml" | head -n 1)
seconds=$(awk -v m="$minutes" 'BEGIN {printf "%d", m * 60}')
# The warm-up: a fifth of the run, between 30 s and 5 minutes.
warmup=$(awk -v s="$seconds" 'BEGIN {w = s / 5; if (w < 30) w = 30; if (w > 300) w = 300; printf "%d", w}')
publish="[\"ip\",\"netns\",\"exec\",\"$CAMERA_NETNS\""
for word in $wrapper; do publish+=",\"$word\""; done
publish+=",\"$build/box/hub-pub\"]"

SOAK_CAM=$CAMERA_ADDR SOAK_HOST_ADDR=$CAMERA_HOST_ADDR SOAK_SECONDS=$seconds SOAK_WARMUP=$warmup \
  SOAK_OUT=$out SOAK_PUBLISH=$publish SOAK_PIDS=$root/var/run/camera-box.pids \
  SOAK_CARD=$root/tmp/vrecord/videoclips SOAK_RESERVE_MB=${reserve:-64} SOAK_DROP_PORT=$drop_port \
  SOAK_SLOW=$slow SOAK_GUEST=$([ -n "$wrapper" ] && echo 1 || echo 0) SOAK_CLK_TCK=$(getconf CLK_TCK) \
  node "$src/scripts/soak.js"
status=$?

# The services' own logs beside the report, for whoever reads a failure.
mkdir -p "$out/logs"
cp "$work/box.log" "$root"/var/log/*.log "$out/logs/" 2>/dev/null

# One panel per figure, a line per service; the warm-up's end dashed.
if [ -s "$out/samples.csv" ]; then
  services=$(head -n 1 "$out/samples.csv" | tr ',' '\n' | sed -n 's/_rss_kb$//p' | grep -v '_process$' | tr '\n' ' ')
  gnuplot >"$work/gnuplot.log" 2>&1 <<GP || { cat "$work/gnuplot.log"; echo "soak: the picture could not be drawn" >&2; status=1; }
set terminal pngcairo size 1400,900 font ",10"
set output "$out/soak.png"
set datafile separator ","
set multiplot layout 2,2 title "Soak run of $minutes min${wrapper:+ under $wrapper}: the warm-up ends at the dashed line"
set xlabel "minutes"
set grid
set key top left
set yrange [0:*]
set offsets graph 0, graph 0, graph 0.15, graph 0
set arrow 1 from $warmup/60.0, graph 0 to $warmup/60.0, graph 1 nohead dashtype 2
set title "resident memory${wrapper:+ (the ARM guest's, lighttpd the host's)} (MB)"
plot for [s in "$services"] "$out/samples.csv" using (\$1/60):(column(s."_rss_kb")/1024) with lines lw 2 title s
set title "descriptors"
plot for [s in "$services"] "$out/samples.csv" using (\$1/60):(column(s."_fds")) with lines lw 2 title s
set title "threads"
plot for [s in "$services"] "$out/samples.csv" using (\$1/60):(column(s."_threads")) with lines lw 2 title s
set title "p99 latency of the clients' requests in each 10 s (ms)"
plot for [s in "events device param.cgi"] "$out/samples.csv" using (\$1/60):(column(s."_p99_ms")) with lines lw 2 title s
unset multiplot
GP
fi
[ -s "$out/report.md" ] || { echo "soak: no report was written" >&2; status=1; }
if [ "$status" -eq 0 ]; then echo "soak: passed"; else echo "soak: FAILED"; fi
echo "$out/report.md"
exit "$status"
