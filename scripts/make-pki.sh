#!/usr/bin/env bash
# make-pki.sh OUTDIR NAME [NAME...]
# Makes a throw-away CA and a 4096-bit RSA certificate for the given host names (plus 127.0.0.1),
# signed by it. Writes ca.pem, ca-key.pem, server.pem, server-chain.pem (host, then CA) and
# server-key.pem (PKCS #1).
set -euo pipefail
out=$1; shift
mkdir -p "$out"
cd "$out"
san="IP:127.0.0.1"
for n in "$@"; do san="$san,DNS:$n"; done
openssl req -x509 -newkey rsa:2048 -nodes -keyout ca-key.pem -out ca.pem -days 3650 \
  -subj "/CN=Quillet Development CA" -addext "basicConstraints=critical,CA:TRUE" \
  -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
openssl genrsa -traditional -out server-key.pem "${QUILLET_PKI_BITS:-4096}" 2>/dev/null
openssl req -new -key server-key.pem -out server.csr -subj "/CN=$1" 2>/dev/null
printf 'subjectAltName=%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' "$san" > ext.cnf
openssl x509 -req -in server.csr -CA ca.pem -CAkey ca-key.pem -CAcreateserial -out server.pem \
  -days 825 -sha256 -extfile ext.cnf 2>/dev/null
cat server.pem ca.pem > server-chain.pem
rm -f server.csr ext.cnf ca.srl
chmod 600 ca-key.pem server-key.pem
