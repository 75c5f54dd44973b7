#!/bin/busybox sh
# /init of the kernel test's guest: loads the parallel-port drivers step by
# step and runs the driver program (and the service and the tool) through
# each case. The host reads the console and the emulated port's log; marks
# (writes to 0x37b) split the log.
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

# A PC with its board's port alone: the card at 0xd010 stays unknown until
# the driver is told of it (through ACPI it would find both).
insmod /mod/parport.ko
insmod /mod/parport_pc.ko io=0x378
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

# The service holds the box: the tool switches and reads through it, and
# drives the port itself again once the service has stopped. The relays
# start off, so channel 3 on is the byte 0x04.
printf 'port = "0x378"\nbox = "k1"\n' >/tmp/k1.toml
$D init latch 0x00 shutdown mark 0xa0 >/dev/null
# Bounded: a service that ignores TERM must not hang the guest.
timeout -s KILL 30 vantrelod --config /tmp/k1.toml 2>/tmp/service.log &
service=$!
# Ready once it says so: its socket file is there a moment before it listens.
i=0
until grep -q 'switch the box through' /tmp/service.log || [ $i -ge 400 ]; do
  sleep 0.05
  i=$((i + 1))
done
$D mark 0xa1
# The tool's process id, to find it in the service's log.
run serviceon sh -c 'echo "process $$"; exec vantrelo-relay --verbose on 3'
run servicestatus vantrelo-relay status
run serviceports vantrelo-relay ports
$D mark 0xa2
kill -TERM $service
wait $service
status=$?
echo "=== BEGIN servicelog"
cat /tmp/service.log
[ -e /run/vantrelo/parport0.sock ] && echo "socket left behind"
echo "=== END servicelog rc=$status"
$D mark 0xa3
run serviceafter vantrelo-relay on 5
$D mark 0xa4

# The printer driver on the port, idle.
insmod /mod/lp.ko
run lp $D mark 0x40 init latch 0x5a latch 0xa5 shutdown mark 0x41
rmmod lp ppdev parport_pc parport

# A card off the legacy bases: the kernel knows only the port at 0xd010.
insmod /mod/parport.ko
insmod /mod/parport_pc.ko io=0xd010 irq=none
insmod /mod/ppdev.ko
run card $D mark 0x70 init mark 0x71 latch 0x55 latch 0xaa latch 0x0f latch 0xf0 mark 0x72 shutdown mark 0x73 peek 0xd010 peek 0x378
# Another program left the card in EPP mode with its data lines as inputs.
run leavemode $D leavemode /dev/parport0 0xd010
run cardmode $D mark 0x74 init latch 0x3c mark 0x75 shutdown peek 0xd010
rmmod ppdev parport_pc parport

# A board port at 0x378 and a card at 0xd010.
insmod /mod/parport.ko
insmod /mod/parport_pc.ko io=0x378,0xd010 irq=none,none
insmod /mod/ppdev.ko
run list $D list
run twoauto $D mark 0x80 init base 0x378 latch 0x11 mark 0x88 base 0x278 latch 0x22 shutdown mark 0x81 peek 0x378 peek 0xd010
export WINIO_PORT_MAP="0x378=/dev/parport1 0x278=0x378"
run twomap $D mark 0x82 init base 0x378 latch 0x33 mark 0x89 base 0x278 latch 0x44 shutdown mark 0x83 peek 0x378 peek 0xd010
# A mapping to what is not there, or to a printer (a USB-to-parallel cable).
export WINIO_PORT_MAP=0x378=/dev/parport7
run mapmissing $D mark 0x84 init latch 0x99 mark 0x85
mkdir -p /dev/usb
mknod /dev/usb/lp0 c 180 0
export WINIO_PORT_MAP=0x378=/dev/usb/lp0
run mapprinter $D mark 0x86 init latch 0x99 mark 0x87
unset WINIO_PORT_MAP
rmmod ppdev parport_pc parport

# Raw access: through /dev/port, then through ioperm alone.
export WINIO_BACKEND=direct
run direct $D mark 0x50 init mark 0x51 latch 0x55 latch 0xaa latch 0x0f latch 0xf0 mark 0x52 shutdown mark 0x53
export WINIO_PORT_MAP=0x378=0xd010
run directcard $D mark 0x90 init mark 0x91 latch 0x5a latch 0xa5 mark 0x92 shutdown mark 0x93 peek 0xd010
unset WINIO_PORT_MAP
$D init touch /tmp/d waitfor /tmp/e shutdown >/tmp/direct1 2>&1 &
run direct2 $D waitfor /tmp/d init touch /tmp/e
wait
rm /dev/port
run ioperm $D mark 0x60 init mark 0x61 latch 0x55 latch 0xaa latch 0x0f latch 0xf0 mark 0x62 shutdown mark 0x63
export WINIO_PORT_MAP=0x378=0xd010
run ioplcard $D mark 0x94 init mark 0x95 latch 0x69 latch 0x3c mark 0x96 shutdown mark 0x97 peek 0xd010
unset WINIO_PORT_MAP

echo "=== ALL DONE"
poweroff -f
