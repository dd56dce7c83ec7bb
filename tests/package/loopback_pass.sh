# shellcheck shell=sh disable=SC2034,SC2154
# Sourced by the package tests: the count of parts a script prints, and the
# loopback servers that a pass of the program meets in a network namespace.
# The sourcing script sets support (tests/support), token, version and tmp,
# and runs echo_certificate (echo_certificate.sh) before it starts servers;
# api_port and server_pids are set for it.

# Each part counts once: passed, failed (when any of its checks failed) or
# skipped.
passed=0 failed=0 skipped=0 faults=0 part="" part_faults=0 part_skipped=0
fail() {
  echo "FAILED: $*"
  faults=$((faults + 1))
}
skip() {
  echo "skipped: $*"
  part_skipped=1
}
end_part() {
  if [ -z "$part" ]; then
    :
  elif [ "$faults" -gt "$part_faults" ]; then
    failed=$((failed + 1))
  elif [ "$part_skipped" -eq 1 ]; then
    skipped=$((skipped + 1))
  else
    passed=$((passed + 1))
  fi
  part=""
}
begin_part() {
  end_part
  part=$1 part_faults=$faults part_skipped=0
  echo "-- $part"
}
# check_confined PID UID:GID WHAT: the process runs as that user and group
# alone (real, effective, saved and file-system ids, no other groups), with
# no capability and no way to gain privileges.
check_confined() {
  confined=$(cat "/proc/$1/status" 2>/dev/null || true)
  for field in Uid:"${2%:*}" Gid:"${2#*:}"; do
    got=$(echo "$confined" | awk -v f="${field%%:*}:" '$1 == f { print $2, $3, $4, $5 }')
    n=${field#*:}
    [ "$got" = "$n $n $n $n" ] || fail "$3: its ${field%%:*} is $got"
  done
  got=$(echo "$confined" | awk '$1 == "Groups:" { $1 = ""; print }' | tr -d ' ')
  [ -z "$got" ] || fail "$3: it has groups $got"
  for field in CapInh CapPrm CapEff CapBnd CapAmb; do
    got=$(echo "$confined" | awk -v f="$field:" '$1 == f { print $2 }')
    [ "$got" = 0000000000000000 ] || fail "$3: its $field is '$got'"
  done
  [ "$(echo "$confined" | awk '$1 == "NoNewPrivs:" { print $2 }')" = 1 ] ||
    fail "$3: it may gain privileges"
}
# finish WHAT: the closing line, and the exit status.
finish() {
  end_part
  echo "$1: $passed passed, $failed failed, $skipped skipped"
  exit "$((failed != 0))"
}

# new_netns NAME: a network namespace with only lo, up. Its name goes into
# namespaces, for the caller's cleanup (delete_namespaces).
namespaces=""
new_netns() {
  ip netns add "$1"
  namespaces="$namespaces $1"
  ip -n "$1" link set lo up
}
# begin_run PREFIX: the next run of this script: a folder for its files
# ($dir) and a network namespace ($netns, named PREFIX-PID-N) with only lo.
runs=0
begin_run() {
  runs=$((runs + 1))
  netns=$1-$$-$runs
  dir=$tmp/run-$runs
  mkdir "$dir"
  new_netns "$netns"
}
delete_namespaces() {
  for name in $namespaces; do
    ip netns del "$name" 2>/dev/null || true
    rm -rf "/etc/netns/$name"
  done
  namespaces=""
}

# start_servers NETNS DIR [ARGUMENT...]: in NETNS, the IP-echo server on its
# host's port with the certificate echo_certificate made (answering
# 203.0.113.7), and the API server on a free port (answering success); more
# arguments go to the API server's command (--silent-dns ADDRESS adds a name
# server). Logs go to DIR/echo.log and DIR/api.log; sets api_port and
# server_pids. A failure to start is a fault, and returns 1.
start_servers() {
  servers_netns=$1 servers_dir=$2
  shift 2
  echo '{"/checkip": {"body": "203.0.113.7"}}' >"$servers_dir/echo.json"
  echo '{"/ddnsapi.php": {"body": "{\"success\": true, \"message\": \"ok\"}"}}' \
    >"$servers_dir/api.json"
  ip netns exec "$servers_netns" /usr/bin/python3 "$support/loopback_server.py" \
    --script "$servers_dir/echo.json" --log "$servers_dir/echo.log" \
    --port "$echo_port" --cert "$tmp/echo.pem" --key "$tmp/echo.key" \
    --port-file "$servers_dir/echo.port" --stop-file "$servers_dir/stop" \
    --deadline 180 </dev/null >"$servers_dir/servers" 2>&1 &
  server_pids=$!
  ip netns exec "$servers_netns" /usr/bin/python3 "$support/loopback_server.py" \
    --script "$servers_dir/api.json" --log "$servers_dir/api.log" \
    --port-file "$servers_dir/api.port" --stop-file "$servers_dir/stop" \
    --deadline 180 "$@" </dev/null >>"$servers_dir/servers" 2>&1 &
  server_pids="$server_pids $!"
  tries=0
  while { [ ! -f "$servers_dir/echo.port" ] || [ ! -f "$servers_dir/api.port" ]; } &&
    [ "$tries" -lt 200 ]; do
    tries=$((tries + 1))
    sleep 0.1
  done
  if [ ! -f "$servers_dir/echo.port" ] || [ ! -f "$servers_dir/api.port" ]; then
    fail "the loopback servers did not start: $(cat "$servers_dir/servers")"
    return 1
  fi
  api_port=$(sed -n 's/^PORT //p' "$servers_dir/api.port")
}

# stop_servers DIR: ends the servers start_servers started.
stop_servers() {
  touch "$1/stop"
  # shellcheck disable=SC2086
  wait $server_pids 2>/dev/null || true
  server_pids=""
}

# await_lines FILE COUNT PID: waits until FILE holds COUNT lines, PID has
# ended or 120 s have gone by (a busy machine is slow, not wrong).
await_lines() {
  tries=0
  while [ "$(wc -l <"$1")" -lt "$2" ] && kill -0 "$3" 2>/dev/null &&
    [ "$tries" -lt 1200 ]; do
    tries=$((tries + 1))
    sleep 0.1
  done
}

# check_passes LABEL DIR OUT ERR COUNT: OUT begins with COUNT passes' three
# lines, and the API server (logging in DIR) got an update for 203.0.113.7
# from each, with the program's User-Agent.
check_passes() {
  want="" n=0
  while [ "$n" -lt "$5" ]; do
    want="${want}公网IPv4地址: 203.0.113.7
公网IPv6地址: 未找到IPv6地址
DNS 更新成功: ok
"
    n=$((n + 1))
  done
  got=$(head -n "$((3 * $5))" "$3")
  [ "$got" = "${want%?}" ] || fail "$1: its first $5 pass(es) printed
$got
$(cat "$4")"
  updates=$(grep -c "$(printf '^REQ\t[0-9]*\tGET\t/ddnsapi.php?domain=home.example&token=%s&addr=203.0.113.7$' "$token")" \
    "$2/api.log" 2>/dev/null || true)
  [ "${updates:-0}" -ge "$5" ] ||
    fail "$1: the API got ${updates:-0} update(s) for 203.0.113.7, not $5"
  agents=$(grep "$(printf '^H\tUser-Agent\t')" "$2/api.log" 2>/dev/null | sort -u)
  [ "$agents" = "$(printf 'H\tUser-Agent\tddns-keeper/%s' "$version")" ] ||
    fail "$1: the updates' User-Agent is not ddns-keeper/$version: $agents"
}
