#!/bin/busybox sh
# /init of the kernel test's guest: loads the parallel-port drivers step by
# step and runs the driver program through each case. The host reads the
# console and the emulated port's log; marks (writes to 0x37b) split the log.
/bin/busybox --install -s /bin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
mkdir -p /run /tmp
D=/bin/winio_driver

# run NAME COMMAND...: the output between BEGIN and END, with the status.
run() {
  name=$1
  shift
  echo "=== BEGIN $name"
  timeout 20 "$@" 2>&1
  echo "=== END $name rc=$?"
}

run nodriver $D init

insmod /mod/parport.ko
insmod /mod/parport_pc.ko
insmod /mod/ppdev.ko
run latches $D mark 0x10 init mark 0x11 latch 0x55 latch 0xaa latch 0x0f latch 0xf0 mark 0x12 shutdown mark 0x13

# Two controllers: the first holds the port, the second comes later.
$D mark 0x20 init latch 0x33 touch /tmp/a waitfor /tmp/b latch 0x3c shutdown mark 0x21 >/tmp/first 2>&1 &
run second $D waitfor /tmp/a init latch 0x99 touch /tmp/b
wait
echo "=== BEGIN first"
cat /tmp/first
echo "=== END first rc=0"

# Another program holds the port through ppdev.
$D holdppdev /dev/parport0 /tmp/h >/tmp/holder 2>&1 &
holder=$!
run held $D waitfor /tmp/h mark 0x30 init latch 0x77 mark 0x31 shutdown
kill $holder
wait

# The printer driver on the port, idle.
insmod /mod/lp.ko
run lp $D mark 0x40 init latch 0x5a latch 0xa5 shutdown mark 0x41
rmmod lp ppdev parport_pc parport

# Raw access: through /dev/port, then through ioperm alone.
export WINIO_BACKEND=direct
run direct $D mark 0x50 init mark 0x51 latch 0x55 latch 0xaa latch 0x0f latch 0xf0 mark 0x52 shutdown mark 0x53
$D init touch /tmp/d waitfor /tmp/e shutdown >/tmp/direct1 2>&1 &
run direct2 $D waitfor /tmp/d init touch /tmp/e
wait
rm /dev/port
run ioperm $D mark 0x60 init mark 0x61 latch 0x55 latch 0xaa latch 0x0f latch 0xf0 mark 0x62 shutdown mark 0x63

echo "=== ALL DONE"
poweroff -f
