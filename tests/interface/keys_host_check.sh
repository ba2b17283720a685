#!/usr/bin/env bash
# Checks with the host's OpenSSL what KeysHostFilesWriter wrote through the
# driver: the DER public keys parse, and the SM2 signature over SM3 with the
# ID 1234567812345678 verifies (and fails for another message).
set -euo pipefail
# A grep that ends a pipeline reads all of its input (no -q): one that stopped
# at its first match could end the command before it with SIGPIPE, which
# pipefail then reports as a failed pipeline.
dir=${1:?folder written by tarn_keys_host_writer}
cd "$dir"

fail() { echo "FAILED: $*" >&2; exit 1; }

openssl list -digest-algorithms | grep SM3 >/dev/null || fail "host OpenSSL has no SM3"

for pair in rsa2048_pub.der:2048 rsa1024_temp_pub.der:1024; do
  file=${pair%%:*} bits=${pair##*:}
  openssl asn1parse -inform DER -in "$file" >/dev/null || fail "$file does not parse"
  openssl rsa -RSAPublicKey_in -inform DER -in "$file" -noout -text 2>/dev/null | grep "Public-Key: ($bits bit)" >/dev/null \
    || fail "$file is no $bits-bit RSAPublicKey"
  openssl rsa -RSAPublicKey_in -inform DER -in "$file" -noout -text 2>/dev/null | grep "Exponent: 65537" >/dev/null \
    || fail "$file has another exponent than 65537"
done

openssl asn1parse -inform DER -in sm2_pub_driver.der | grep -c "prim: INTEGER" | grep -x 2 >/dev/null \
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
