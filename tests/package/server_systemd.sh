#!/bin/sh
# Runs the server's amd64 .deb as Debian runs it: in the Debian 12 root that
# systemd.sh fetched, booted with systemd as PID 1 (systemd-nspawn) in a
# network namespace of its own, whose loopback also holds Knot as the zone's
# primary (the machine's knotd, run beside the container). It checks that
#  - installing enables and starts nothing;
#  - once the socket is enabled, an HTTPS request on port 443 starts the
#    service (socket activation), and the update it takes reaches Knot's
#    zone;
#  - the service runs as a dynamic user with no capabilities, has its TSIG
#    and TLS keys in its credentials and cannot open the private folder
#    itself;
#  - a faulty settings file on reload is refused and the old ones serve on;
#  - a certificate renewed on the same key is served after `systemctl
#    reload`, by the same process, and no request meanwhile fails;
#  - a new key and its certificate are served after `systemctl restart`,
#    and no request sent throughout is refused or reset, as the socket stays
#    open; `kill -9` brings it back;
#  - no token reaches the journal; `systemd-analyze security` rates the
#    unit at most 1.5;
#  - `apt-get remove` stops the service and its socket and keeps the
#    settings, the certificate and the keys; `apt-get purge`, with the keys
#    still in private/, leaves nothing of the package behind.
# The certificates come from a throwaway CA made here with openssl.
# The libraries the root lacks come from apt-get download. Without root,
# the cached root, systemd-nspawn or knotd it skips, and says so.
#   server_systemd.sh BUILD DIST CACHE
# BUILD: a Linux build (its version file); DIST: what tools/package built;
# CACHE: where systemd.sh keeps the Debian 12 root.
set -eu
. "$(dirname "$0")/booted_root.sh"
# shellcheck source=wait_for.sh
. "$(dirname "$0")/wait_for.sh"
build=$(cd "$1" && pwd)
dist=$(cd "$2" && pwd)
cache=$(cd "$3" && pwd)
version=$(cat "$build/version")
deb=$dist/ddns-keeper-server_${version}_amd64.deb
token=0123456789abcdef0123456789abcdef
host=home.dyn.example.org
# The name the server's certificate is for; requests reach it through
# curl's --resolve.
tls_name=ddns.dyn.example.org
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
for tool in systemd-nspawn nsenter ip knotd kdig tsig-keygen curl openssl timeout apt-get; do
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
load_pids=""
cleanup() {
  if [ -n "$load_pids" ]; then
    touch "$tmp/stop-load"
    # shellcheck disable=SC2086
    wait $load_pids 2>/dev/null || true
  fi
  power_off_root
  [ -z "$knot" ] || kill "$knot" 2>/dev/null || true
  [ -z "$knot" ] || wait "$knot" 2>/dev/null || true
  ip netns del "$netns" 2>/dev/null || true
  mountpoint -q "$root" && umount "$root"
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 1' INT TERM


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

# A throwaway CA and three certificates for the server's name, told apart
# by their serials: the first, one renewed on the same key, and one on a
# new key.
tls=$tmp/tls
mkdir "$tls"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
  -keyout "$tls/ca.key" -out "$tls/ca.pem" -days 2 -subj "/CN=ddns-keeper-server test CA" \
  -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign \
  >"$tls/log" 2>&1 || { echo "FAILED: the test CA: $(cat "$tls/log")"; exit 1; }
printf 'subjectAltName=DNS:%s\nextendedKeyUsage=serverAuth\n' "$tls_name" >"$tls/ext"
# certificate KEY SERIAL: a certificate for KEY.key (made when missing) with
# SERIAL, to KEY-SERIAL.pem.
certificate() {
  if ! { [ -f "$tls/$1.key" ] || openssl genpkey -algorithm EC \
    -pkeyopt ec_paramgen_curve:prime256v1 -out "$tls/$1.key"; } >>"$tls/log" 2>&1 ||
    ! openssl req -new -key "$tls/$1.key" -subj "/CN=$tls_name" -out "$tls/$1.csr" \
      >>"$tls/log" 2>&1 ||
    ! openssl x509 -req -in "$tls/$1.csr" -CA "$tls/ca.pem" -CAkey "$tls/ca.key" \
      -set_serial "0x$2" -days 2 -extfile "$tls/ext" -out "$tls/$1-$2.pem" >>"$tls/log" 2>&1; then
    echo "FAILED: certificate $2: $(tail -n 5 "$tls/log")"
    exit 1
  fi
}
certificate first 1001
certificate first 1002
certificate second 1003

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
install -m 644 "$tls/first-1001.pem" "$etc/fullchain.pem"
install -m 600 "$tls/first.key" "$etc/private/privkey.pem"
hash=$(printf '%s' "$token" | in_root ddns-keeper-server hash-token)
cat >"$etc/server.toml" <<SETTINGS
tls_certificate = "/etc/ddns-keeper-server/fullchain.pem"
tls_key = "private/privkey.pem"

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

# https SERVER PATH CURL-OPTION...: a request to the server's name at
# SERVER (127.0.0.1 or [::1]), checked against the test CA.
https() {
  at=$1 target=$2
  shift 2
  ip netns exec "$netns" curl -sS -m 20 --cacert "$tls/ca.pem" \
    --resolve "$tls_name:443:$at" "$@" "https://$tls_name$target"
}
# request ADDRESS SERVER: one update; prints the reply's body.
request() { https "$2" "/ddnsapi.php?domain=$host&token=$token&addr=$1" 2>&1 || true; }
record() { ip netns exec "$netns" kdig +time=1 +retry=0 +short @127.0.0.1 "$host" A; }
# served: the serial of the certificate a handshake on port 443 shows.
served() {
  ip netns exec "$netns" timeout 20 openssl s_client -connect 127.0.0.1:443 \
    -servername "$tls_name" </dev/null 2>/dev/null |
    openssl x509 -noout -serial 2>/dev/null | sed -n 's/^serial=//p'
}
serving() { [ "$(served)" = "$1" ]; }
main_pid() { in_root systemctl show -p MainPID --value ddns-keeper-server; }
reply=$(request 203.0.113.9 127.0.0.1)
echo "$reply" | grep -q '"success":true' || fail "the first update's reply: $reply"
in_root systemctl -q is-active ddns-keeper-server.service ||
  fail "a request on the socket did not start the service"
[ "$(record)" = 203.0.113.9 ] || fail "Knot's zone holds '$(record)' for $host after the update"
serving 1001 || fail "the server shows certificate '$(served)', not 1001"
reply=$(request 203.0.113.10 "[::1]")
echo "$reply" | grep -q '"success":true' || fail "the update over IPv6: $reply"
[ "$(record)" = 203.0.113.10 ] || fail "Knot's zone holds '$(record)' after the IPv6 request"

main=$(main_pid)
status=$(in_root cat "/proc/$main/status")
uid=$(echo "$status" | awk '$1 == "Uid:" { print $2 }')
[ "${uid:-0}" -ne 0 ] || fail "the service runs as root"
for field in CapPrm CapEff CapBnd CapAmb; do
  echo "$status" | grep -Eq "^$field:[[:space:]]+0+$" ||
    fail "the service has capabilities: $(echo "$status" | grep "^$field:")"
done
credentials=$(in_root ls /run/credentials/ddns-keeper-server.service/ 2>&1 || true)
for credential in private_dyn.example.org.key private_privkey.pem; do
  echo "$credentials" | grep -qx "$credential" ||
    fail "$credential is not among the credentials: $credentials"
done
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

# load LOG: three clients send requests, each on a new connection, until
# $tmp/stop-load appears (at most 200 each, within 150 s), and write each
# one's HTTP status to LOG, or curl's exit code (7 refused, 35 TLS, 52 no
# reply, 56 reset).
load() {
  rm -f "$tmp/stop-load"
  : >"$1"
  load_pids=""
  for _ in 1 2 3; do
    (
      n=0
      until=$(($(date +%s) + 150))
      while [ ! -e "$tmp/stop-load" ] && [ "$n" -lt 200 ] && [ "$(date +%s)" -lt "$until" ]; do
        code=$(https 127.0.0.1 /checkip -o /dev/null -w '%{http_code}' 2>/dev/null) ||
          code="curl-exit-$?"
        echo "$code" >>"$1"
        n=$((n + 1))
      done
    ) &
    load_pids="$load_pids $!"
  done
}
sent() { [ "$(wc -l <"$1")" -ge "$2" ]; }
# end_load LOG WHAT: lets some more requests through after WHAT, stops the
# load and fails unless every request was answered 200.
end_load() {
  wait_for 30 sent "$1" $(($(wc -l <"$1") + 10)) || true
  touch "$tmp/stop-load"
  # shellcheck disable=SC2086
  wait $load_pids
  load_pids=""
  if [ "$(grep -cvx 200 "$1")" -eq 0 ] && [ "$(wc -l <"$1")" -ge 20 ]; then
    echo "around $2: $(wc -l <"$1") requests, all answered"
  else
    fail "requests around $2: $(sort "$1" | uniq -c | tr '\n' ' ')"
  fi
}

# A certificate renewed on the same key needs only a reload: the process and
# its sockets stay, and the requests meanwhile are all served.
install -m 644 "$tls/first-1002.pem" "$etc/fullchain.pem"
main=$(main_pid)
socket_since() {
  in_root systemctl show -p ActiveEnterTimestampMonotonic --value ddns-keeper-server.socket
}
listening=$(socket_since)
load "$tmp/reload-codes"
wait_for 30 sent "$tmp/reload-codes" 10 || fail "no request before the reload: $(cat "$tmp/reload-codes")"
in_root systemctl reload ddns-keeper-server || fail "systemctl reload"
wait_for 30 serving 1002 || fail "after a reload the server shows certificate '$(served)', not 1002"
end_load "$tmp/reload-codes" "a reload"
[ "$(main_pid)" = "$main" ] || fail "systemctl reload replaced the process"

# A new key and its certificate, as an ACME client's deploy hook puts them:
# the key comes through the credentials, copied only at a start, so it takes
# a restart, through which the socket queues the connections.
install -m 644 "$tls/second-1003.pem" "$etc/fullchain.pem"
install -m 600 "$tls/second.key" "$etc/private/privkey.pem"
load "$tmp/restart-codes"
wait_for 30 sent "$tmp/restart-codes" 10 || fail "no request before the restart: $(cat "$tmp/restart-codes")"
in_root systemctl restart ddns-keeper-server || fail "systemctl restart"
serving 1003 || fail "after a restart the server shows certificate '$(served)', not 1003"
end_load "$tmp/restart-codes" "a restart"
[ "$(main_pid)" != "$main" ] || fail "systemctl restart did not start a new process"
if [ -z "$listening" ] || [ "$(socket_since)" != "$listening" ] ||
  ! in_root systemctl -q is-active ddns-keeper-server.socket; then
  fail "the socket was not kept open through the reload and the restart"
fi

main=$(main_pid)
in_root kill -9 "$main"
back() {
  now=$(main_pid)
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
for file in server.toml fullchain.pem private/privkey.pem private/dyn.example.org.key; do
  [ -f "$etc/$file" ] || fail "apt-get remove did not keep $file"
done
# Purging with the keys still there: the whole folder goes, keys and all.
in_root env DEBIAN_FRONTEND=noninteractive apt-get purge -y -q ddns-keeper-server \
  >"$tmp/purge.log" 2>&1 || fail "apt-get purge: $(tail -n 5 "$tmp/purge.log")"
dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print substr($6, 2) }' >"$tmp/files"
printf '%s\n' /etc/ddns-keeper-server /usr/share/doc/ddns-keeper-server \
  /etc/systemd/system/sockets.target.wants/ddns-keeper-server.socket >>"$tmp/files"
while read -r path; do
  [ ! -e "$root$path" ] || fail "$path is left after the purge"
done <"$tmp/files"
left=$(find "$root/etc/systemd" "$root/var/lib/systemd" "$root/var/lib/dpkg/info" \
  -name '*ddns-keeper-server*' | sed "s|^$root||")
[ -z "$left" ] || fail "left after the purge: $left"

if [ "$faults" -ne 0 ]; then
  echo "the server under systemd: $faults fault(s)"
  exit 1
fi
echo "the server under systemd: passed"
