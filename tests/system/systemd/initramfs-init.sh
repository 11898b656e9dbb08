#!/bin/busybox sh
# First process of the boot: loads what the kernel needs to reach the root
# file system (virtio block device, ext4) and hands over to systemd there.
/bin/busybox --install -s /bin
export PATH=/bin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
while read -r module; do
  insmod "$module" || echo "initramfs: insmod $module failed"
done </modules.order
tries=0
while [ ! -b /dev/vda ] && [ $tries -lt 300 ]; do
  usleep 100000
  tries=$((tries + 1))
done
mkdir -p /newroot
mount -t ext4 /dev/vda /newroot || { echo "initramfs: no root file system"; poweroff -f; }
umount /proc /sys /dev
exec switch_root /newroot /sbin/init
