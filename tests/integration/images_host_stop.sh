#!/usr/bin/env bash
# The image host's stop removes only the snapshot links of its own instance: /dev/vg0 is
# shared by every image host of the machine, each linking snapshots to its own volume image.
source "$(dirname "$0")/common.bash"
peer="$KEL_SOURCE_DIR/tests/peers/image-host"
as_root() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo -n "$@"; fi; }

# Two stopped instances, each with a volume image and a snapshot link to it: one its lvcreate
# noted, one a test of it made by hand; and a link that is no snapshot of either.
for name in mine theirs; do
  mkdir -p "$work/$name/disks"
  : >"$work/$name/disks/vg0-root.img"
done
as_root mkdir -p /dev/vg0
id=$RANDOM$RANDOM
as_root ln -sfn "$work/mine/disks/vg0-root.img" "/dev/vg0/root-kelnoted$id"
echo "/dev/vg0/root-kelnoted$id" >"$work/mine/lvm-links"
as_root ln -sfn "$work/mine/disks/vg0-root.img" "/dev/vg0/root-kelmade$id"
as_root ln -sfn "$work/theirs/disks/vg0-root.img" "/dev/vg0/root-keltheirs$id"
as_root ln -sfn /dev/null "/dev/vg0/root-kelother$id"

bash "$peer" stop "$work/mine"
left=$(ls /dev/vg0 2>/dev/null | { grep -e "$id\$" || true; } | sort | tr '\n' ' ') || true
as_root rm -f "/dev/vg0/root-keltheirs$id" "/dev/vg0/root-kelother$id"
as_root rmdir /dev/vg0 2>/dev/null || true
check "only this instance's links are removed" "root-kelother$id root-keltheirs$id " "$left"
check "its record of them is gone" "no" "$([ -e "$work/mine/lvm-links" ] && echo yes || echo no)"
finish
