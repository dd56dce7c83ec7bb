# Shared by the scripts in tools/: installs missing Debian packages.

# ensure_packages PACKAGE...: installs those not yet installed, with apt-get as
# root; otherwise prints the command to run and stops. With path_exclude set,
# dpkg leaves the files matching that pattern out of what it unpacks.
ensure_packages() {
  missing=""
  for package in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null |
        grep -q "install ok installed"; then
      missing="$missing $package"
    fi
  done
  [ -z "$missing" ] && return 0
  set -- -y
  options="-y"
  if [ -n "${path_exclude:-}" ]; then
    set -- "$@" -o "DPkg::Options::=--path-exclude=$path_exclude"
    options="$options -o 'DPkg::Options::=--path-exclude=$path_exclude'"
  fi
  if [ "$(id -u)" -ne 0 ]; then
    echo "Missing packages. Run this, then try again:" >&2
    echo "  sudo apt-get update && sudo apt-get install $options$missing" >&2
    exit 1
  fi
  echo "Installing:$missing"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  set -- "$@" -qq --no-install-recommends
  # shellcheck disable=SC2086
  apt-get install "$@" $missing >/dev/null
}

# ensure_ldns_arm64: Debian 12's libldns-dev:arm64 cannot be installed beside
# amd64's by a plain install, as only their generated HTML pages differ; it
# goes in without those pages, after amd64's.
ensure_ldns_arm64() {
  ensure_packages libldns-dev
  path_exclude='/usr/share/doc/libldns-dev/*'
  ensure_packages libldns-dev:arm64
  path_exclude=""
}

# ensure_architecture ARCH: lets apt-get install Debian's packages for ARCH
# beside the machine's own (multiarch), as root; otherwise says how and stops.
ensure_architecture() {
  dpkg --print-foreign-architectures | grep -qx "$1" && return 0
  if [ "$(id -u)" -ne 0 ]; then
    echo "Packages for $1 are needed. Run this, then try again:" >&2
    echo "  sudo dpkg --add-architecture $1" >&2
    exit 1
  fi
  dpkg --add-architecture "$1"
}

BUILD_PACKAGES="cmake make g++ libcurl4-openssl-dev ca-certificates"
# The update server's libraries.
SERVER_PACKAGES="pkgconf libmicrohttpd-dev libldns-dev libtomlplusplus-dev libssl-dev"
# The name servers the update server's tests start, and their tools.
DNS_TEST_PACKAGES="knot knot-dnsutils bind9 bind9-dnsutils"
# What the update server's whole-program tests run beside it: nginx as the
# proxy in front, curl as a router; the bench adds wrk.
SERVER_TEST_PACKAGES="nginx-light curl"
# The arm64 cross build; dpkg-shlibdeps needs arm64's own libstdc++ too.
ARM64_PACKAGES="g++-aarch64-linux-gnu libcurl4-openssl-dev:arm64 libstdc++6:arm64"

jobs() { nproc 2>/dev/null || echo 2; }
