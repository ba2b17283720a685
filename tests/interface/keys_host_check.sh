#!/usr/bin/env bash
# Checks with the host's OpenSSL what KeysHostFilesWriter wrote through the
# driver: the DER public keys parse, and the SM2 signature over SM3 with the
# ID 1234567812345678 verifies (and fails for another message).
set -euo pipefail
dir=${1:?folder written by tarn_keys_host_writer}
cd "$dir"

fail() { echo "FAILED: $*" >&2; exit 1; }

openssl list -digest-algorithms | grep -q SM3 || fail "host OpenSSL has no SM3"

for pair in rsa2048_pub.der:2048 rsa1024_temp_pub.der:1024; do
  file=${pair%%:*} bits=${pair##*:}
  openssl asn1parse -inform DER -in "$file" >/dev/null || fail "$file does not parse"
  openssl rsa -RSAPublicKey_in -inform DER -in "$file" -noout -text 2>/dev/null | grep -q "Public-Key: ($bits bit)" \
    || fail "$file is no $bits-bit RSAPublicKey"
  openssl rsa -RSAPublicKey_in -inform DER -in "$file" -noout -text 2>/dev/null | grep -q "Exponent: 65537" \
    || fail "$file has another exponent than 65537"
done

openssl asn1parse -inform DER -in sm2_pub_driver.der | grep -c "prim: INTEGER" | grep -qx 2 \
  || fail "sm2_pub_driver.der is no SEQUENCE of two INTEGERs"
openssl asn1parse -inform DER -in sm2_sig_driver.der >/dev/null || fail "sm2_sig_driver.der does not parse"

out=$(openssl dgst -sm3 -verify sm2_pub.pem -sigopt distid:1234567812345678 -signature sm2_sig.der sm2_msg.bin 2>&1) \
  || fail "SM2 signature does not verify: $out"
[ "$out" = "Verified OK" ] || fail "unexpected verifier output: $out"

printf 'another message' > sm2_other.bin
if openssl dgst -sm3 -verify sm2_pub.pem -sigopt distid:1234567812345678 -signature sm2_sig.der sm2_other.bin \
     >/dev/null 2>&1; then
  fail "the signature also verifies for another message"
fi
echo "host OpenSSL checks passed"
