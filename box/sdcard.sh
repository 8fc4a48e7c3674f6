#!/usr/bin/env bash
# Lays out an SD card for the storage agent under a sandbox root: a
# size-limited tmpfs when run as root (a plain folder otherwise), the kernel
# files that show it as an inserted, mounted mmcblk card, cyclic storage on,
# and a few days of sample recordings. Prints the mount point when it mounted
# one (the caller unmounts it).
#
#   sdcard.sh ROOT
set -euo pipefail
root=$1
card=$root/tmp/vrecord/videoclips
conf=$root/etc/conf.d

reserve=$(sed -n 's:.*<freespace>\([0-9][0-9]*\)</freespace>.*:\1:p' \
  "$conf/event/event_handling_video_conf.xml" 2>/dev/null | head -n 1 || true)
reserve=${reserve:-64}
size_mb=$((reserve + 32))

mkdir -p "$card" "$root/proc"
mounted=
if [ "$(id -u)" -eq 0 ] && ! mountpoint -q "$card"; then
  mount -t tmpfs -o "size=${size_mb}m,mode=0755" camera-sd "$card"
  mounted=$card
fi

cat >"$root/proc/partitions" <<P
major minor  #blocks  name

 179        0    $((size_mb * 1024)) mmcblk0
 179        1    $((size_mb * 1024 - 4)) mmcblk0p1
P
echo "/dev/mmcblk0p1 $card vfat rw,relatime 0 0" >"$root/proc/mounts"
[ -f "$conf/vrec_conf.xml" ] ||
  printf '<root>\n  <vrec>\n    <cyclic_storage>1</cyclic_storage>\n  </vrec>\n</root>\n' >"$conf/vrec_conf.xml"

# Recordings of four days, oldest first: video/DAY/HOUR/clip.avi and
# snapshot/DAY/HOUR/pic.jpg, with the directories' times set to their day.
for day in 1 2 3 4; do
  stamp="2026-12-0$day 08:00"
  for kind in video snapshot; do
    dir=$card/$kind/2026120$day/08
    mkdir -p "$dir"
    if [ "$kind" = video ]; then f=$dir/clip.avi; else f=$dir/pic.jpg; fi
    head -c 65536 /dev/zero >"$f"
    touch -d "$stamp" "$f" "$dir" "$card/$kind/2026120$day"
  done
done
echo "$mounted"
