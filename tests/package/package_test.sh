#!/usr/bin/env bash
# Builds the Debian package, unpacks it into a temporary folder and runs the
# unpacked tool on the virtual relay box: the package's contents, dependencies
# and run paths, as an installed copy would have them. The service's unit,
# user and example are checked with systemd's own tools, which need no
# running systemd.
# Arguments: cpack, the build folder, the version.
set -euo pipefail
cpack=$1 build=$2 version=$3

work=$(mktemp -d)
# --check reads a schedule saved from the web page: this test's, never the machine's.
export STATE_DIRECTORY=$work/state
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
for lib in libc6 libstdc++6 libqt6widgets6 libqt6gui6 libqt6core6 libmosquitto1 \
           fonts-wqy-microhei procps; do
  [[ ",$names," == *",$lib,"* ]] || fail "Depends lacks $lib: $depends"
done

dpkg-deb -x "$deb" "$work/root"
root=$work/root
for f in usr/bin/vantrelo usr/bin/relaybox usr/bin/vantrelo-relay usr/bin/vantrelod \
         usr/lib/vantrelo/libwinio.so \
         usr/share/applications/vantrelo.desktop \
         usr/share/icons/hicolor/scalable/apps/vantrelo.svg \
         usr/share/man/man1/vantrelo-relay.1.gz usr/share/man/man1/vantrelo.1.gz \
         usr/share/man/man1/relaybox.1.gz usr/share/man/man8/vantrelod.8.gz \
         usr/share/doc/vantrelo/copyright usr/share/doc/vantrelo/README.Debian \
         usr/share/doc/vantrelo/changelog.gz usr/share/doc/vantrelo/examples/vantrelod.toml \
         lib/systemd/system/vantrelod.service usr/lib/sysusers.d/vantrelo.conf; do
  [ -f "$root/$f" ] || fail "missing /$f"
done
# Installed, not enabled: no .wants link.
wants=$(find "$root" -path '*.wants/*')
[ -z "$wants" ] || fail "the package enables: $wants"
for page in man1/vantrelo-relay.1.gz:VANTRELO-RELAY man8/vantrelod.8.gz:VANTRELOD; do
  section=${page%%.gz:*} section=${section##*.}
  zcat "$root/usr/share/man/${page%%:*}" | head -n 1 | grep -q "^\.TH ${page#*:} $section " ||
    fail "manual page ${page%%:*}"
done

# Every library the programs link is found on this system.
for exe in vantrelo relaybox vantrelo-relay vantrelod; do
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

# The service, with systemd's tools; they need no running systemd (CI has
# none as process 1).
for tool in systemd-analyze systemd-sysusers; do
  command -v "$tool" >/dev/null ||
    fail "$tool is missing: install the package systemd (scripts/deps.sh lists it)"
done
unit=$root/lib/systemd/system/vantrelod.service
grep -qx 'ExecStart=/usr/bin/vantrelod --config /etc/vantrelo/vantrelod.toml' "$unit" ||
  fail "ExecStart in the unit: $(grep '^ExecStart' "$unit")"
# verify checks that each command exists: the service's own resolves in the
# unpacked package, the rest (/bin/kill, the targets) on this system.
mkdir "$work/unit"
sed 's|^ExecStart=/usr/bin/vantrelod |ExecStart='"$root"'/usr/bin/vantrelod |' "$unit" \
  >"$work/unit/vantrelod.service"
if ! verify=$(systemd-analyze verify --man=no "$work/unit/vantrelod.service" 2>&1) ||
  grep -q vantrelod <<<"$verify"; then
  fail "systemd-analyze verify: $verify"
fi
# The unit's open-file limit holds the largest max_clients: the packaged
# service accepts it under that limit (and refuses it under the default 1024).
nofile=$(sed -n 's/^LimitNOFILE=//p' "$unit")
[[ "$nofile" =~ ^[0-9]+$ ]] || fail "LimitNOFILE in the unit: '$nofile'"
printf 'port = "0x378"\n[web]\nallow_anonymous = true\nmax_clients = 1024\n' >"$work/clients.toml"
clients() { # open-file limit, the exit status expected
  set +e
  run prlimit --nofile="$1:$1" "$root/usr/bin/vantrelod" --check \
    --config "$work/clients.toml" >"$work/clients.log" 2>&1
  rc=$?
  set -e
  [ "$rc" -eq "$2" ] ||
    { cat "$work/clients.log" >&2; fail "max_clients = 1024 under $1 open files: exit $rc"; }
}
clients "$nofile" 0
clients 1024 2
grep -q "takes up to 1280 open files, but the service may open 1024" "$work/clients.log" ||
  { cat "$work/clients.log" >&2; fail "the open-file refusal"; }
# Exposure up to 4.9 rates OK; SAFE and PERFECT are lower.
security=$(systemd-analyze security --offline=yes "$unit" 2>&1) ||
  fail "systemd-analyze security: $security"
exposure=$(sed -nE 's/.*Overall exposure level for vantrelod\.service: ([0-9.]+ [A-Z]+).*/\1/p' \
  <<<"$security")
[[ "$exposure" =~ ^[0-9.]+\ (OK|SAFE|PERFECT)$ ]] ||
  fail "unit exposure '$exposure', worse than OK:"$'\n'"$security"

# The user, as postinst makes it, in a copy of this system's user database.
dpkg-deb -e "$deb" "$work/control"
for script in postinst prerm postrm; do
  sh -n "$work/control/$script" || fail "$script"
done
grep -q 'systemd-sysusers vantrelo.conf' "$work/control/postinst" ||
  fail "postinst does not make the user from vantrelo.conf"
mkdir -p "$work/users/etc"
cp /etc/passwd /etc/group "$work/users/etc/"
systemd-sysusers --root="$work/users" "$root/usr/lib/sysusers.d/vantrelo.conf" \
  >"$work/sysusers.log" 2>&1 || { cat "$work/sysusers.log" >&2; fail "systemd-sysusers"; }
grep -Eq '^vantrelo:x:[0-9]+:[0-9]+:[^:]*:/:/usr/sbin/nologin$' "$work/users/etc/passwd" ||
  fail "user vantrelo: $(grep vantrelo "$work/users/etc/passwd")"
grep -Eq '^lp:x:[0-9]+:(.*,)?vantrelo(,.*)?$' "$work/users/etc/group" ||
  fail "vantrelo is not in group lp: $(grep '^lp:' "$work/users/etc/group")"

# The README's setup of a file that holds the MQTT password (root:vantrelo,
# 0640) passes --check run by root, and a file others may read is refused
# with that advice. The group comes from the user database made above, bound
# over this system's in a mount namespace of its own: this system is left as
# it was. Needs root and namespaces; said and skipped without them.
if [ "$(id -u)" -eq 0 ] && unshare -m true 2>/dev/null; then
  mkdir -m 0750 "$work/etc-vantrelo"
  sed 's/^# password = .*/password = "hub-secret"/; s/^# username = .*/username = "hub"/' \
    "$root/usr/share/doc/vantrelo/examples/vantrelod.toml" >"$work/etc-vantrelo/vantrelod.toml"
  grep -q '^password = "hub-secret"' "$work/etc-vantrelo/vantrelod.toml" ||
    fail "the example has no password line to fill in"
  cat >"$work/root-check.sh" <<EOS
set -eu
mount --bind "$work/users/etc/group" /etc/group
mount --bind "$work/users/etc/passwd" /etc/passwd
chown root:vantrelo "$work/etc-vantrelo" "$work/etc-vantrelo/vantrelod.toml"
chmod 0640 "$work/etc-vantrelo/vantrelod.toml"
"$root/usr/bin/vantrelod" --check --config "$work/etc-vantrelo/vantrelod.toml" >"$work/root-check.log" 2>&1 || exit 10
chmod 0644 "$work/etc-vantrelo/vantrelod.toml"
rc=0
"$root/usr/bin/vantrelod" --check --config "$work/etc-vantrelo/vantrelod.toml" >"$work/root-refused.log" 2>&1 || rc=\$?
[ \$rc -eq 2 ] || exit 11
EOS
  rc=0
  run unshare -m bash "$work/root-check.sh" || rc=$?
  case $rc in
    0) ;;
    10) cat "$work/root-check.log" >&2; fail "--check as root refuses root:vantrelo 0640" ;;
    11) cat "$work/root-refused.log" >&2; fail "--check as root accepts a file others may read" ;;
    *) fail "the root check could not run (exit $rc)" ;;
  esac
  grep -q "chown root:vantrelo $work/etc-vantrelo/vantrelod.toml and chmod 640" \
    "$work/root-refused.log" || { cat "$work/root-refused.log" >&2; fail "the refusal's advice"; }
else
  echo "skipped: --check as root on root:vantrelo 0640 (needs root and unshare -m)"
fi

# The packaged example is a configuration the packaged service accepts.
run "$root/usr/bin/vantrelod" --check --config "$root/usr/share/doc/vantrelo/examples/vantrelod.toml" \
  >"$work/check.log" 2>&1 || { cat "$work/check.log" >&2; fail "vantrelod --check on the example"; }

echo "ok: $(basename "$deb"), $(stat -c %s "$deb") bytes; unit exposure $exposure; Depends: $depends"
