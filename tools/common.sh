# Shared by the scripts in tools/: installs missing Debian packages.

# ensure_packages PACKAGE...: installs those not yet installed, with apt-get as
# root; otherwise prints the command to run and stops.
ensure_packages() {
  missing=""
  for package in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null |
        grep -q "install ok installed"; then
      missing="$missing $package"
    fi
  done
  [ -z "$missing" ] && return 0
  if [ "$(id -u)" -ne 0 ]; then
    echo "Missing packages. Run this, then try again:" >&2
    echo "  sudo apt-get update && sudo apt-get install -y$missing" >&2
    exit 1
  fi
  echo "Installing:$missing"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  # shellcheck disable=SC2086
  apt-get install -y -qq --no-install-recommends $missing >/dev/null
}

BUILD_PACKAGES="cmake make g++ libcurl4-openssl-dev ca-certificates"

jobs() { nproc 2>/dev/null || echo 2; }
