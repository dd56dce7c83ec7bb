#!/bin/sh
# Runs the static program as it runs in a container: chrooted into a root
# that holds nothing but the program, /etc/hosts and a trust store (no
# libraries, no /etc/nsswitch.conf), as uid and gid 65532 with no
# capabilities at all, in a network namespace of its own whose loopback holds
# the IP-echo and API servers. It checks
#  - with the tests' CA where each distribution keeps its bundle (Debian,
#    Fedora, RHEL's extracted one, openSUSE), in a hashed directory, or named
#    by SSL_CERT_FILE: each pass prints its three lines and the API receives
#    the update (the Debian root for two passes, a minute apart);
#  - with no trust store at all: the pass says so in one line, rather than
#    failing a TLS handshake;
#  - with names from a name server of the test's own (/etc/resolv.conf, no
#    host entry, the CA through SSL_CERT_FILE): the lookup goes through it;
#  - given an OCI archive: the linux/amd64 image holds a static entry point,
#    Debian's bundle and a hashed /etc/ssl/certs, no shell, and runs as user
#    65532:65532; and its root runs one pass as a container runtime
#    would run it: the image config's user, entry point and environment,
#    with /etc/hosts bind-mounted; the linux/arm64 image's root runs one pass
#    under qemu-user.
# Without root it skips, and says so.
#   static_root.sh BUILD BINARY [OCI_ARCHIVE]
# BUILD: a Linux test build (its version file and throwaway CA); BINARY: the
# static x86_64 program; OCI_ARCHIVE: the OCI image archive with linux/amd64
# and linux/arm64 (build/dist/ddns-keeper-VERSION-oci.tar).
# shellcheck source-path=SCRIPTDIR
set -eu
build=$(cd "$1" && pwd)
binary=$(cd "$(dirname "$2")" && pwd)/$(basename "$2")
oci=""
[ -z "${3:-}" ] || oci=$(cd "$(dirname "$3")" && pwd)/$(basename "$3")
support=$(cd "$(dirname "$0")/../support" && pwd)
# shellcheck source=echo_certificate.sh
. "$(dirname "$0")/echo_certificate.sh"
# shellcheck source=loopback_pass.sh
. "$(dirname "$0")/loopback_pass.sh"
# shellcheck source=oci_image.sh
. "$(dirname "$0")/oci_image.sh"
version=$(cat "$build/version")
certs=$build/tests/certs
token=5f4dcc3b5aa765d61d8327deb882cf99
started=$(date +%s)

cases="debian fedora rhel opensuse hashed ssl-cert-file no-store name-server"
if [ "$(id -u)" -ne 0 ] || ! command -v ip >/dev/null; then
  for name in $cases "the amd64 image" "the arm64 image under qemu-user"; do
    begin_part "$name"
    skip "needs root (chroot, network namespaces, mounts)"
  done
  finish roots
fi

tmp=$(mktemp -d)
mounts="" program=""
# shellcheck disable=SC2317 # the trap runs it
cleanup() {
  [ -z "$program" ] || kill "$program" 2>/dev/null || true
  # shellcheck disable=SC2086
  [ -z "${server_pids:-}" ] || kill $server_pids 2>/dev/null || true
  # Bind mounts went on last; they come off first.
  for mount in $mounts; do umount "$mount" 2>/dev/null || true; done
  delete_namespaces
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP PIPE

# launch_root.py starts a command in a root as a container runtime would:
# chrooted, as the ids given, with no capabilities and no way to gain one.
launch=$(cd "$(dirname "$0")" && pwd)/launch_root.py

# The IP-echo URL, as the program's first line names it when it cannot
# reach it: in a root with nothing but the program, without a name server.
mkdir "$tmp/probe"
cp "$binary" "$tmp/probe/ddns-keeper"
chmod 755 "$tmp/probe"
new_netns "ddns-roots-$$-probe"
echo "API_URL=http://127.0.0.1:9/ddnsapi.php" >"$tmp/probe.env"
: >"$tmp/probe.out"
ip netns exec "ddns-roots-$$-probe" /usr/bin/python3 "$launch" \
  "$tmp/probe" 65532:65532 "$tmp/probe.env" /ddns-keeper >"$tmp/probe.out" 2>&1 &
program=$!
await_lines "$tmp/probe.out" 1 "$program"
kill "$program" 2>/dev/null || true
wait "$program" 2>/dev/null || true
program=""
echo_url=$(sed -n 's|.*"\(https://[^/"]*/checkip\)".*|\1|p' "$tmp/probe.out" | head -n 1)
if [ -z "$echo_url" ]; then
  begin_part "the IP-echo URL"
  fail "the program named no IP-echo URL: $(cat "$tmp/probe.out")"
  finish roots
fi
# A server certificate for the IP-echo host, from the tests' throwaway CA.
echo_certificate "$echo_url" "$certs" "$tmp"

# run_root LABEL ROOT IDS ENV_FILE COMMAND...: in a new namespace with the
# servers, runs COMMAND in ROOT (launch_root.py) with ENV_FILE's settings and
# DOMAIN, TOKEN and API_URL, waits for `passes` passes (or, with expect
# no-store, one), and checks the process's ids and capabilities while it
# runs, then what it printed and what the API got. With name_server set, the
# namespace has a name server on that address that answers the IP-echo host,
# and its log must show the program's query.
passes=1 expect=updates name_server=""
run_root() {
  label=$1 root=$2 ids=$3 env_file=$4
  shift 4
  begin_run ddns-roots
  if [ -n "$name_server" ]; then
    start_servers "$netns" "$dir" --silent-dns "$name_server" --dns-answers-after 0 ||
      return 0
  else
    start_servers "$netns" "$dir" || return 0
  fi
  { cat "$env_file"
    echo "DOMAIN=home.example"
    echo "TOKEN=$token"
    echo "API_URL=http://127.0.0.1:$api_port/ddnsapi.php"; } >"$dir/env"
  : >"$dir/out"
  ip netns exec "$netns" /usr/bin/python3 "$launch" "$root" "$ids" \
    "$dir/env" "$@" </dev/null >"$dir/out" 2>"$dir/err" &
  program=$!
  lines=$((3 * passes))
  await_lines "$dir/out" 1 "$program"
  # ip netns exec and launch_root.py each exec the next: the pid is the
  # program's.
  check_confined "$program" "$ids" "$label"
  [ "$(readlink "/proc/$program/root" 2>/dev/null || true)" = "$root" ] ||
    fail "$label: its root is $(readlink "/proc/$program/root" 2>/dev/null || echo gone)"
  [ "$expect" = no-store ] || await_lines "$dir/out" "$lines" "$program"
  [ "$expect" != no-store ] || await_lines "$dir/out" 3 "$program"
  kill "$program" 2>/dev/null || true
  wait "$program" 2>/dev/null || true
  program=""
  stop_servers "$dir"
  if [ "$expect" = no-store ]; then
    # The https request says that no trust store was found, in place of a
    # TLS error; the API is plain http here, so that is the one line.
    said=$(head -n 3 "$dir/out"; cat "$dir/err")
    want="获取IPv4地址出错: Get \"$echo_url\": no trust store found in /etc/ssl or /etc/pki; SSL_CERT_FILE or SSL_CERT_DIR can name one"
    [ "$(head -n 1 "$dir/out")" = "$want" ] &&
      [ "$(echo "$said" | grep -c "trust store")" -eq 1 ] ||
      fail "$label: its first pass said:
$said"
    echo "$said" | grep -qiE "SSL certificate problem|issuer" &&
      fail "$label: its first pass reported a TLS failure:
$said"
  else
    check_passes "$label" "$dir" "$dir/out" "$dir/err" "$passes"
  fi
  if [ -n "$name_server" ]; then
    grep -q "$(printf '^DNS\t1\t%s\tA$' "$echo_host")" "$dir/api.log" ||
      fail "$label: the name server got no A query for $echo_host"
  fi
  ip netns del "$netns"
  echo "$label: done in $(($(date +%s) - started)) s since the start"
}

# A root with the program, /etc/hosts, and the tests' CA as the system store
# would hold it.
# make_root NAME STORE: STORE is the bundle's path, "hashed" (a directory in
# the layout of openssl rehash) or "none".
make_root() {
  root=$tmp/root-$1
  mkdir -p "$root/etc"
  cp "$binary" "$root/ddns-keeper"
  chmod 755 "$root" "$root/etc" "$root/ddns-keeper"
  printf '127.0.0.1 localhost\n127.0.0.1 %s\n' "$echo_host" >"$root/etc/hosts"
  case $2 in
    none) ;;
    hashed)
      mkdir -p "$root/etc/ssl/certs"
      cp "$certs/ca.pem" "$root/etc/ssl/certs/ddns-test-ca.pem"
      ln -s ddns-test-ca.pem \
        "$root/etc/ssl/certs/$(openssl x509 -hash -noout -in "$certs/ca.pem").0"
      ;;
    *)
      mkdir -p "$root$(dirname "$2")"
      cp "$certs/ca.pem" "$root$2"
      ;;
  esac
  chmod -R a+rX "$root"
}

: >"$tmp/no-env"
echo "SSL_CERT_FILE=/srv/test-ca.pem" >"$tmp/ssl-cert-file.env"
for case in $cases; do
  begin_part "$case"
  passes=1 expect=updates name_server=""
  env_file=$tmp/no-env
  case $case in
    # A minute apart: what the first pass set up (a kept connection, the
    # parsed bundle) still serves the second in the empty root.
    debian) passes=2 store=/etc/ssl/certs/ca-certificates.crt ;;
    fedora) store=/etc/pki/tls/certs/ca-bundle.crt ;;
    rhel) store=/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem ;;
    opensuse) store=/etc/ssl/ca-bundle.pem ;;
    hashed) store=hashed ;;
    ssl-cert-file)
      store=/srv/test-ca.pem env_file=$tmp/ssl-cert-file.env
      ;;
    no-store) store=none expect=no-store ;;
    # The store through SSL_CERT_FILE: this case is about the lookup.
    name-server)
      store=/srv/test-ca.pem name_server=127.0.0.53
      env_file=$tmp/ssl-cert-file.env
      ;;
  esac
  make_root "$case" "$store"
  if [ -n "$name_server" ]; then
    echo "127.0.0.1 localhost" >"$root/etc/hosts"
    echo "nameserver $name_server" >"$root/etc/resolv.conf"
  fi
  run_root "$case" "$root" 65532:65532 "$env_file" /ddns-keeper
done

if [ -z "$oci" ]; then
  for name in "the amd64 image" "the arm64 image under qemu-user"; do
    begin_part "$name"
    skip "no OCI archive given"
  done
  finish roots
fi

# unpack ARCH: the image for linux/ARCH from the archive, unpacked into
# $tmp/image-ARCH (unpack_image); a fault, and 1, if it fails.
unpack() {
  image=$tmp/image-$1
  unpack_image "$oci" "$1" "$image" && return 0
  fail "the $1 image does not unpack: $(cat "$image/log")"
  return 1
}
# config FIELD: a field of the unpacked image's config: User as it is,
# Entrypoint one word a line, Env one NAME=VALUE a line.
config() { image_config "$image" "config.$1"; }

# container ARCH ROOTFS [PREFIX...]: a copy of ROOTFS with /etc/hosts and
# the tests' CA bind-mounted into it, as a container runtime mounts its own
# /etc/hosts, then one pass of the entry point as the config's user with the
# config's environment. The image's own store knows nothing of the tests' CA,
# so the CA goes in the way a user adds one: a mounted file that
# SSL_CERT_FILE names. PREFIX, a path in the root, runs the entry point.
container() {
  arch=$1
  root=$tmp/container-$arch
  cp -a "$2" "$root"
  shift 2
  mkdir -p "$root/etc" "$root/run/ddns-test"
  printf '127.0.0.1 localhost\n127.0.0.1 %s\n' "$echo_host" >"$tmp/hosts"
  for pair in "$tmp/hosts:/etc/hosts" "$certs/ca.pem:/run/ddns-test/ca.pem"; do
    touch "$root${pair#*:}"
    mount --bind -o ro "${pair%%:*}" "$root${pair#*:}"
    mounts="$root${pair#*:} $mounts"
  done
  config Env >"$tmp/$arch.env"
  echo "SSL_CERT_FILE=/run/ddns-test/ca.pem" >>"$tmp/$arch.env"
  user=$(config User)
  # shellcheck disable=SC2046
  run_root "the $arch image" "$root" "$user" "$tmp/$arch.env" "$@" $(config Entrypoint)
  for mount in $mounts; do umount "$mount"; done
  mounts=""
}

begin_part "the amd64 image"
passes=1 expect=updates name_server=""
if unpack amd64; then
  rootfs=$image/rootfs
  entry=$(config Entrypoint | head -n 1)
  [ "$(config User)" = 65532:65532 ] || fail "the image's user is '$(config User)'"
  [ -f "$rootfs$entry" ] || fail "the image has no entry point '$entry'"
  readelf -lW "$rootfs$entry" 2>/dev/null | grep -q "Requesting program interpreter" &&
    fail "the image's entry point is not static"
  [ -s "$rootfs/etc/ssl/certs/ca-certificates.crt" ] ||
    fail "the image has no /etc/ssl/certs/ca-certificates.crt"
  # shellcheck disable=SC2010
  ls "$rootfs/etc/ssl/certs" | grep -qE '^[0-9a-f]{8}\.[0-9]+$' ||
    fail "the image's /etc/ssl/certs is not hashed"
  for shell in bin/sh usr/bin/sh bin/busybox; do
    [ ! -e "$rootfs/$shell" ] || fail "the image has /$shell"
  done
  container amd64 "$rootfs"
fi

begin_part "the arm64 image under qemu-user"
passes=1 expect=updates name_server=""
if ! command -v qemu-aarch64 >/dev/null; then
  skip "no qemu-aarch64"
elif unpack arm64; then
  cp -a "$image/rootfs" "$tmp/qemu-rootfs"
  # shellcheck disable=SC2046
  container arm64 "$tmp/qemu-rootfs" $(qemu_into "$tmp/qemu-rootfs")
fi

finish roots
