#!/bin/sh
# Makes the wine prefix that the Windows tests run in, or stops it.
#   wine_prefix.sh start PREFIX CA.pem TRUST.exe
#   wine_prefix.sh stop PREFIX
set -eu
action=$1
export WINEPREFIX=$2 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
case "$action" in
start)
  ca=$3
  trust=$4
  mkdir -p "$(dirname "$WINEPREFIX")"
  # flock -o: the wineserver that wineboot leaves running must not inherit
  # the lock, or the next start waits for it forever.
  flock -o "$WINEPREFIX.lock" sh -c '
    if [ ! -f "$WINEPREFIX/system.reg" ]; then
      wineboot -i >/dev/null 2>&1
      # A crash must end the process, not print a debugger dump to stdout.
      wine reg delete "HKLM\\Software\\Microsoft\\Windows NT\\CurrentVersion\\AeDebug" /f >/dev/null 2>&1 || true
    fi'
  wineserver -p >/dev/null 2>&1 </dev/null || true
  wine "$trust" "$ca"
  ;;
stop)
  wineserver -k >/dev/null 2>&1 || true
  ;;
esac
