# Sourced by the package tests. echo_certificate URL CERTS DIR: takes the
# IP-echo host and port from URL into echo_host and echo_port, and writes a
# server certificate for that host, signed by the tests' throwaway CA in
# CERTS, to DIR/echo.pem with its key in DIR/echo.key.
echo_certificate() {
  echo_host=$(echo "$1" | sed 's|^https://||; s|[:/].*||')
  echo_port=$(echo "$1" | sed -n 's|^https://[^/:]*:\([0-9]*\)/.*|\1|p')
  echo_port=${echo_port:-443}
  printf 'subjectAltName=DNS:%s\nextendedKeyUsage=serverAuth\n' "$echo_host" \
    >"$3/echo.ext"
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
    -keyout "$3/echo.key" -out "$3/echo.csr" -subj "/CN=$echo_host" 2>/dev/null
  openssl x509 -req -in "$3/echo.csr" -CA "$2/ca.pem" -CAkey "$2/ca.key" \
    -CAcreateserial -CAserial "$3/ca.srl" -out "$3/echo.pem" -days 2 \
    -extfile "$3/echo.ext" 2>/dev/null
}
