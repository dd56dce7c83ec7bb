# shellcheck shell=sh
# Sourced by the package tests.
# wait_for SECONDS COMMAND...: polls COMMAND until it succeeds (0) or SECONDS
# pass (1).
wait_for() {
  limit=$(($(date +%s) + $1))
  shift
  until "$@"; do
    [ "$(date +%s)" -lt "$limit" ] || return 1
    sleep 0.2
  done
}
