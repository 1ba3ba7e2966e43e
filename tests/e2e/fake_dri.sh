#!/bin/sh
# Runs a program with this machine's /dev, except that /dev/dri holds the given device nodes: how a
# machine whose GPU nodes are listed but cannot draw looks to it. Run as root under
#   unshare --mount --propagation private fake_dri.sh NAME=MAJOR:MINOR... -- PROGRAM [ARGUMENTS...]
# so that none of the mounts below is seen outside the program's own mount namespace. The program
# is exec'd: it keeps this script's process id, as a test that signals it expects.
set -eu

host=$(mktemp -d)
mount --rbind /dev "$host"
mount -t tmpfs -o mode=0755,nosuid tmpfs /dev
# Everything of the machine's /dev comes back in its place, each entry bound as it is.
for entry in "$host"/* "$host"/.[!.]*; do
  [ -e "$entry" ] || [ -L "$entry" ] || continue
  name=${entry##*/}
  [ "$name" = dri ] && continue
  if [ -L "$entry" ]; then
    ln -s "$(readlink "$entry")" "/dev/$name"
  elif [ -d "$entry" ]; then
    mkdir "/dev/$name"
    mount --rbind "$entry" "/dev/$name"
  else
    : >"/dev/$name"
    mount --bind "$entry" "/dev/$name"
  fi
done
umount -l "$host"
rmdir "$host"

mkdir -m 0755 /dev/dri
while [ "$1" != -- ]; do
  name=${1%%=*}
  numbers=${1#*=}
  mknod -m 0666 "/dev/dri/$name" c "${numbers%%:*}" "${numbers#*:}"
  shift
done
shift
exec "$@"
