#!/bin/sh
# Runs the amd64 .deb as Debian runs it: in a minimal Debian 12 root booted
# with systemd as PID 1 (systemd-nspawn), in a network namespace of its own
# whose loopback holds the IP-echo and API servers and whose one interface
# holds a global IPv6 address. It checks that
#  - installing leaves the service neither enabled nor started;
#  - `systemctl enable --now` starts it; each pass's three lines reach the
#    journal as UTF-8 text and the token never does, also when a pass fails;
#    passes come a minute apart and the API receives the interface's address;
#  - `kill -9` brings a restart after RestartSec; the watchdog pings keep it
#    running, and a process stopped with SIGSTOP is restarted by the
#    watchdog (through a runtime drop-in with a watchdog just above a minute);
#  - `systemctl stop` ends it; `apt-get remove` stops it and keeps the
#    settings; `apt-get purge` leaves nothing of it behind;
#  - neither the journal nor the kernel's log shows a seccomp action or a
#    core dump;
# and prints the unit's exposure score from `systemd-analyze security`.
# The root is fetched once with debootstrap into CACHE and each run boots a
# throwaway overlay of it. Without root, debootstrap or systemd-nspawn it
# skips, and says so.
#   systemd.sh BUILD DIST CACHE
# BUILD: a Linux test build (its version file and throwaway CA); DIST: what
# tools/package built; CACHE: where the Debian 12 root is kept.
set -eu
build=$(cd "$1" && pwd)
dist=$(cd "$2" && pwd)
mkdir -p "$3"
cache=$(cd "$3" && pwd)
support=$(cd "$(dirname "$0")/../support" && pwd)
. "$(dirname "$0")/echo_certificate.sh"
. "$(dirname "$0")/booted_root.sh"
# shellcheck source=wait_for.sh
. "$(dirname "$0")/wait_for.sh"
version=$(cat "$build/version")
certs=$build/tests/certs
deb=$dist/ddns-keeper_${version}_amd64.deb
token=5f4dcc3b5aa765d61d8327deb882cf99
address=2001:db8:1::7
started=$(date +%s)
[ -f "$deb" ] || { echo "FAILED: tools/package made no $(basename "$deb")"; exit 1; }

faults=0
fail() {
  echo "FAILED: $*"
  faults=$((faults + 1))
}
elapsed() { echo "$(($(date +%s) - started)) s"; }

if [ "$(id -u)" -ne 0 ]; then
  echo "skipped: the service under systemd needs root (debootstrap, namespaces)"
  exit 0
fi
for tool in debootstrap systemd-nspawn nsenter ip; do
  if ! command -v "$tool" >/dev/null; then
    echo "skipped: the service under systemd needs $tool"
    exit 0
  fi
done

# The root: Debian 12 with systemd and what the package depends on. Its
# folder is named for what went into it, so a change of the list fetches anew
# and a second run fetches nothing.
suite=bookworm
include=systemd,systemd-sysv,libcurl4,ca-certificates
key=$(echo "$suite minbase $include" | sha256sum | cut -c1-12)
base=$cache/$suite-$key
if [ ! -f "$base.done" ]; then
  # The mirror the machine's own apt uses for that suite.
  mirror=$(cat /etc/apt/sources.list.d/*.sources 2>/dev/null | awk -v suite="$suite" '
    BEGIN { RS = "" }
    { uri = ""; found = 0; n = split($0, line, "\n")
      for (i = 1; i <= n; i++) {
        split(line[i], field, /[ \t]+/)
        if (field[1] == "URIs:") uri = field[2]
        if (field[1] == "Suites:") for (j = 2; j in field; j++) if (field[j] == suite) found = 1
      }
      if (found && uri != "") { print uri; exit } }')
  if [ -z "$mirror" ]; then
    mirror=$(awk -v suite="$suite" '$1 == "deb" {
        for (i = 2; i < NF; i++) if ($i !~ /^\[/ && $(i + 1) == suite) { print $i; exit } }' \
      /etc/apt/sources.list 2>/dev/null || true)
  fi
  if [ -z "$mirror" ]; then
    echo "FAILED: no apt source for $suite on this machine to fetch the root from"
    exit 1
  fi
  echo "fetching a $suite root (debootstrap, once) into $base"
  rm -rf "$base"
  if ! debootstrap --variant=minbase --include="$include" "$suite" "$base" \
    "$mirror" >"$base.log" 2>&1; then
    tail -n 20 "$base.log"
    echo "FAILED: debootstrap (whole output in $base.log)"
    exit 1
  fi
  touch "$base.done"
  echo "root fetched after $(elapsed)"
fi

tmp=$(mktemp -d "$cache/run.XXXXXX")
root=$tmp/root
netns=ddns-sd-$$
nspawn=""
pid1=""
cleanup() {
  power_off_root
  touch "$tmp/stop-echo" "$tmp/stop-api" 2>/dev/null || true
  wait 2>/dev/null || true
  ip netns del "$netns" 2>/dev/null || true
  mountpoint -q "$root" && umount "$root"
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

# A throwaway layer over the cached root, so every run starts from the same.
mkdir "$root" "$tmp/upper" "$tmp/work"
mount -t overlay overlay -o "lowerdir=$base,upperdir=$tmp/upper,workdir=$tmp/work" "$root"

# The IP-echo host as the release build names it (tools/package keeps the
# default), on the namespace's loopback with a certificate from the tests'
# CA, which the root trusts.
echo_url=$(sed -n 's/^set(DDNS_IP_ECHO_URL "\(.*\)" CACHE.*/\1/p' \
  "$(dirname "$0")/../../config/defaults.cmake")
echo_certificate "$echo_url" "$certs" "$tmp"
cp "$certs/ca.pem" "$root/usr/local/share/ca-certificates/ddns-keeper-test-ca.crt"
chroot "$root" update-ca-certificates >/dev/null 2>&1 ||
  fail "update-ca-certificates in the root"
printf '127.0.0.1 localhost\n::1 localhost\n127.0.0.1 %s\n' "$echo_host" >"$root/etc/hosts"
cp "$deb" "$root/root/"

ip netns add "$netns"
ip -n "$netns" link set lo up
# The container's interface, a veth whose peer stays in the namespace too.
ip -n "$netns" link add host0 type veth peer name peer0
ip -n "$netns" link set peer0 up
ip -n "$netns" link set host0 up
ip -n "$netns" addr add "$address/64" dev host0 nodad

# The echo answers once, then is gone: every later pass fails to learn the
# IPv4 address. The API accepts the first update and rejects the second,
# echoing the token as APIs do.
echo '{"/checkip": {"body": "203.0.113.7"}}' >"$tmp/echo.json"
printf '{"/ddnsapi.php": [{"body": "{\\"success\\": true, \\"message\\": \\"ok\\"}"},
  {"body": "{\\"success\\": false, \\"message\\": \\"bad token %s\\"}"},
  {"body": "{\\"success\\": true, \\"message\\": \\"ok\\"}"}]}\n' "$token" >"$tmp/api.json"
for server in echo api; do
  set -- --port 0
  [ "$server" = api ] || set -- --port "$echo_port" --cert "$tmp/echo.pem" --key "$tmp/echo.key"
  ip netns exec "$netns" /usr/bin/python3 "$support/loopback_server.py" "$@" \
    --script "$tmp/$server.json" --log "$tmp/$server.log" \
    --port-file "$tmp/$server.port" --stop-file "$tmp/stop-$server" --deadline 900 \
    </dev/null >>"$tmp/servers" 2>&1 &
done

wait_for 10 test -f "$tmp/echo.port" -a -f "$tmp/api.port" ||
  fail "the loopback servers did not start: $(cat "$tmp/servers")"
api_port=$(sed -n 's/^PORT //p' "$tmp/api.port")

# The kernel's lines so far: a seccomp kill it logs later is this run's.
kernel_lines=$(dmesg 2>/dev/null | wc -l || echo 0)
echo "booting the root ($(elapsed))"
start_root "$root" "$netns" ddns-test "$tmp/console"
wait_for 30 root_init || {
  cat "$tmp/console"
  echo "FAILED: the container did not start"
  exit 1
}
# in_root COMMAND...: runs COMMAND inside the container, in all its
# namespaces, with a plain environment.
in_root() {
  nsenter -t "$pid1" -a env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 \
    SYSTEMD_PAGER= SYSTEMD_COLORS=0 "$@"
}
# Until systemd listens, systemctl cannot even ask.
booted() {
  state=$(in_root systemctl is-system-running 2>&1 || true)
  [ "$state" = running ] || [ "$state" = degraded ]
}
if ! wait_for 60 booted; then
  cat "$tmp/console"
  echo "FAILED: the container did not boot: $state"
  exit 1
fi
[ "$state" = running ] ||
  echo "booted degraded: $(in_root systemctl --failed --no-legend --plain | tr '\n' ' ')"
echo "booted ($(elapsed))"

show() { in_root systemctl show -P "$1" ddns-keeper.service; }
main_pid() { show MainPID; }
# program_journal OPTION...: the lines the program printed, without
# systemd's own about the unit.
program_journal() { in_root journalctl -q _SYSTEMD_UNIT=ddns-keeper.service --no-pager "$@"; }
lines() { program_journal -o cat | grep -c "^公网IPv6地址: " || true; }
# lines_at_least N: the journal holds N passes.
lines_at_least() { [ "$(lines)" -ge "$1" ]; }
# restarted_from PID: a new process runs in place of PID.
restarted_from() {
  now=$(main_pid)
  [ "$now" != 0 ] && [ "$now" != "$1" ] && [ "$(show ActiveState)" = active ]
}

echo "-- install"
in_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
  "/root/$(basename "$deb")" >"$tmp/apt.log" 2>&1 ||
  fail "apt-get install: $(tail -n 5 "$tmp/apt.log")"
[ "$(in_root systemctl is-enabled ddns-keeper.service 2>&1)" = disabled ] ||
  fail "after install the service is $(in_root systemctl is-enabled ddns-keeper.service 2>&1)"
[ "$(show ActiveState)" = inactive ] || fail "installing started the service: $(show ActiveState)"
in_root systemd-analyze security --no-pager ddns-keeper.service >"$tmp/security" 2>&1 ||
  fail "systemd-analyze security: $(tail -n 3 "$tmp/security")"
grep "✗" "$tmp/security" | sed 's/^/  still exposed: /' || true
echo "systemd-analyze security: $(grep -o 'Overall exposure level.*' "$tmp/security")"

echo "-- enable --now"
settings=/etc/ddns-keeper/ddns-keeper.env
in_root sed -i -e "s|^DOMAIN=.*|DOMAIN=home.example|" -e "s|^TOKEN=.*|TOKEN=$token|" \
  -e "s|^API_URL=.*|API_URL=http://127.0.0.1:$api_port/ddnsapi.php|" "$settings"
# A watchdog just above the minute between passes, so that the test sees the
# pings keep the service alive and the silence of a stopped one end it.
in_root mkdir -p /run/systemd/system/ddns-keeper.service.d
printf '[Service]\nWatchdogSec=65s\n' >"$tmp/watchdog.conf"
in_root sh -c 'cat >/run/systemd/system/ddns-keeper.service.d/watchdog.conf' <"$tmp/watchdog.conf"
in_root systemctl daemon-reload
in_root systemctl enable --now ddns-keeper.service >"$tmp/enable.log" 2>&1 ||
  fail "systemctl enable --now: $(cat "$tmp/enable.log")"
first_pid=$(main_pid)
[ "$(show ActiveState)" = active ] || fail "enable --now left it $(show ActiveState)"
wait_for 30 lines_at_least 1 || fail "no pass reached the journal"
[ "$(in_root stat -c %u "/proc/$first_pid")" != 0 ] || fail "the service runs as root"
capabilities=$(in_root grep -E '^Cap(Eff|Prm|Bnd):' "/proc/$first_pid/status" | awk '{ print $2 }' | sort -u)
[ "$capabilities" = 0000000000000000 ] || fail "the service holds capabilities: $capabilities"

# From here the echo is gone and the API refuses the next update.
touch "$tmp/stop-echo"
echo "-- kill -9 ($(elapsed))"
# signal SIGNAL PID: the shell's kill, inside the container.
signal() { in_root sh -c 'kill -s "$0" "$1"' "$1" "$2"; }
signal KILL "$first_pid"
killed=$(date +%s)
wait_for 45 restarted_from "$first_pid" || fail "no restart within 45 s of kill -9"
restarted=$(date +%s)
[ -f "$deb" ] || { echo "FAILED: tools/package made no $(basename "$deb")"; exit 1; }
[ $((restarted - killed)) -ge 29 ] ||
  fail "restarted $((restarted - killed)) s after kill -9, not after RestartSec=30"
echo "restarted $((restarted - killed)) s after kill -9"
second_pid=$(main_pid)

echo "-- a minute later ($(elapsed))"
wait_for 15 lines_at_least 2 || fail "no pass after the restart"
wait_for 75 lines_at_least 3 || fail "no pass a minute after the restart"
program_journal -o short-unix >"$tmp/journal"
program_journal -o cat >"$tmp/passes"
head -n 6 "$tmp/passes" | sed 's/^/  journal: /'
want="公网IPv4地址: 203.0.113.7
公网IPv6地址: $address
DNS 更新成功: ok"
[ "$(head -n 3 "$tmp/passes")" = "$want" ] ||
  fail "the first pass's lines in the journal are
$(head -n 3 "$tmp/passes")"
second=$(sed -n 4,6p "$tmp/passes")
case $second in
  "获取IPv4地址出错: "*"
公网IPv6地址: $address
DNS 更新失败: bad token "*) ;;
  *) fail "the lines of the pass that failed are
$second" ;;
esac
times=$(grep "公网IPv6地址: " "$tmp/journal" | awk '{ print int($1) }' | sed -n 2,3p)
gap=$(($(echo "$times" | tail -n 1) - $(echo "$times" | head -n 1)))
[ "$gap" -ge 59 ] && [ "$gap" -le 63 ] || fail "the passes came $gap s apart"
echo "passes $gap s apart"
grep -q "$(printf '^REQ\t[0-9]*\tGET\t/ddnsapi.php?domain=home.example&token=%s&addr=%s$' "$token" "$address")" \
  "$tmp/api.log" || fail "the API did not receive $address: $(grep '^REQ' "$tmp/api.log")"

echo "-- the watchdog ($(elapsed))"
# Past the watchdog's 65 s from the restart, the same process still runs:
# its pings arrive.
now=$(date +%s)
[ "$now" -ge $((restarted + 68)) ] || sleep $((restarted + 68 - now))
[ "$(main_pid)" = "$second_pid" ] && [ "$(show NRestarts)" = 1 ] ||
  fail "the service restarted though it pinged the watchdog"
# The restart after the watchdog is the one kill -9 showed: it need not
# wait its 30 s here.
printf 'RestartSec=1s\n' >>"$tmp/watchdog.conf"
in_root sh -c 'cat >/run/systemd/system/ddns-keeper.service.d/watchdog.conf' <"$tmp/watchdog.conf"
in_root systemctl daemon-reload
signal STOP "$second_pid"
wait_for 80 restarted_from "$second_pid" || fail "the watchdog did not restart a stopped process"
in_root journalctl -q -u ddns-keeper.service --no-pager | grep -q "Watchdog timeout" ||
  fail "the journal does not say the watchdog ended it"
echo "a stopped process restarted by the watchdog ($(elapsed))"

echo "-- systemctl stop"
stopping=$(date +%s)
in_root systemctl stop ddns-keeper.service
[ "$(show ActiveState)" = inactive ] || fail "after stop the service is $(show ActiveState)"
[ "$(($(date +%s) - stopping))" -le 5 ] || fail "stop took $(($(date +%s) - stopping)) s"
in_root rm -r /run/systemd/system/ddns-keeper.service.d
in_root systemctl daemon-reload

# running: how many ddns-keeper processes the container has.
running() {
  in_root sh -c 'cat /proc/[0-9]*/comm 2>/dev/null' | grep -c "^ddns-keeper$" || true
}
echo "-- apt-get remove"
in_root systemctl start ddns-keeper.service
[ "$(running)" -ge 1 ] || fail "the service did not start again"
[ "$(show WatchdogUSec)" = 5min ] || fail "the unit's watchdog is $(show WatchdogUSec)"
in_root env DEBIAN_FRONTEND=noninteractive apt-get remove -y -qq ddns-keeper >"$tmp/apt.log" 2>&1 ||
  fail "apt-get remove: $(tail -n 5 "$tmp/apt.log")"
[ "$(running)" = 0 ] || fail "apt-get remove left the service running"
in_root grep -q "^TOKEN=$token$" "$settings" || fail "apt-get remove did not keep the settings"

echo "-- apt-get purge"
in_root env DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq ddns-keeper >"$tmp/apt.log" 2>&1 ||
  fail "apt-get purge: $(tail -n 5 "$tmp/apt.log")"
dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print substr($6, 2) }' >"$tmp/files"
echo /etc/ddns-keeper >>"$tmp/files"
echo /usr/share/doc/ddns-keeper >>"$tmp/files"
while read -r file; do
  [ ! -e "$root$file" ] || fail "$file is left after the purge"
done <"$tmp/files"
left=$(find "$root/etc/systemd" "$root/var/lib/systemd" -name '*ddns-keeper*' | sed "s|^$root||")
[ -z "$left" ] || fail "left after the purge: $left"

echo "-- the journal"
in_root journalctl --no-pager -o export >"$tmp/export"
grep -a -q "$token" "$tmp/export" && fail "the token reached the journal"
in_root journalctl -q --no-pager >"$tmp/all"
grep -E "SECCOMP|status=31/SYS|dumped core|code=dumped" "$tmp/all" &&
  fail "the journal shows a seccomp denial or a core dump"
dmesg 2>/dev/null | tail -n +$((kernel_lines + 1)) | grep -E "type=1326|SECCOMP" |
  grep 'comm="ddns-keeper"' && fail "the kernel logged a seccomp action against the program"
# The three lines of a pass are text in the journal, never binary data.
program_journal -o cat | grep "blob data" &&
  fail "the journal holds the program's lines as binary data"

if [ "$faults" -ne 0 ]; then
  echo "--- journal of the container"
  tail -n 60 "$tmp/all"
  echo "the service under systemd: $faults failed ($(elapsed))"
  exit 1
fi
echo "the service under systemd: passed ($(elapsed))"
