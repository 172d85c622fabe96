#!/usr/bin/env bash
# Two image hosts of one machine: a second one waits while the first (the fixture's) holds the
# machine's kelimg users, and a stop removes only the snapshot links of its own instance: /dev/vg0 is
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
# The fixture's host holds the users while it runs: another one gives up after its wait, naming it,
# and has moved none of their homes.
: "${KEL_IMAGE_HOST_ENV:?run through ctest: the image host is its fixture}"
source "$KEL_IMAGE_HOST_ENV"
home=$(getent passwd kelimg-pw | cut -d: -f6)
started=$(IMAGE_HOST_LOCK_WAIT=2 bash "$peer" start "$work/second" >"$work/second.out" 2>&1 && echo yes || echo no)
bash "$peer" stop "$work/second"
check "a second image host does not take the users" "no" "$started"
check "... and names the one that holds them" "image-host: the image host in $IMAGE_HOST_DIR still holds the kelimg users; stop it first" \
  "$(tail -n 1 "$work/second.out")"
check "the first keeps its users' homes" "$IMAGE_HOST_DIR/home/kelimg-pw" "$home"
check "... after the second gave up" "$home" "$(getent passwd kelimg-pw | cut -d: -f6)"
finish
