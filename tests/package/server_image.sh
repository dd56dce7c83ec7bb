#!/bin/sh
# Checks the update server's container image and runs its roots as a
# container runtime would run them, each in a network namespace of its own
# beside Knot as the zone's primary (the machine's knotd). It checks
#  - the archive: one index, loaded as localhost/ddns-keeper-server:VERSION,
#    of linux/amd64 and linux/arm64;
#  - each platform's config: the server as entry point, a command that reads
#    /etc/ddns-keeper-server/server.toml, a numeric user other than root,
#    port 8443 exposed, the labels; its root holds the static, stripped
#    program for its processor and nothing else (no shell, no other
#    program); and it prints each platform's compressed size;
#  - the amd64 root, run with the config's user, entry point, command and
#    environment as PID 1 of a PID namespace, the root read-only and
#    /etc/ddns-keeper-server bind-mounted read-only (the settings, relative
#    to it, listening on 8443, the TSIG key and the TLS certificate and key,
#    the secrets readable by that user alone), with no capabilities: an
#    update over HTTPS gets good and Knot's zone holds the address, the same
#    again over IPv6 gets nochg, no token reaches its log, and SIGTERM ends
#    it with status 0;
#  - the arm64 root, run so under qemu-user: /healthz, and an update that
#    reaches the zone.
# The roots have no /proc, /dev or /tmp: what runs there runs in a
# runtime's fuller root too. Without root, or without a tool it needs, it
# skips, and says so.
#   server_image.sh BUILD OCI_ARCHIVE
# BUILD: a Linux build (its version file); OCI_ARCHIVE: the server's image
# (build/dist/ddns-keeper-server-VERSION-oci.tar).
# shellcheck source-path=SCRIPTDIR
set -eu
build=$(cd "$1" && pwd)
oci=$(cd "$(dirname "$2")" && pwd)/$(basename "$2")
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=loopback_pass.sh
. "$here/loopback_pass.sh"
# shellcheck source=oci_image.sh
. "$here/oci_image.sh"
# shellcheck source=wait_for.sh
. "$here/wait_for.sh"
version=$(cat "$build/version")
launch=$here/launch_root.py
token=0123456789abcdef0123456789abcdef
host=home.dyn.example.org
program=/usr/sbin/ddns-keeper-server
settings_dir=/etc/ddns-keeper-server

# skip_runs REASON: the parts that run the roots, skipped; the closing line.
skip_runs() {
  for name in "the amd64 root beside Knot" "the arm64 root under qemu-user beside Knot"; do
    begin_part "$name"
    skip "$1"
  done
  finish "the server's image"
}

tmp=$(mktemp -d)
runner="" knot=""
# shellcheck disable=SC2317 # the trap runs it
cleanup() {
  for pid in $runner $knot; do kill -9 "$pid" 2>/dev/null || true; done
  for pid in $runner $knot; do wait "$pid" 2>/dev/null || true; done
  delete_namespaces
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP PIPE

begin_part "the archive"
if [ ! -f "$oci" ]; then
  fail "no image archive $oci"
  finish "the server's image"
fi
mkdir "$tmp/archive"
tar -xf "$oci" -C "$tmp/archive" index.json
name=$(jq -r '.manifests[0].annotations["io.containerd.image.name"]' "$tmp/archive/index.json")
[ "$name" = "localhost/ddns-keeper-server:$version" ] || fail "the image loads as $name"
[ "$(jq '.manifests | length' "$tmp/archive/index.json")" -eq 1 ] ||
  fail "the archive holds other than one image index"
list=blobs/$(jq -r '.manifests[0].digest' "$tmp/archive/index.json" | tr : /)
platforms=$(tar -xOf "$oci" "$list" | jq -r '.manifests[].platform | .os + "/" + .architecture' |
  tr '\n' ' ')
[ "$platforms" = "linux/amd64 linux/arm64 " ] || fail "the image's platforms: $platforms"

# Each platform's config and root.
for platform in amd64:X86-64 arm64:AArch64; do
  machine=${platform#*:} arch=${platform%%:*}
  begin_part "the linux/$arch config and root"
  image=$tmp/image-$arch
  if ! unpack_image "$oci" "$arch" "$image"; then
    fail "the $arch image does not unpack: $(cat "$image/log")"
    continue
  fi
  config() { image_config "$image" "$1"; }
  [ "$(config architecture)/$(config os)" = "$arch/linux" ] ||
    fail "the linux/$arch image's config is for $(config architecture)/$(config os)"
  config config.User | grep -Eqx '[1-9][0-9]*:[0-9]+' ||
    fail "the linux/$arch image runs as '$(config config.User)', not a numeric user and group other than root"
  [ "$(config config.Entrypoint)" = "$program" ] ||
    fail "the linux/$arch image's entry point: $(config config.Entrypoint)"
  [ "$(config config.Cmd | tr '\n' ' ')" = "--config $settings_dir/server.toml " ] ||
    fail "the linux/$arch image's command: $(config config.Cmd | tr '\n' ' ')"
  [ "$(config config.ExposedPorts)" = 8443/tcp ] ||
    fail "the linux/$arch image exposes: $(config config.ExposedPorts | tr '\n' ' ')"
  for label in title=ddns-keeper-server version="$version" licenses=MIT source= description=; do
    value=$(config config.Labels | sed -n "s/^org\.opencontainers\.image\.${label%%=*}=//p")
    if [ -z "$value" ] || { [ -n "${label#*=}" ] && [ "$value" != "${label#*=}" ]; }; then
      fail "the linux/$arch image's label org.opencontainers.image.${label%%=*} is '$value'"
    fi
  done
  root=$image/rootfs
  others=$(cd "$root" && find . ! -type d | sort | tr '\n' ' ')
  [ "$others" = ".$program " ] ||
    fail "the linux/$arch image holds more than the program: $others"
  if [ -f "$root$program" ]; then
    readelf -h "$root$program" | grep -q "Machine: .*$machine$" ||
      fail "the linux/$arch image's program is for $(readelf -h "$root$program" | sed -n 's/^ *Machine: *//p')"
    readelf -lW "$root$program" | grep -q INTERP &&
      fail "the linux/$arch image's program names a program interpreter"
    readelf -dW "$root$program" | grep -q "(NEEDED)" &&
      fail "the linux/$arch image's program needs libraries: $(readelf -dW "$root$program" | grep "(NEEDED)")"
    readelf -SW "$root$program" | grep -Eq " \.(symtab|debug_info) " &&
      fail "the linux/$arch image's program is not stripped"
  fi
done
python3 "$here/../../bench/image_sizes.py" "$oci" | while read -r platform bytes; do
  echo "$platform image: $(numfmt --to=iec-i --suffix=B --format=%.2f "$bytes") compressed, as a registry sends it"
done

[ "$(id -u)" -eq 0 ] || skip_runs "needs root (chroot, namespaces, mounts)"
for tool in ip unshare knotd kdig tsig-keygen curl openssl; do
  command -v "$tool" >/dev/null || skip_runs "needs $tool"
done
if [ ! -f "$tmp/image-amd64/image.json" ] || [ ! -f "$tmp/image-arm64/image.json" ]; then
  skip_runs "an image did not unpack"
fi

# The settings folder, as the host mounts it: the settings, their paths
# relative to the folder, and the TLS certificate are anyone's to read; the
# TSIG key and the TLS key the image's user's alone. The certificate is its
# own CA, for loopback by address.
user=$(image_config "$tmp/image-amd64" config.User)
settings=$tmp/settings
mkdir -m 755 "$settings"
cat >"$settings/server.toml" <<SETTINGS
listen = ["[::]:8443", "0.0.0.0:8443"]
tls_certificate = "fullchain.pem"
tls_key = "privkey.pem"

[[zone]]
name = "dyn.example.org"
server = "127.0.0.1:53"
tsig_key_file = "dyn.example.org.key"
ttl = 60

[[host]]
name = "$host"
token_sha256 = "$(printf '%s' "$token" | sha256sum | cut -d' ' -f1)"
SETTINGS
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
  -keyout "$settings/privkey.pem" -out "$settings/fullchain.pem" -days 2 \
  -subj "/CN=ddns-keeper-server test" \
  -addext "subjectAltName=IP:127.0.0.1,IP:::1" 2>"$tmp/openssl.log" ||
  { fail "openssl: $(cat "$tmp/openssl.log")"; finish "the server's image"; }
tsig-keygen -a hmac-sha256 ddns-keeper >"$settings/dyn.example.org.key"
chmod 644 "$settings/server.toml" "$settings/fullchain.pem"
chown "$user" "$settings/privkey.pem" "$settings/dyn.example.org.key"
chmod 600 "$settings/privkey.pem" "$settings/dyn.example.org.key"
# The same key in Knot's form.
mkdir "$tmp/knot-key"
secret=$(sed -n 's/^[[:space:]]*secret "\(.*\)";/\1/p' "$settings/dyn.example.org.key")
printf 'key:\n  - id: ddns-keeper\n    algorithm: hmac-sha256\n    secret: %s\n' "$secret" \
  >"$tmp/knot-key/key.conf"


# start_knot: Knot in $netns, the zone fresh in $dir/knot; a fault, and 1,
# when it does not answer.
# shellcheck disable=SC2317 # wait_for runs it
soa() { ip netns exec "$netns" kdig +time=1 +retry=0 +short @127.0.0.1 dyn.example.org SOA 2>/dev/null | grep -q .; }
start_knot() {
  mkdir "$dir/knot"
  # shellcheck disable=SC2016
  printf '$ORIGIN dyn.example.org.\n$TTL 60\n@ SOA ns hostmaster 1 3600 600 86400 60\n@ NS ns\nns A 127.0.0.1\n' \
    >"$dir/knot/dyn.example.org.zone"
  sed -e "s|@RUN_DIR@|$dir/knot|g" -e "s|@DATA_DIR@|$dir/knot|g" \
    -e "s|@KEY_FILE@|$tmp/knot-key/key.conf|g" -e "s|@KEY_NAME@|ddns-keeper|g" \
    -e "s|@ZONE@|dyn.example.org.|g" \
    "$here/../../server/tests/support/knot.conf.in" >"$dir/knot/knot.conf"
  ip netns exec "$netns" knotd -c "$dir/knot/knot.conf" >"$dir/knot.log" 2>&1 &
  knot=$!
  wait_for 30 soa && return 0
  fail "Knot did not answer: $(tail -n 5 "$dir/knot.log")"
  return 1
}

# start_container ARCH [PREFIX...]: the image's root for ARCH, copied, run as
# a runtime runs it in $netns: a PID namespace of its own with the program
# as its PID 1; the root bound onto itself and made read-only once the
# settings folder is bound read-only into it; the config's user, entry
# point, command and environment (launch_root.py). PREFIX, a path in the
# root, runs the entry point. Sets runner (unshare) and pid (the program's,
# as this machine sees it) once the server says it serves; a fault, and 1,
# when it does not.
start_container() {
  arch=$1
  shift
  image=$tmp/image-$arch
  root=$dir/root
  cp -a "$image/rootfs" "$root"
  # shellcheck disable=SC2046
  [ "$arch" = amd64 ] || set -- $(qemu_into "$root")
  mkdir -p "$root$settings_dir"
  image_config "$image" config.Env >"$dir/env"
  : >"$dir/out"
  : >"$dir/err"
  # shellcheck disable=SC2016,SC2046 # the script's own $1; a word a line
  ip netns exec "$netns" unshare --pid --kill-child sh -c '
    root=$1 settings=$2 target=$1$3
    shift 3
    mount --bind "$root" "$root" &&
      mount --bind -o ro "$settings" "$target" &&
      mount -o remount,bind,ro "$root" || exit 125
    exec "$@"' sh "$root" "$settings" "$settings_dir" \
    /usr/bin/python3 "$launch" "$root" "$(image_config "$image" config.User)" "$dir/env" \
    "$@" $(image_config "$image" config.Entrypoint) $(image_config "$image" config.Cmd) \
    </dev/null >"$dir/out" 2>"$dir/err" &
  runner=$!
  # shellcheck disable=SC2317 # wait_for runs it
  serving() { grep -q "serving HTTPS on" "$dir/out" "$dir/err" || ! kill -0 "$runner" 2>/dev/null; }
  wait_for 120 serving
  pid=$(ps -o pid= --ppid "$runner" | tr -d ' ' | head -n 1)
  if ! grep -q "serving HTTPS on" "$dir/out" "$dir/err" || [ -z "$pid" ]; then
    fail "the $arch root does not serve: $(cat "$dir/out" "$dir/err")"
    return 1
  fi
}

# request URL: the reply's status and body, on one line.
request() {
  ip netns exec "$netns" curl -sS -m 20 --cacert "$settings/fullchain.pem" \
    -w ' %{http_code}' "$1" 2>&1 || true
}
update() { request "https://$1:8443/ddnsapi.php?domain=$host&token=$token&addr=$2"; }
record() { ip netns exec "$netns" kdig +time=1 +retry=0 +short @127.0.0.1 "$host" A 2>/dev/null || true; }

# stop_container: SIGTERM to the program; returns its exit status, or 124
# when it has not ended within 30 s.
stop_container() {
  kill -TERM "$pid" 2>/dev/null || true
  # shellcheck disable=SC2317 # wait_for runs it
  ended() { ! kill -0 "$runner" 2>/dev/null; }
  status=124
  if wait_for 30 ended; then
    status=0
    wait "$runner" || status=$?
  fi
  kill -9 "$runner" 2>/dev/null || true
  wait "$runner" 2>/dev/null || true
  runner=""
  return "$status"
}
stop_knot() {
  kill "$knot" 2>/dev/null || true
  wait "$knot" 2>/dev/null || true
  knot=""
}

begin_part "the amd64 root beside Knot"
begin_run ddns-image
if start_knot && start_container amd64; then
  check_confined "$pid" "$user" "the amd64 root"
  [ "$(awk '$1 == "NSpid:" { print $NF }' "/proc/$pid/status")" = 1 ] ||
    fail "it is not PID 1 of its namespace"
  for mount in / "$settings_dir"; do
    options=$(awk -v m="$mount" '$5 == m { print $6 }' "/proc/$pid/mountinfo" | tail -n 1)
    case ,$options, in *,ro,*) ;; *) fail "$mount is mounted '$options', not read-only" ;; esac
  done
  reply=$(update 127.0.0.1 203.0.113.9)
  [ "$reply" = '{"success":true,"message":"good 203.0.113.9"} 200' ] ||
    fail "the first update's reply: $reply"
  [ "$(record)" = 203.0.113.9 ] || fail "Knot's zone holds '$(record)' for $host after the update"
  reply=$(update "[::1]" 203.0.113.9)
  [ "$reply" = '{"success":true,"message":"nochg 203.0.113.9"} 200' ] ||
    fail "the repeat over IPv6: $reply"
  stop_container || fail "SIGTERM ended it with status $?: $(cat "$dir/err")"
  grep -q "$token" "$dir/out" "$dir/err" && fail "the token reached its log"
  grep -q "good 203.0.113.9" "$dir/out" || fail "its log has no line of the update: $(cat "$dir/out")"
fi
stop_knot
delete_namespaces

begin_part "the arm64 root under qemu-user beside Knot"
begin_run ddns-image
if ! command -v qemu-aarch64 >/dev/null; then
  skip "needs qemu-aarch64"
elif start_knot && start_container arm64; then
  reply=$(request https://127.0.0.1:8443/healthz)
  [ "${reply##* }" = 200 ] || fail "/healthz: $reply"
  reply=$(update 127.0.0.1 203.0.113.10)
  [ "$reply" = '{"success":true,"message":"good 203.0.113.10"} 200' ] ||
    fail "the update's reply: $reply"
  [ "$(record)" = 203.0.113.10 ] || fail "Knot's zone holds '$(record)' for $host after the update"
  stop_container || fail "SIGTERM ended it with status $?: $(cat "$dir/err")"
fi
stop_knot
delete_namespaces

finish "the server's image"
