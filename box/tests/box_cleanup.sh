# shellcheck shell=bash disable=SC2154
# Sourced by the scripts that start a box: stopping it, and what a box that
# was killed leaves behind. Uses box_pid, work, CAMERA_NETNS and
# CAMERA_HOST_IF as the sourcing script set them.

stop_box() {
  [ -n "$box_pid" ] || return 0
  kill -TERM "$box_pid" 2>/dev/null
  wait "$box_pid" 2>/dev/null
  box_pid=
}

# The box removes its namespace (and the firewall rule in it) itself; this
# is for a box that was killed. Then the work folder goes, mounts first.
cleanup() {
  stop_box
  if [ -n "${CAMERA_NETNS:-}" ] && ip netns list | grep -qw "$CAMERA_NETNS"; then
    ip netns pids "$CAMERA_NETNS" | xargs -r kill -KILL 2>/dev/null
    ip link del "$CAMERA_HOST_IF" 2>/dev/null
    ip netns del "$CAMERA_NETNS" 2>/dev/null
  fi
  awk -v w="$work/" 'index($2, w) == 1 {print $2}' /proc/mounts | sort -r | xargs -r -n1 umount -l
  rm -rf "$work"
}
