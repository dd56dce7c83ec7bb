# Sourced by the package tests that boot the cached Debian 12 root with
# systemd as PID 1.

# start_root ROOT NETNS HOSTNAME LOG: boots ROOT in the network namespace
# NETNS, in the background, its console to LOG; sets nspawn to
# systemd-nspawn's PID.
start_root() {
  systemd-nspawn -q -D "$1" -b --register=no --keep-unit \
    --network-namespace-path="/run/netns/$2" --resolv-conf=off \
    --timezone=off --link-journal=no --console=passive --hostname="$3" \
    >"$4" 2>&1 &
  nspawn=$!
}

# root_init: true once the root's systemd runs; sets pid1 to its PID.
root_init() {
  pid1=$(ps -o pid= --ppid "$nspawn" | tr -d ' ' | head -n 1)
  [ -n "$pid1" ] && [ "$(cat "/proc/$pid1/comm" 2>/dev/null)" = systemd ]
}

# power_off_root: asks the root's systemd to power off (SIGRTMIN+4), waits
# up to 10 s for systemd-nspawn to end, then ends it the hard way.
power_off_root() {
  if [ -n "$pid1" ] && kill -0 "$pid1" 2>/dev/null; then
    kill -s RTMIN+4 "$pid1" 2>/dev/null || true
    tries=0
    while kill -0 "$nspawn" 2>/dev/null && [ "$tries" -lt 100 ]; do
      tries=$((tries + 1))
      sleep 0.1
    done
  fi
  [ -z "$nspawn" ] || kill -9 "$nspawn" 2>/dev/null || true
  [ -z "$nspawn" ] || wait "$nspawn" 2>/dev/null || true
}
