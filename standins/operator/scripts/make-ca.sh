#!/usr/bin/env bash
# Makes the local test certificate authority of the operator stand-in and a server certificate
# for 127.0.0.1, ::1, localhost and downloads.lanfan.test (the named host update packages come
# from, which a client under test reaches at the stand-in's address) signed by it. Idempotent: files that exist and still fit are
# kept, so a client that trusts ca.crt keeps trusting later runs.
#
#   make-ca.sh [DIR]     (default: run/operator-ca at the top of the source tree, which git ignores)
#
# DIR receives ca.crt, ca.key, server.crt, server.key. The authority is for loopback use only:
# its certificate carries a name constraint that limits it to those loopback names and the
# reserved .test name.
set -euo pipefail

dir=${1:-$(cd "$(dirname "$0")/../../.." && pwd)/run/operator-ca}
mkdir -p "$dir"
chmod 700 "$dir"
cd "$dir"
umask 077

ca_ok() {
  [[ -s ca.key && -s ca.crt ]] && openssl x509 -in ca.crt -noout -checkend 86400 >/dev/null 2>&1 &&
    openssl x509 -in ca.crt -noout -ext nameConstraints 2>/dev/null | grep -q 'DNS:lanfan.test'
}
server_ok() {
  [[ -s server.key && -s server.crt ]] &&
    openssl x509 -in server.crt -noout -checkend 86400 >/dev/null 2>&1 &&
    openssl verify -CAfile ca.crt server.crt >/dev/null 2>&1 &&
    openssl x509 -in server.crt -noout -ext subjectAltName 2>/dev/null | grep -q 'DNS:downloads.lanfan.test'
}

if ! ca_ok; then
  rm -f ca.key ca.crt server.key server.crt
  openssl req -x509 -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
    -keyout ca.key.tmp -out ca.crt.tmp -days 3650 -sha256 \
    -subj "/O=Corvane local test/CN=Corvane operator stand-in test CA" \
    -addext "basicConstraints=critical,CA:TRUE,pathlen:0" \
    -addext "keyUsage=critical,keyCertSign,cRLSign" \
    -addext "nameConstraints=critical,permitted;DNS:localhost,permitted;DNS:lanfan.test,permitted;IP:127.0.0.0/255.0.0.0,permitted;IP:0:0:0:0:0:0:0:1/FFFF:FFFF:FFFF:FFFF:FFFF:FFFF:FFFF:FFFF" \
    2>/dev/null
  mv ca.key.tmp ca.key
  mv ca.crt.tmp ca.crt
fi

if ! server_ok; then
  rm -f server.key server.crt
  ext=$(mktemp)
  trap 'rm -f "$ext" server.csr.tmp server.key.tmp server.crt.tmp' EXIT
  cat >"$ext" <<'EXT'
basicConstraints=critical,CA:FALSE
keyUsage=critical,digitalSignature
extendedKeyUsage=serverAuth
subjectAltName=IP:127.0.0.1,IP:::1,DNS:localhost,DNS:downloads.lanfan.test
EXT
  openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
    -keyout server.key.tmp -out server.csr.tmp -subj "/CN=127.0.0.1" 2>/dev/null
  openssl x509 -req -in server.csr.tmp -CA ca.crt -CAkey ca.key -CAcreateserial \
    -out server.crt.tmp -days 825 -sha256 -extfile "$ext" 2>/dev/null
  rm -f server.csr.tmp ca.srl
  mv server.key.tmp server.key
  mv server.crt.tmp server.crt
fi

chmod 600 ca.key server.key
chmod 644 ca.crt server.crt
echo "$(pwd)"
