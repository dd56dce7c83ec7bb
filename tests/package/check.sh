#!/bin/sh
# Checks the release packages that tools/package built:
#  - lintian finds no error and no warning in any .deb;
#  - each .deb holds exactly the files it should, with their modes and
#    owners, and the settings file is its only conffile;
#  - each server .deb (amd64 and arm64) holds its program for its processor,
#    its settings as its only conffile, a private folder for root alone, its
#    units and its manual pages, which man renders without a warning; it
#    depends on the packages of the libraries its program loads, and the two
#    differ in the program alone;
#  - the arm64 server's program runs under qemu-user: --version, hash-token,
#    and check-config on sound settings and on the package's example;
#  - the server's .deb installs without enabling or starting anything, its
#    units pass systemd-analyze verify, its example settings fault only on
#    the files they name as placeholders, removing it keeps the settings and
#    purging it leaves nothing of it behind;
#  - the amd64 .deb installs without enabling the service, the program its
#    unit starts runs one pass against loopback servers in a network
#    namespace, removing the package keeps the settings and purging it leaves
#    nothing of it behind;
#  - the arm64 .deb's program runs one pass under qemu-user;
#  - the zip holds exactly its four files, and its .exe runs one pass under
#    wine (in the prefix WINEPREFIX names);
#  - each static Linux archive holds exactly its files, with their modes and
#    owners: a static, stripped program for its processor, and the .deb's
#    unit starting it from /usr/local/bin;
#  - the container image is one index of linux/amd64 and linux/arm64, each
#    run as a numeric non-root user, with its entry point and labels, its
#    root only the archive's program and the CA certificates (no shell), and
#    its compressed size printed; the roots are unpacked in $tmp/image-ARCH/
#    (ARCH amd64 or arm64) under rootfs/;
#  - SHA256SUMS lists every file, and a second build of the same commit is
#    byte-identical (the server's image too, which server_image.sh checks).
# A pass runs in a namespace whose /etc/hosts sends the IP-echo host to a
# loopback server, so nothing leaves the machine. Without root (namespaces,
# dpkg) those checks are skipped, and the script says so.
#   check.sh BUILD DIST AGAIN
# BUILD: a Linux test build (its version file and throwaway CA); DIST: what
# tools/package built; AGAIN: a second build of the same commit.
set -eu
build=$(cd "$1" && pwd)
dist=$(cd "$2" && pwd)
again=$(cd "$3" && pwd)
support=$(cd "$(dirname "$0")/../support" && pwd)
. "$(dirname "$0")/echo_certificate.sh"
version=$(cat "$build/version")
certs=$build/tests/certs
token=5f4dcc3b5aa765d61d8327deb882cf99
. "$(dirname "$0")/loopback_pass.sh"

tmp=$(mktemp -d)
netns=""
cleanup() {
  delete_namespaces
  rm -rf "$tmp"
}
trap cleanup EXIT

deb_amd64=$dist/ddns-keeper_${version}_amd64.deb
deb_arm64=$dist/ddns-keeper_${version}_arm64.deb
deb_server_amd64=$dist/ddns-keeper-server_${version}_amd64.deb
deb_server_arm64=$dist/ddns-keeper-server_${version}_arm64.deb
zip=$dist/ddns-keeper-$version-windows-x86_64.zip
tar_x86_64=$dist/ddns-keeper-$version-linux-x86_64.tar.gz
tar_aarch64=$dist/ddns-keeper-$version-linux-aarch64.tar.gz
image=$dist/ddns-keeper-$version-oci.tar
server_image=$dist/ddns-keeper-server-$version-oci.tar

begin_part "the files"
for file in "$deb_amd64" "$deb_arm64" "$deb_server_amd64" "$deb_server_arm64" "$zip" \
  "$tar_x86_64" "$tar_aarch64" "$image" "$server_image" "$dist/SHA256SUMS"; do
  [ -f "$file" ] || fail "tools/package made no $(basename "$file")"
done
(cd "$dist" && sha256sum --quiet -c SHA256SUMS) || fail "SHA256SUMS does not match"
listed=$(sed 's/^[0-9a-f]*  //' "$dist/SHA256SUMS" | sort | tr '\n' ' ')
made=$(cd "$dist" && find . -type f ! -name SHA256SUMS | sed 's|^\./||' | sort | tr '\n' ' ')
[ "$listed" = "$made" ] || fail "SHA256SUMS lists $listed; tools/package made $made"

begin_part "lintian"
for deb in "$deb_amd64" "$deb_arm64" "$deb_server_amd64" "$deb_server_arm64"; do
  # Info tags are fine; an error or a warning is not.
  lintian --fail-on error,warning "$deb" >"$tmp/lintian" 2>&1 ||
    fail "lintian on $(basename "$deb"): $(cat "$tmp/lintian")"
  grep -v "running with root privileges" "$tmp/lintian" || true
done

begin_part "the .deb contents"
expected="drwxr-xr-x root/root ./
drwxr-xr-x root/root ./etc/
drwxr-xr-x root/root ./etc/ddns-keeper/
-rw------- root/root ./etc/ddns-keeper/ddns-keeper.env
drwxr-xr-x root/root ./lib/
drwxr-xr-x root/root ./lib/systemd/
drwxr-xr-x root/root ./lib/systemd/system/
-rw-r--r-- root/root ./lib/systemd/system/ddns-keeper.service
drwxr-xr-x root/root ./usr/
drwxr-xr-x root/root ./usr/bin/
-rwxr-xr-x root/root ./usr/bin/ddns-keeper
drwxr-xr-x root/root ./usr/share/
drwxr-xr-x root/root ./usr/share/doc/
drwxr-xr-x root/root ./usr/share/doc/ddns-keeper/
-rw-r--r-- root/root ./usr/share/doc/ddns-keeper/README.Debian
-rw-r--r-- root/root ./usr/share/doc/ddns-keeper/README.md.gz
-rw-r--r-- root/root ./usr/share/doc/ddns-keeper/changelog.gz
-rw-r--r-- root/root ./usr/share/doc/ddns-keeper/copyright
drwxr-xr-x root/root ./usr/share/lintian/
drwxr-xr-x root/root ./usr/share/lintian/overrides/
-rw-r--r-- root/root ./usr/share/lintian/overrides/ddns-keeper
drwxr-xr-x root/root ./usr/share/man/
drwxr-xr-x root/root ./usr/share/man/man8/
-rw-r--r-- root/root ./usr/share/man/man8/ddns-keeper.8.gz"
for arch in amd64 arm64; do
  deb=$dist/ddns-keeper_${version}_$arch.deb
  listed=$(dpkg-deb -c "$deb" | awk '{ print $1, $2, $6 }')
  [ "$listed" = "$expected" ] ||
    fail "$arch .deb contents differ:
$(printf '%s\n' "$expected" >"$tmp/want"; printf '%s\n' "$listed" | diff "$tmp/want" - || true)"
  dpkg-deb -e "$deb" "$tmp/control-$arch"
  [ "$(cat "$tmp/control-$arch/conffiles")" = /etc/ddns-keeper/ddns-keeper.env ] ||
    fail "$arch .deb conffiles: $(cat "$tmp/control-$arch/conffiles")"
  for field in Package:ddns-keeper Version:"$version" Architecture:"$arch"; do
    [ "$(dpkg-deb -f "$deb" "${field%%:*}")" = "${field#*:}" ] ||
      fail "$arch .deb ${field%%:*} is $(dpkg-deb -f "$deb" "${field%%:*}")"
  done
  # Removing the package stops its service: a running one would go on
  # sending the token every minute after its binary is gone.
  grep -q "deb-systemd-invoke stop .*ddns-keeper.service" "$tmp/control-$arch/prerm" 2>/dev/null ||
    fail "$arch .deb has no prerm that stops the service"
  # dpkg-shlibdeps found the libraries the binary links.
  dpkg-deb -f "$deb" Depends | grep -q "libcurl4 (>= " ||
    fail "$arch .deb Depends lacks libcurl4: $(dpkg-deb -f "$deb" Depends)"
done
dpkg-deb -x "$deb_arm64" "$tmp/arm64"
readelf -h "$tmp/arm64/usr/bin/ddns-keeper" | grep -q "Machine: *AArch64" ||
  fail "the arm64 .deb's program is not for arm64"

begin_part "the server's .deb contents"
expected="drwxr-xr-x root/root ./
drwxr-xr-x root/root ./etc/
drwxr-xr-x root/root ./etc/ddns-keeper-server/
drwx------ root/root ./etc/ddns-keeper-server/private/
-rw-r--r-- root/root ./etc/ddns-keeper-server/server.toml
drwxr-xr-x root/root ./lib/
drwxr-xr-x root/root ./lib/systemd/
drwxr-xr-x root/root ./lib/systemd/system/
-rw-r--r-- root/root ./lib/systemd/system/ddns-keeper-server.service
-rw-r--r-- root/root ./lib/systemd/system/ddns-keeper-server.socket
drwxr-xr-x root/root ./usr/
drwxr-xr-x root/root ./usr/sbin/
-rwxr-xr-x root/root ./usr/sbin/ddns-keeper-server
drwxr-xr-x root/root ./usr/share/
drwxr-xr-x root/root ./usr/share/doc/
drwxr-xr-x root/root ./usr/share/doc/ddns-keeper-server/
-rw-r--r-- root/root ./usr/share/doc/ddns-keeper-server/changelog.gz
-rw-r--r-- root/root ./usr/share/doc/ddns-keeper-server/copyright
-rw-r--r-- root/root ./usr/share/doc/ddns-keeper-server/server.md.gz
drwxr-xr-x root/root ./usr/share/lintian/
drwxr-xr-x root/root ./usr/share/lintian/overrides/
-rw-r--r-- root/root ./usr/share/lintian/overrides/ddns-keeper-server
drwxr-xr-x root/root ./usr/share/man/
drwxr-xr-x root/root ./usr/share/man/man5/
-rw-r--r-- root/root ./usr/share/man/man5/ddns-keeper-server.toml.5.gz
drwxr-xr-x root/root ./usr/share/man/man8/
-rw-r--r-- root/root ./usr/share/man/man8/ddns-keeper-server.8.gz"
for arch in amd64:X86-64:x86_64 arm64:AArch64:aarch64; do
  triplet=${arch##*:}-linux-gnu machine=${arch#*:} arch=${arch%%:*}
  machine=${machine%:*}
  deb=$dist/ddns-keeper-server_${version}_$arch.deb
  listed=$(dpkg-deb -c "$deb" | awk '{ print $1, $2, $6 }')
  [ "$listed" = "$expected" ] ||
    fail "the $arch server's .deb contents differ:
$(printf '%s\n' "$expected" >"$tmp/want"; printf '%s\n' "$listed" | diff "$tmp/want" - || true)"
  control=$tmp/control-server-$arch
  dpkg-deb -e "$deb" "$control"
  [ "$(cat "$control/conffiles")" = /etc/ddns-keeper-server/server.toml ] ||
    fail "the $arch server's .deb conffiles: $(cat "$control/conffiles")"
  for field in Package:ddns-keeper-server Version:"$version" Architecture:"$arch"; do
    [ "$(dpkg-deb -f "$deb" "${field%%:*}")" = "${field#*:}" ] ||
      fail "the $arch server's .deb ${field%%:*} is $(dpkg-deb -f "$deb" "${field%%:*}")"
  done
  # Removing the package stops the service and closes its socket, which would
  # otherwise start a program that is gone.
  grep -q "deb-systemd-invoke stop 'ddns-keeper-server.service' 'ddns-keeper-server.socket'" \
    "$control/prerm" 2>/dev/null ||
    fail "the $arch server's .deb has no prerm that stops the service and its socket"
  depends=$(dpkg-deb -f "$deb" Depends)
  for library in libmicrohttpd12 libldns3 libtomlplusplus3 libssl3; do
    echo "$depends" | grep -q "$library (>= " ||
      fail "the $arch server's .deb Depends lacks $library: $depends"
  done
  files=$tmp/server-$arch
  dpkg-deb -x "$deb" "$files"
  program=$files/usr/sbin/ddns-keeper-server
  readelf -h "$program" | grep -q "Machine: .*$machine$" ||
    fail "the $arch server's program is for $(readelf -h "$program" | sed -n 's/^ *Machine: *//p')"
  # Each library the program loads is one of this architecture's, from a
  # package that Depends names.
  names=" $(echo "$depends" | sed 's/([^)]*)//g; s/:[a-z0-9]*//g; s/[,|]/ /g') "
  for library in $(readelf -dW "$program" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p'); do
    owner=$(dpkg -S "*/$triplet/$library" 2>/dev/null | sed -n '1s/:.*//p')
    if [ -z "$owner" ]; then
      fail "the $arch server's program loads $library, which no $arch package here holds"
    else
      case $names in
        *" $owner "*) ;;
        *) fail "the $arch server's .deb Depends lacks $owner, whose $library the program loads: $depends" ;;
      esac
    fi
  done
  for page in man8/ddns-keeper-server.8.gz man5/ddns-keeper-server.toml.5.gz; do
    file=$files/usr/share/man/$page
    warnings=$(MANWIDTH=80 LC_ALL=C.UTF-8 man --warnings -E UTF-8 -l "$file" 2>&1 >/dev/null)
    [ -z "$warnings" ] || fail "man warns of the $arch server's $page: $warnings"
    lexgrog "$file" >/dev/null 2>&1 || fail "lexgrog finds no NAME section in the $arch server's $page"
    if command -v mandoc >/dev/null; then
      zcat "$file" | mandoc -T lint -W warning >"$tmp/mandoc" 2>&1 ||
        fail "mandoc -T lint on the $arch server's $page: $(cat "$tmp/mandoc")"
    fi
  done
done
# The same source: only the program differs between the two.
(cd "$tmp/server-amd64" && find . -type f ! -path ./usr/sbin/ddns-keeper-server) >"$tmp/shared"
while read -r file; do
  cmp -s "$tmp/server-amd64/$file" "$tmp/server-arm64/$file" ||
    fail "the server's $file differs between amd64 and arm64"
done <"$tmp/shared"

begin_part "the arm64 server's program under qemu-user"
server_arm64() { qemu-aarch64 "$tmp/server-arm64/usr/sbin/ddns-keeper-server" "$@"; }
output=$(server_arm64 --version 2>&1) ||
  fail "the arm64 server's --version: $output"
[ "$output" = "ddns-keeper-server $version" ] ||
  fail "the arm64 server's --version prints: $output"
hash_line=$(printf '%s\n' "$token" | server_arm64 hash-token 2>&1) ||
  fail "the arm64 server's hash-token: $hash_line"
[ "$hash_line" = "token_sha256 = \"$(printf '%s' "$token" | sha256sum | cut -d' ' -f1)\"" ] ||
  fail "the arm64 server's hash-token prints: $hash_line"
mkdir "$tmp/settings"
printf 'key "dyn.example.org" {\n\talgorithm hmac-sha256;\n\tsecret "%s";\n};\n' \
  "$(printf '%032d' 0 | base64)" >"$tmp/settings/zone.key"
cat >"$tmp/settings/server.toml" <<SETTINGS
listen = ["127.0.0.1:8443", "[::1]:8443"]

[[zone]]
name = "dyn.example.org"
server = "127.0.0.1:53"
tsig_key_file = "zone.key"

[[host]]
name = "home.dyn.example.org"
$hash_line
SETTINGS
output=$(server_arm64 check-config --config "$tmp/settings/server.toml" 2>&1) ||
  fail "the arm64 server's check-config on sound settings: $output"
[ "$output" = "$tmp/settings/server.toml: ok" ] ||
  fail "the arm64 server's check-config on sound settings prints: $output"
# As with amd64's installed package below: the example faults only on the
# three files it names as placeholders.
example=$tmp/server-arm64/etc/ddns-keeper-server/server.toml
server_arm64 check-config --config "$example" >"$tmp/check-config" 2>&1 &&
  fail "the arm64 server's check-config passes the example, whose key files are not there"
placeholders=$(grep -c "No such file or directory" "$tmp/check-config" || true)
if [ "$placeholders" -ne 3 ] || [ "$(wc -l <"$tmp/check-config")" -ne 3 ]; then
  fail "the arm64 server's check-config on the example: $(cat "$tmp/check-config")"
fi

begin_part "the zip"
listed=$(unzip -Z1 "$zip" | sort | tr '\n' ' ')
[ "$listed" = "LICENSE.txt README.txt ddns-keeper.cmd ddns-keeper.exe " ] ||
  fail "the zip holds: $listed"
mkdir "$tmp/zip"
unzip -q "$zip" -d "$tmp/zip"
for text in LICENSE.txt README.txt ddns-keeper.cmd; do
  # Every line ends in CR LF.
  if tr -d '\n' <"$tmp/zip/$text" | grep -q "$(printf '[^\r]$')" ||
    [ "$(grep -c "$(printf '\r$')" "$tmp/zip/$text")" -ne "$(wc -l <"$tmp/zip/$text")" ]; then
    fail "$text in the zip has lines without CR LF"
  fi
done
grep -q "^ddns-keeper $version for 64-bit Windows" "$tmp/zip/README.txt" ||
  fail "README.txt does not name the version"
x86_64-w64-mingw32-objdump -h "$tmp/zip/ddns-keeper.exe" | grep -q "\.debug_" &&
  fail "the zip's .exe is not stripped"

# static_program FILE MACHINE LABEL: FILE is a static program (no
# interpreter, no library to load) for MACHINE as readelf names it, stripped.
static_program() {
  readelf -h "$1" | grep -q "Machine: .*$2$" ||
    fail "$3 is for $(readelf -h "$1" | sed -n 's/^ *Machine: *//p'), not $2"
  readelf -lW "$1" | grep -q "INTERP" && fail "$3 names a program interpreter"
  readelf -dW "$1" | grep -q "(NEEDED)" && fail "$3 needs libraries: $(readelf -dW "$1" | grep "(NEEDED)")"
  readelf -SW "$1" | grep -Eq " \.(symtab|debug_info) " && fail "$3 is not stripped"
  return 0
}

begin_part "the static archives"
for arch in x86_64:X86-64 aarch64:AArch64; do
  machine=${arch#*:} arch=${arch%%:*}
  top=ddns-keeper-$version-linux-$arch
  expected="drwxr-xr-x 0/0 $top/
-rw-r--r-- 0/0 $top/LICENSE
-rw-r--r-- 0/0 $top/README.md
-rwxr-xr-x 0/0 $top/ddns-keeper
-rw-r--r-- 0/0 $top/ddns-keeper.8
-rw-r--r-- 0/0 $top/ddns-keeper.env.example
-rw-r--r-- 0/0 $top/ddns-keeper.service"
  archive=$dist/$top.tar.gz
  listed=$(tar --numeric-owner -tvzf "$archive" | awk '{ print $1, $2, $6 }')
  [ "$listed" = "$expected" ] ||
    fail "$top.tar.gz contents differ:
$(printf '%s\n' "$expected" >"$tmp/want"; printf '%s\n' "$listed" | diff "$tmp/want" - || true)"
  tar -xzf "$archive" -C "$tmp"
  static_program "$tmp/$top/ddns-keeper" "$machine" "$top.tar.gz's program"
  # The .deb's unit, the same hardening and settings file, but the program
  # where the README installs it.
  sed 's|^ExecStart=/usr/bin/ddns-keeper$|ExecStart=/usr/local/bin/ddns-keeper|' \
    "$tmp/arm64/lib/systemd/system/ddns-keeper.service" >"$tmp/unit"
  diff "$tmp/unit" "$tmp/$top/ddns-keeper.service" >"$tmp/unit.diff" ||
    fail "$top.tar.gz's unit differs from the .deb's other than in ExecStart:
$(cat "$tmp/unit.diff")"
  grep -qx "ExecStart=/usr/local/bin/ddns-keeper" "$tmp/$top/ddns-keeper.service" ||
    fail "$top.tar.gz's unit starts $(sed -n 's/^ExecStart=//p' "$tmp/$top/ddns-keeper.service")"
done

begin_part "the container image"
mkdir "$tmp/oci"
tar -xf "$image" -C "$tmp/oci"
name=$(jq -r '.manifests[0].annotations["io.containerd.image.name"]' "$tmp/oci/index.json")
[ "$name" = "localhost/ddns-keeper:$version" ] || fail "the image loads as $name"
grep -qx "    image: $name" "$(dirname "$0")/../../dist/compose.yaml" ||
  fail "dist/compose.yaml does not run $name"
[ "$(jq '.manifests | length' "$tmp/oci/index.json")" -eq 1 ] ||
  fail "the image archive holds other than one image index"
list=$tmp/oci/blobs/$(jq -r '.manifests[0].digest' "$tmp/oci/index.json" | tr : /)
platforms=$(jq -r '.manifests[].platform | .os + "/" + .architecture' "$list" | tr '\n' ' ')
[ "$platforms" = "linux/amd64 linux/arm64 " ] || fail "the image's platforms: $platforms"
for platform in amd64:X86-64:x86_64 arm64:AArch64:aarch64; do
  arch=${platform##*:} machine=${platform#*:} platform=${platform%%:*}
  machine=${machine%:*}
  layout=$tmp/image-$platform
  skopeo copy --quiet --override-arch "$platform" "oci-archive:$image" "oci:$layout:$platform" ||
    fail "skopeo cannot copy the linux/$platform image"
  skopeo inspect --config "oci:$layout:$platform" >"$tmp/config-$platform"
  skopeo inspect --raw "oci:$layout:$platform" >"$tmp/manifest-$platform"
  config() { jq -r "$@" "$tmp/config-$platform"; }
  [ "$(config .architecture)/$(config .os)" = "$platform/linux" ] ||
    fail "the linux/$platform image's config is for $(config .architecture)/$(config .os)"
  config .config.User | grep -Eqx '[1-9][0-9]*(:[0-9]+)?' ||
    fail "the linux/$platform image runs as user '$(config .config.User)', not a numeric non-root one"
  [ "$(config -c .config.Entrypoint)" = '["/usr/bin/ddns-keeper"]' ] ||
    fail "the linux/$platform image's entry point: $(config -c .config.Entrypoint)"
  for label in version:"$version" licenses:MIT title:ddns-keeper source: description:; do
    value=$(config ".config.Labels[\"org.opencontainers.image.${label%%:*}\"] // empty")
    if [ -z "$value" ] || { [ -n "${label#*:}" ] && [ "$value" != "${label#*:}" ]; }; then
      fail "the linux/$platform image's label org.opencontainers.image.${label%%:*} is '$value'"
    fi
  done
  umoci unpack --image "$layout:$platform" "$layout/unpacked" >"$tmp/umoci" 2>&1 ||
    fail "umoci cannot unpack the linux/$platform image: $(cat "$tmp/umoci")"
  root=$layout/unpacked/rootfs
  # Nothing but the program and the certificates: no shell, no tool.
  others=$(cd "$root" && find . ! -type d ! -path "./etc/ssl/certs/*" | sort | tr '\n' ' ')
  [ "$others" = "./usr/bin/ddns-keeper " ] ||
    fail "the linux/$platform image holds more than the program and certificates: $others"
  cmp -s "$root/usr/bin/ddns-keeper" "$tmp/ddns-keeper-$version-linux-$arch/ddns-keeper" ||
    fail "the linux/$platform image's program is not the $arch archive's"
  static_program "$root/usr/bin/ddns-keeper" "$machine" "the linux/$platform image's program"
  bundle=$root/etc/ssl/certs/ca-certificates.crt
  certificates=$(grep -c "BEGIN CERTIFICATE" "$bundle" 2>/dev/null || true)
  [ "${certificates:-0}" -ge 100 ] ||
    fail "the linux/$platform image's CA bundle holds ${certificates:-no} certificates"
  # The hashed directory: every certificate of the bundle once, each under
  # its own subject's hash, as a file or a link that stays inside the root.
  hashed=0
  for entry in "$root"/etc/ssl/certs/*; do
    base=$(basename "$entry")
    [ "$base" = ca-certificates.crt ] && continue
    echo "$base" | grep -Eqx '[0-9a-f]{8}\.[0-9]+' ||
      { fail "the linux/$platform image has $base in /etc/ssl/certs"; continue; }
    if [ -L "$entry" ]; then
      target=$(readlink "$entry")
      case $target in
        /*) entry=$root$target ;;
        *) entry=$(dirname "$entry")/$target ;;
      esac
      case $(realpath -m "$entry") in
        "$root"/*) ;;
        *) fail "the linux/$platform image's $base leads out of the root" ;;
      esac
    fi
    [ "$(openssl x509 -noout -hash -in "$entry" 2>/dev/null)" = "${base%.*}" ] ||
      fail "the linux/$platform image's $base is not a certificate of that hash"
    hashed=$((hashed + 1))
  done
  [ "$hashed" -eq "${certificates:-0}" ] ||
    fail "the linux/$platform image hashes $hashed certificates, its bundle holds $certificates"
  compressed=$(jq '[.layers[].size] | add' "$tmp/manifest-$platform")
  unpacked=$(du -sb "$root" | cut -f1)
  echo "linux/$platform image: $(jq '.layers | length' "$tmp/manifest-$platform") layer(s), $(numfmt --to=iec-i --suffix=B --format=%.2f "$compressed") compressed (goal: at most 3.00MiB), $(numfmt --to=iec-i --suffix=B --format=%.2f "$unpacked") unpacked"
done

begin_part "second build"
(cd "$dist" && find . -type f | sort) >"$tmp/first"
(cd "$again" && find . -type f | sort) >"$tmp/second"
cmp -s "$tmp/first" "$tmp/second" || fail "the two builds made different files"
while read -r file; do
  cmp -s "$dist/$file" "$again/$file" || fail "$file differs between two builds"
done <"$tmp/first"

if [ "$(id -u)" -ne 0 ] || ! command -v ip >/dev/null; then
  for what in "the amd64 .deb installed" "the server's .deb installed" \
    "the arm64 .deb's program under qemu-user" \
    "the zip's program under wine"; do
    begin_part "$what"
    skip "needs root (dpkg, network namespaces)"
  done
  finish packages
fi

# A server certificate for the IP-echo host, from the tests' throwaway CA.
echo_url=$(strings "$tmp/arm64/usr/bin/ddns-keeper" | grep -m1 '^https://.*/checkip$')
echo_certificate "$echo_url" "$certs" "$tmp"

# pass LABEL ENVFILE COMMAND...: in a new namespace, with the IP-echo host on
# loopback and an API server there, fills DOMAIN, TOKEN and API_URL into
# ENVFILE, runs COMMAND with ENVFILE's settings as its whole environment (as
# systemd's EnvironmentFile gives them), and checks its first pass: the lines
# it prints and the update the API receives.
pass() {
  label=$1 envfile=$2
  shift 2
  begin_run ddns-pkg
  mkdir -p "/etc/netns/$netns"
  printf '127.0.0.1 localhost\n127.0.0.1 %s\n' "$echo_host" >"/etc/netns/$netns/hosts"
  start_servers "$netns" "$dir" || true
  sed -i -e "s|^DOMAIN=.*|DOMAIN=home.example|" -e "s|^TOKEN=.*|TOKEN=$token|" \
    -e "s|^API_URL=.*|API_URL=http://127.0.0.1:${api_port:-1}/ddnsapi.php|" "$envfile"
  : >"$dir/out"
  # The program's environment: the settings file's (plain NAME=VALUE lines,
  # which the shell reads as systemd does), the CA that signed the echo
  # server's certificate, and what wine needs.
  ip netns exec "$netns" env -i SSL_CERT_FILE="$certs/ca.pem" \
    WINEPREFIX="${WINEPREFIX:-}" WINEDEBUG=-all HOME="$HOME" PATH="$PATH" \
    sh -c 'set -a; . "$0"; exec "$@"' "$envfile" "$@" >"$dir/out" 2>"$dir/err" &
  program=$!
  await_lines "$dir/out" 3 "$program"
  kill "$program" 2>/dev/null || true
  wait "$program" 2>/dev/null || true
  stop_servers "$dir"
  check_passes "$label" "$dir" "$dir/out" "$dir/err" 1
  delete_namespaces
  netns=""
  echo "$label: one pass"
}

begin_part "the amd64 .deb installed"
apt_get() {
  DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 -y -qq "$@" \
    >"$tmp/apt.log" 2>&1 || fail "apt-get $*: $(tail -n 5 "$tmp/apt.log")"
}
status() { dpkg-query -W -f='${db:Status-Abbrev}' ddns-keeper 2>/dev/null || true; }
if [ -n "$(status)" ] && [ "$(status)" != "un " ]; then
  echo "ddns-keeper was installed before the check ($(status)): purging it first"
  apt_get purge ddns-keeper
fi
dpkg-deb -c "$deb_amd64" | awk '$1 !~ /^d/ { print substr($6, 2) }' >"$tmp/files"
apt_get install --no-install-recommends "$deb_amd64"
[ "$(status)" = "ii " ] || fail "after apt-get install the package is '$(status)'"
[ "$(stat -c '%a %U %G' /etc/ddns-keeper/ddns-keeper.env)" = "600 root root" ] ||
  fail "the installed settings file is $(stat -c '%a %U %G' /etc/ddns-keeper/ddns-keeper.env)"
ls /etc/systemd/system/*.wants/ddns-keeper.service >/dev/null 2>&1 &&
  fail "installing enabled the service"
unit=/lib/systemd/system/ddns-keeper.service
exec_start=$(sed -n 's/^ExecStart=//p' "$unit")
[ "$exec_start" = /usr/bin/ddns-keeper ] || fail "the unit starts $exec_start"
pass "the installed program" /etc/ddns-keeper/ddns-keeper.env $exec_start

apt_get remove ddns-keeper
[ "$(status)" = "rc " ] || fail "after apt-get remove the package is '$(status)'"
grep -q "^TOKEN=$token$" /etc/ddns-keeper/ddns-keeper.env ||
  fail "removing the package did not keep the settings"
apt_get purge ddns-keeper
[ -z "$(status)" ] || [ "$(status)" = "un " ] ||
  fail "after apt-get purge the package is '$(status)'"
while read -r file; do
  [ ! -e "$file" ] || fail "$file is left after the purge"
done <"$tmp/files"
for folder in /etc/ddns-keeper /usr/share/doc/ddns-keeper; do
  [ ! -e "$folder" ] || fail "$folder is left after the purge"
done
ls /var/lib/systemd/deb-systemd-helper-enabled/ 2>/dev/null | grep -q ddns-keeper &&
  fail "systemd state of the service is left after the purge"

begin_part "the server's .deb installed"
status() { dpkg-query -W -f='${db:Status-Abbrev}' ddns-keeper-server 2>/dev/null || true; }
if [ -n "$(status)" ] && [ "$(status)" != "un " ]; then
  echo "ddns-keeper-server was installed before the check ($(status)): purging it first"
  apt_get purge ddns-keeper-server
fi
dpkg-deb -c "$deb_server_amd64" | awk '$1 !~ /^d/ { print substr($6, 2) }' >"$tmp/files"
apt_get install --no-install-recommends "$deb_server_amd64"
[ "$(status)" = "ii " ] || fail "after apt-get install the server's package is '$(status)'"
[ "$(stat -c '%a %U %G' /etc/ddns-keeper-server/private)" = "700 root root" ] ||
  fail "the installed private folder is $(stat -c '%a %U %G' /etc/ddns-keeper-server/private)"
ls /etc/systemd/system/*.wants/ddns-keeper-server.* >/dev/null 2>&1 &&
  fail "installing enabled the server's socket or service"
if [ -d /run/systemd/system ]; then
  for unit in ddns-keeper-server.socket ddns-keeper-server.service; do
    systemctl -q is-active "$unit" && fail "installing started $unit"
  done
fi
if command -v systemd-analyze >/dev/null; then
  systemd-analyze verify --man=no /lib/systemd/system/ddns-keeper-server.socket \
    /lib/systemd/system/ddns-keeper-server.service >"$tmp/verify" 2>&1 ||
    fail "systemd-analyze verify of the server's units: $(cat "$tmp/verify")"
else
  skip "systemd-analyze verify: no systemd-analyze here"
fi
# The example is sound but for the three files it names as placeholders.
/usr/sbin/ddns-keeper-server check-config >"$tmp/check-config" 2>&1 &&
  fail "check-config passes the example, whose key files are not there"
placeholders=$(grep -c "No such file or directory" "$tmp/check-config" || true)
if [ "$placeholders" -ne 3 ] || [ "$(wc -l <"$tmp/check-config")" -ne 3 ]; then
  fail "check-config on the example: $(cat "$tmp/check-config")"
fi
printf '# changed\n' >>/etc/ddns-keeper-server/server.toml
apt_get remove ddns-keeper-server
[ "$(status)" = "rc " ] || fail "after apt-get remove the server's package is '$(status)'"
tail -n 1 /etc/ddns-keeper-server/server.toml | grep -qx "# changed" ||
  fail "removing the server's package did not keep its settings"
apt_get purge ddns-keeper-server
[ -z "$(status)" ] || [ "$(status)" = "un " ] ||
  fail "after apt-get purge the server's package is '$(status)'"
while read -r file; do
  [ ! -e "$file" ] || fail "$file is left after the purge"
done <"$tmp/files"
for folder in /etc/ddns-keeper-server /usr/share/doc/ddns-keeper-server; do
  [ ! -e "$folder" ] || fail "$folder is left after the purge"
done
ls /var/lib/systemd/deb-systemd-helper-enabled/ 2>/dev/null | grep -q ddns-keeper-server &&
  fail "systemd state of the server's units is left after the purge"

begin_part "the arm64 .deb's program under qemu-user"
cp "$tmp/arm64/etc/ddns-keeper/ddns-keeper.env" "$tmp/arm64.env"
pass "the arm64 program" "$tmp/arm64.env" qemu-aarch64 "$tmp/arm64/usr/bin/ddns-keeper"

begin_part "the zip's program under wine"
if [ -z "${WINEPREFIX:-}" ]; then
  skip "the zip's program under wine: no WINEPREFIX with the tests' CA"
else
  # The wineserver owns the program's sockets: it must start in the pass's
  # namespace, so the one running now stops first.
  wineserver -k >/dev/null 2>&1 || true
  cp "$tmp/arm64/etc/ddns-keeper/ddns-keeper.env" "$tmp/windows.env"
  pass "the zip's program" "$tmp/windows.env" wine "$tmp/zip/ddns-keeper.exe"
  wineserver -k >/dev/null 2>&1 || true
fi

finish packages
