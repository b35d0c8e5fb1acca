#!/usr/bin/env bash
# make-domain-key.sh OUTDIR
# Makes a throw-away P-384 key pair for signing domain records: domain-key.pem (PKCS #8, owner-only)
# and domain-pub.pem (SubjectPublicKeyInfo, uncompressed point).
set -euo pipefail
out=$1
mkdir -p "$out"
cd "$out"
umask 077
openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:secp384r1 \
  -pkeyopt ec_param_enc:named_curve -out domain-key.pem.tmp 2>/dev/null
openssl pkey -in domain-key.pem.tmp -pubout -out domain-pub.pem.tmp 2>/dev/null
chmod 644 domain-pub.pem.tmp
mv domain-key.pem.tmp domain-key.pem
mv domain-pub.pem.tmp domain-pub.pem
