#!/bin/sh
# Runs the server's amd64 .deb as Debian runs it: in the Debian 12 root that
# systemd.sh fetched, booted with systemd as PID 1 (systemd-nspawn) in a
# network namespace of its own, whose loopback also holds Knot as the zone's
# primary (the machine's knotd, run beside the container). It checks that
#  - installing enables and starts nothing;
#  - once the socket is enabled, a request on port 443 starts the service
#    (socket activation), and the update it takes reaches Knot's zone;
#  - the service runs as a dynamic user with no capabilities, has its key in
#    its credentials and cannot open the private folder itself;
#  - a faulty settings file on reload is refused and the old ones serve on;
#    `systemctl restart` refuses no request, as the socket stays open;
#    `kill -9` brings it back;
#  - no token reaches the journal; `systemd-analyze security` rates the
#    unit at most 1.5;
#  - `apt-get remove` stops the service and its socket, and `apt-get purge`
#    leaves nothing of the package behind.
# The libraries the root lacks come from apt-get download. Without root,
# the cached root, systemd-nspawn or knotd it skips, and says so.
#   server_systemd.sh BUILD DIST CACHE
# BUILD: a Linux build (its version file); DIST: what tools/package built;
# CACHE: where systemd.sh keeps the Debian 12 root.
set -eu
. "$(dirname "$0")/booted_root.sh"
build=$(cd "$1" && pwd)
dist=$(cd "$2" && pwd)
cache=$(cd "$3" && pwd)
version=$(cat "$build/version")
deb=$dist/ddns-keeper-server_${version}_amd64.deb
token=0123456789abcdef0123456789abcdef
host=home.dyn.example.org
[ -f "$deb" ] || { echo "FAILED: tools/package made no $(basename "$deb")"; exit 1; }

faults=0
fail() {
  echo "FAILED: $*"
  faults=$((faults + 1))
}

if [ "$(id -u)" -ne 0 ]; then
  echo "skipped: the server under systemd needs root (namespaces, mounts)"
  exit 0
fi
for tool in systemd-nspawn nsenter ip knotd kdig tsig-keygen curl apt-get; do
  if ! command -v "$tool" >/dev/null; then
    echo "skipped: the server under systemd needs $tool"
    exit 0
  fi
done
# The root systemd.sh fetches, under the same key.
key=$(echo "bookworm minbase systemd,systemd-sysv,libcurl4,ca-certificates" | sha256sum | cut -c1-12)
base=$cache/bookworm-$key
if [ ! -f "$base.done" ]; then
  echo "skipped: no Debian 12 root in $cache (tests/package/systemd.sh fetches it)"
  exit 0
fi

tmp=$(mktemp -d "$cache/server-run.XXXXXX")
root=$tmp/root
netns=ddns-srv-$$
nspawn=""
pid1=""
knot=""
cleanup() {
  power_off_root
  [ -z "$knot" ] || kill "$knot" 2>/dev/null || true
  [ -z "$knot" ] || wait "$knot" 2>/dev/null || true
  ip netns del "$netns" 2>/dev/null || true
  mountpoint -q "$root" && umount "$root"
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

wait_for() {
  limit=$(($(date +%s) + $1))
  shift
  until "$@"; do
    [ "$(date +%s)" -lt "$limit" ] || return 1
    sleep 0.2
  done
}

# The server's libraries and procps (/bin/kill for ExecReload), which the
# minimal root lacks, from this machine's apt sources.
mkdir "$tmp/debs"
(cd "$tmp/debs" && apt-get download -q libmicrohttpd12 libldns3 libtomlplusplus3 procps \
  libproc2-0 libncursesw6 >"$tmp/download.log" 2>&1) ||
  { echo "FAILED: apt-get download: $(tail -n 5 "$tmp/download.log")"; exit 1; }

mkdir "$root" "$tmp/upper" "$tmp/work"
mount -t overlay overlay -o "lowerdir=$base,upperdir=$tmp/upper,workdir=$tmp/work" "$root"
cp "$tmp/debs"/*.deb "$root/root/"
chroot "$root" sh -c 'dpkg -i /root/*.deb' >"$tmp/libs.log" 2>&1 ||
  { echo "FAILED: the libraries in the root: $(tail -n 5 "$tmp/libs.log")"; exit 1; }
cp "$deb" "$root/root/server.deb"

# The zone and its key: tsig-keygen's file for the server, the same secret
# in Knot's form for Knot.
mkdir "$tmp/knot"
tsig-keygen -a hmac-sha256 ddns-keeper >"$tmp/ddns-keeper.key"
secret=$(sed -n 's/^[[:space:]]*secret "\(.*\)";/\1/p' "$tmp/ddns-keeper.key")
printf 'key:\n  - id: ddns-keeper\n    algorithm: hmac-sha256\n    secret: %s\n' "$secret" \
  >"$tmp/knot/key.conf"
# shellcheck disable=SC2016
printf '$ORIGIN dyn.example.org.\n$TTL 60\n@ SOA ns hostmaster 1 3600 600 86400 60\n@ NS ns\nns A 127.0.0.1\n' \
  >"$tmp/knot/dyn.example.org.zone"
sed -e "s|@RUN_DIR@|$tmp/knot|g" -e "s|@DATA_DIR@|$tmp/knot|g" \
  -e "s|@KEY_FILE@|$tmp/knot/key.conf|g" -e "s|@KEY_NAME@|ddns-keeper|g" \
  -e "s|@ZONE@|dyn.example.org.|g" \
  "$(dirname "$0")/../../server/tests/support/knot.conf.in" >"$tmp/knot/knot.conf"

ip netns add "$netns"
ip -n "$netns" link set lo up
ip netns exec "$netns" knotd -c "$tmp/knot/knot.conf" >"$tmp/knot.log" 2>&1 &
knot=$!
soa() { ip netns exec "$netns" kdig +time=1 +retry=0 +short @127.0.0.1 dyn.example.org SOA 2>/dev/null | grep -q .; }
wait_for 20 soa || { echo "FAILED: Knot did not answer: $(tail -n 5 "$tmp/knot.log")"; exit 1; }

start_root "$root" "$netns" ddns-server-test "$tmp/console"
wait_for 30 root_init || { cat "$tmp/console"; echo "FAILED: the root did not boot"; exit 1; }
in_root() { nsenter -t "$pid1" -a "$@"; }
booted() { in_root systemctl is-system-running 2>/dev/null | grep -Eq '^(running|degraded)$'; }
wait_for 60 booted || fail "the root's systemd is $(in_root systemctl is-system-running 2>&1)"

in_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q \
  /root/server.deb >"$tmp/install.log" 2>&1 ||
  { echo "FAILED: installing the package: $(tail -n 5 "$tmp/install.log")"; exit 1; }
units="ddns-keeper-server.socket ddns-keeper-server.service"
for unit in $units; do
  # The service is "indirect" (enabled through its socket), the socket
  # "disabled"; neither is "enabled".
  state=$(in_root systemctl is-enabled "$unit" 2>&1 || true)
  [ "$state" != enabled ] || fail "installing enabled $unit"
  in_root systemctl -q is-active "$unit" && fail "installing started $unit"
done

etc=$root/etc/ddns-keeper-server
install -m 600 "$tmp/ddns-keeper.key" "$etc/private/dyn.example.org.key"
hash=$(printf '%s' "$token" | in_root ddns-keeper-server hash-token)
cat >"$etc/server.toml" <<SETTINGS
[[zone]]
name = "dyn.example.org"
server = "127.0.0.1:53"
tsig_key_file = "private/dyn.example.org.key"
ttl = 60

[[host]]
name = "$host"
$hash
SETTINGS
in_root ddns-keeper-server check-config >"$tmp/check" 2>&1 ||
  fail "check-config by hand: $(cat "$tmp/check")"
in_root systemctl enable --now ddns-keeper-server.socket >/dev/null 2>&1 ||
  fail "systemctl enable --now ddns-keeper-server.socket"
in_root systemctl -q is-active ddns-keeper-server.service &&
  fail "the service runs before any request"

# request ADDRESS URL-HOST: one update; prints the reply's body.
request() {
  ip netns exec "$netns" curl -sS -m 20 \
    "http://$2:443/ddnsapi.php?domain=$host&token=$token&addr=$1" 2>&1 || true
}
record() { ip netns exec "$netns" kdig +time=1 +retry=0 +short @127.0.0.1 "$host" A; }
reply=$(request 203.0.113.9 127.0.0.1)
echo "$reply" | grep -q '"success":true' || fail "the first update's reply: $reply"
in_root systemctl -q is-active ddns-keeper-server.service ||
  fail "a request on the socket did not start the service"
[ "$(record)" = 203.0.113.9 ] || fail "Knot's zone holds '$(record)' for $host after the update"
reply=$(request 203.0.113.10 "[::1]")
echo "$reply" | grep -q '"success":true' || fail "the update over IPv6: $reply"
[ "$(record)" = 203.0.113.10 ] || fail "Knot's zone holds '$(record)' after the IPv6 request"

main=$(in_root systemctl show -p MainPID --value ddns-keeper-server)
status=$(in_root cat "/proc/$main/status")
uid=$(echo "$status" | awk '$1 == "Uid:" { print $2 }')
[ "${uid:-0}" -ne 0 ] || fail "the service runs as root"
for field in CapPrm CapEff CapBnd CapAmb; do
  echo "$status" | grep -Eq "^$field:[[:space:]]+0+$" ||
    fail "the service has capabilities: $(echo "$status" | grep "^$field:")"
done
in_root ls /run/credentials/ddns-keeper-server.service/ | grep -qx private_dyn.example.org.key ||
  fail "the key is not among the credentials: $(in_root ls /run/credentials/ddns-keeper-server.service/ 2>&1)"
# Not by its modes alone: the folder is made inaccessible in its namespace.
mode=$(in_root nsenter -t "$main" -m stat -c %a /etc/ddns-keeper-server/private 2>&1 || true)
[ "$mode" = 0 ] || fail "the private folder in the service's namespace has mode $mode"
if in_root nsenter -t "$main" -m -S "$uid" -G "$uid" \
  cat /etc/ddns-keeper-server/private/dyn.example.org.key >/dev/null 2>&1; then
  fail "the service's user can read the private folder"
fi

# A faulty file on reload: refused, and the old settings serve on.
cp "$etc/server.toml" "$tmp/good.toml"
echo 'colour = "blue"' >>"$etc/server.toml"
in_root systemctl reload ddns-keeper-server || fail "systemctl reload"
refused() { in_root journalctl -u ddns-keeper-server -o cat | grep -q "reload refused"; }
wait_for 20 refused || fail "the faulty settings were not refused"
reply=$(request 203.0.113.11 127.0.0.1)
echo "$reply" | grep -q '"success":true' || fail "after a refused reload: $reply"
cp "$tmp/good.toml" "$etc/server.toml"

# A restart while requests come: the socket queues them meanwhile.
: >"$tmp/codes"
(
  n=0
  while [ "$n" -lt 40 ]; do
    ip netns exec "$netns" curl -s -m 20 -o /dev/null -w '%{http_code}\n' \
      http://127.0.0.1:443/checkip >>"$tmp/codes" 2>/dev/null || echo refused >>"$tmp/codes"
    n=$((n + 1))
  done
) &
requests=$!
in_root systemctl restart ddns-keeper-server || fail "systemctl restart"
wait "$requests"
[ "$(grep -cvx 200 "$tmp/codes")" -eq 0 ] ||
  fail "requests failed around a restart: $(sort "$tmp/codes" | uniq -c | tr '\n' ' ')"
[ "$(in_root systemctl show -p MainPID --value ddns-keeper-server)" != "$main" ] ||
  fail "systemctl restart did not start a new process"

main=$(in_root systemctl show -p MainPID --value ddns-keeper-server)
in_root kill -9 "$main"
back() {
  now=$(in_root systemctl show -p MainPID --value ddns-keeper-server)
  [ "$now" != 0 ] && [ "$now" != "$main" ] && in_root systemctl -q is-active ddns-keeper-server
}
wait_for 30 back || fail "kill -9 did not bring the service back"
reply=$(request 203.0.113.12 127.0.0.1)
echo "$reply" | grep -q '"success":true' || fail "after kill -9: $reply"

in_root journalctl -o export >"$tmp/journal" 2>/dev/null
grep -q "$token" "$tmp/journal" && fail "the token reached the journal"
score=$(in_root systemd-analyze security ddns-keeper-server.service 2>/dev/null |
  sed -n 's/.*Overall exposure level for ddns-keeper-server.service: \([0-9.]*\).*/\1/p')
echo "systemd-analyze security ddns-keeper-server: ${score:-none}"
awk -v s="${score:-99}" 'BEGIN { exit !(s <= 1.5) }' ||
  fail "systemd-analyze security rates the service ${score:-nothing}, above 1.5"

in_root env DEBIAN_FRONTEND=noninteractive apt-get remove -y -q ddns-keeper-server \
  >"$tmp/remove.log" 2>&1 || fail "apt-get remove: $(tail -n 5 "$tmp/remove.log")"
for unit in $units; do
  in_root systemctl -q is-active "$unit" && fail "apt-get remove left $unit running"
done
[ -f "$etc/server.toml" ] || fail "apt-get remove did not keep the settings"
# The keys are the administrator's: purging deletes the folder only empty.
rm "$etc/private/dyn.example.org.key"
in_root env DEBIAN_FRONTEND=noninteractive apt-get purge -y -q ddns-keeper-server \
  >"$tmp/purge.log" 2>&1 || fail "apt-get purge: $(tail -n 5 "$tmp/purge.log")"
for path in /etc/ddns-keeper-server /usr/sbin/ddns-keeper-server \
  /lib/systemd/system/ddns-keeper-server.service /lib/systemd/system/ddns-keeper-server.socket \
  /etc/systemd/system/sockets.target.wants/ddns-keeper-server.socket; do
  [ ! -e "$root$path" ] || fail "$path is left after the purge"
done

if [ "$faults" -ne 0 ]; then
  echo "the server under systemd: $faults fault(s)"
  exit 1
fi
echo "the server under systemd: passed"
