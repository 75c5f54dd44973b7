#!/usr/bin/env bash
# Builds the Debian package, unpacks it into a temporary folder and runs the
# unpacked tool on the virtual relay box: the package's contents, dependencies
# and run paths, as an installed copy would have them.
# Arguments: cpack, the build folder, the version.
set -euo pipefail
cpack=$1 build=$2 version=$3

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

"$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log" >&2; fail "cpack"; }
deb=$work/out/vantrelo_${version}_amd64.deb
[ -f "$deb" ] || fail "no $(basename "$deb") in: $(ls "$work/out")"

# Control fields; Depends comes from dpkg-shlibdeps, plus the windows' face.
[ "$(dpkg-deb -f "$deb" Package)" = vantrelo ] || fail "package name"
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "version"
[ "$(dpkg-deb -f "$deb" Architecture)" = amd64 ] || fail "architecture"
depends=$(dpkg-deb -f "$deb" Depends)
names=$(sed 's/([^)]*)//g; s/ //g' <<<"$depends") # without versions and blanks
for lib in libc6 libstdc++6 libqt6widgets6 libqt6gui6 libqt6core6 fonts-wqy-microhei; do
  [[ ",$names," == *",$lib,"* ]] || fail "Depends lacks $lib: $depends"
done

dpkg-deb -x "$deb" "$work/root"
root=$work/root
for f in usr/bin/vantrelo usr/bin/relaybox usr/bin/vantrelo-relay \
         usr/lib/vantrelo/libwinio.so \
         usr/share/applications/vantrelo.desktop \
         usr/share/icons/hicolor/scalable/apps/vantrelo.svg \
         usr/share/man/man1/vantrelo-relay.1.gz usr/share/man/man1/vantrelo.1.gz \
         usr/share/man/man1/relaybox.1.gz \
         usr/share/doc/vantrelo/copyright usr/share/doc/vantrelo/README.Debian \
         usr/share/doc/vantrelo/changelog.gz; do
  [ -f "$root/$f" ] || fail "missing /$f"
done
zcat "$root/usr/share/man/man1/vantrelo-relay.1.gz" | head -n 1 | grep -q '^\.TH VANTRELO-RELAY 1' ||
  fail "manual page"

# Every library the window programs link is found on this system.
for exe in vantrelo relaybox vantrelo-relay; do
  if LD_TRACE_LOADED_OBJECTS=1 "$root/usr/bin/$exe" | grep 'not found'; then
    fail "$exe: unresolved libraries"
  fi
done

# The unpacked tool on a box of its own, with nothing from the build folder on
# any search path: it must load the unpacked libwinio.so through its RUNPATH.
run() {
  env -i PATH=/usr/bin:/bin HOME="$work" WINIO_BACKEND=sim WINIO_SIM_FILE="$work/box" \
    WINIO_SIM_TRACE="$work/trace" "$@"
}
run LD_DEBUG=libs "$root/usr/bin/vantrelo-relay" on 3 2>"$work/ld.log" ||
  { cat "$work/ld.log" >&2; fail "vantrelo-relay on 3"; }
grep -q "calling init: $root/usr/bin/../lib/vantrelo/libwinio.so" "$work/ld.log" ||
  { grep -i winio "$work/ld.log" >&2; fail "libwinio.so not loaded from the package"; }
expected=$'0x378 0x04\n0x37a 0x00\n0x37a 0x01\n0x37a 0x00'
[ "$(cut -d' ' -f2- "$work/trace")" = "$expected" ] ||
  fail "trace: $(cat "$work/trace")"
status=$(run "$root/usr/bin/vantrelo-relay" status)
[ "$(sed -n 4p <<<"$status")" = "3 第三路 on" ] || fail "status: $status"
[ "$(wc -l <"$work/trace")" -eq 4 ] || fail "status wrote to the port"
echo "ok: $(basename "$deb"), $(stat -c %s "$deb") bytes; Depends: $depends"
