#!/bin/sh
# Makes a throwaway CA and a server certificate that it signs, for the tests'
# HTTPS servers. Usage: make_test_ca.sh OPENSSL OUTDIR
set -eu
openssl=$1
out=$2
mkdir -p "$out"
cd "$out"
"$openssl" req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
  -keyout ca.key -out ca.pem -days 3650 -subj "/CN=ddns-keeper test CA $(od -An -N6 -tx1 /dev/urandom | tr -d " \n")" \
  -addext "basicConstraints=critical,CA:TRUE" \
  -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
"$openssl" req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
  -keyout server.key -out server.csr -subj "/CN=localhost" 2>/dev/null
cat > server.ext <<'EXT'
subjectAltName=DNS:localhost,DNS:api.test,DNS:echo.test,DNS:*.test,IP:127.0.0.1,IP:::1
basicConstraints=CA:FALSE
extendedKeyUsage=serverAuth
EXT
"$openssl" x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial \
  -out server.pem -days 3650 -extfile server.ext 2>/dev/null
rm -f server.csr server.ext ca.srl
