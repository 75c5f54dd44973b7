#!/usr/bin/env bash
# Boots Debian's kernel under QEMU (TCG, no KVM needed) with two emulated ISA
# parallel ports, a board's at 0x378 and a card's at 0xd010, and a busybox
# initramfs that runs guest-init.sh.
# Usage: boot.sh CACHE_DIR WORK_DIR DRIVER LIBWINIO GUEST_INIT VANTRELOD RELAY_TOOL
# Leaves WORK_DIR/console.log (the guest's console) and WORK_DIR/port.log
# (every register write that reached the emulated port).
set -euo pipefail
cache=$1 work=$2 driver=$3 libwinio=$4 guestinit=$5 service=$6 tool=$7

# The kernel and its four parallel-port modules, kept between runs.
kernel_dir=$cache/kernel
if [ ! -f "$kernel_dir/vmlinuz" ]; then
  mkdir -p "$cache"
  find_pkg() {
    apt-cache depends linux-image-amd64 2>/dev/null | awk '/Depends: linux-image-[0-9]/ {print $2; exit}'
  }
  pkg=$(find_pkg)
  # A machine whose package lists were cleaned knows no kernel yet.
  if [ -z "$pkg" ] && [ "$(id -u)" -eq 0 ]; then
    apt-get update -qq >/dev/null 2>&1 || true
    pkg=$(find_pkg)
  fi
  if [ -z "$pkg" ]; then
    echo "boot.sh: apt knows no linux-image-amd64; run apt-get update" >&2
    exit 1
  fi
  rm -rf "$cache/download" && mkdir -p "$cache/download"
  if ! (cd "$cache/download" && apt-get download -q "$pkg" >/dev/null 2>&1); then
    echo "boot.sh: cannot download $pkg with apt-get download" >&2
    exit 1
  fi
  rm -rf "$cache/unpacked"
  dpkg-deb -x "$cache/download"/*.deb "$cache/unpacked"
  mkdir -p "$kernel_dir.new"
  cp "$cache/unpacked"/boot/vmlinuz-* "$kernel_dir.new/vmlinuz"
  for m in parport/parport parport/parport_pc char/ppdev char/lp; do
    src=$(ls "$cache/unpacked"/lib/modules/*/kernel/drivers/$m.ko* | head -n1)
    case $src in
      # busybox insmod may not read compressed modules: unpack them here.
      *.xz) xz -dc "$src" >"$kernel_dir.new/$(basename "$m").ko" ;;
      *.zst) zstd -qdc "$src" >"$kernel_dir.new/$(basename "$m").ko" ;;
      *.gz) gzip -dc "$src" >"$kernel_dir.new/$(basename "$m").ko" ;;
      *) cp "$src" "$kernel_dir.new/$(basename "$m").ko" ;;
    esac
  done
  echo "$pkg" >"$kernel_dir.new/package"
  rm -rf "$cache/unpacked" "$cache/download" "$kernel_dir"
  mv "$kernel_dir.new" "$kernel_dir"
fi

# The initramfs: busybox, the driver, the service, the tool, libwinio.so and
# the libraries they need (the service's Qt Core brings ICU's data: 30 MB).
root=$work/root
rm -rf "$root"
mkdir -p "$root"/{bin,mod,proc,sys,dev,tmp,run}
cp /bin/busybox "$root/bin/busybox"
cp "$guestinit" "$root/init"
chmod 755 "$root/init"
# Without their debug information: the guest unpacks every byte.
strip -o "$root/bin/winio_driver" "$driver"
strip -o "$root/bin/libwinio.so" "$libwinio"
strip -o "$root/bin/vantrelod" "$service"
strip -o "$root/bin/vantrelo-relay" "$tool"
cp "$kernel_dir"/*.ko "$root/mod/"
for lib in $(for f in "$driver" "$libwinio" "$service" "$tool"; do ldd "$f"; done | grep -o '/[^ ]*' | sort -u); do
  mkdir -p "$root$(dirname "$lib")"
  cp -L "$lib" "$root$lib"
done
# Not compressed: inflating 60 MB in the guest under TCG costs more than
# loading them.
(cd "$root" && find . | cpio -o -H newc --quiet) >"$work/initrd.cpio"

rm -f "$work/console.log" "$work/port.log"
timeout 300 qemu-system-x86_64 \
  -machine pc,accel=tcg -m 256 -smp 1 \
  -nodefaults -display none -no-reboot \
  -kernel "$kernel_dir/vmlinuz" -initrd "$work/initrd.cpio" \
  -append "console=ttyS0 quiet panic=-1" \
  -serial "file:$work/console.log" \
  -chardev null,id=lpt -device isa-parallel,chardev=lpt,iobase=0x378,irq=7 \
  -chardev null,id=card -device isa-parallel,chardev=card,iobase=0xd010,irq=5 \
  -d trace:parallel_ioport_write -D "$work/port.log"
