#!/usr/bin/env bash
# Checks with the host's OpenSSL what AuthorityHostFilesWriter wrote: every
# certificate the two authorities issued verifies against its authority and
# its altered copy does not; the SM2 signatures also verify over the TBS bytes
# with the ID 1234567812345678 given explicitly (and fail with another ID); the
# SM2 key material, in either order, decrypts to the scalar it carries.
set -euo pipefail
# A grep that ends a pipeline reads all of its input (no -q): one that stopped
# at its first match could end the command before it with SIGPIPE, which
# pipefail then reports as a failed pipeline.
dir=${1:?folder written by tarn_authority_host_writer}
cd "$dir"

fail() { echo "FAILED: $*" >&2; exit 1; }
echo "host: $(openssl version)"
openssl list -digest-algorithms | grep SM3 >/dev/null || fail "host OpenSSL has no SM3"

# SM2 signatures are checked with the ID given explicitly: OpenSSL 3.0 checks
# certificate signatures without one unless -vfyopt distid: names it. The
# option reaches only the certificate being checked, not the trusted copy of
# a self-signed one, so the SM2 authority's own signature is checked over its
# TBS bytes with openssl dgst below.
verify() {
  local id=()
  case $1 in *sm2*) id=(-vfyopt "distid:${3:-1234567812345678}") ;; esac
  openssl verify "${id[@]}" -CAfile "$1" "$2" 2>&1
}

# SM2 signature of a certificate over its TBS bytes: dgst_verify <cert> <signer pub> <id>
dgst_verify() {
  openssl dgst -sm3 -verify "$2" -sigopt "distid:$3" -signature "${1%.pem}.sig" "${1%.pem}.tbs" 2>&1
}

# bytes <file.der> <offset> <count>
bytes() { dd if="$1" bs=1 skip="$2" count="$3" status=none; }

# The TBS bytes and the signature value of a certificate, for openssl dgst.
split_cert() {
  local pem=$1 der=${1%.pem}.der
  openssl x509 -in "$pem" -outform DER -out "$der"
  local parse tbs sig
  parse=$(openssl asn1parse -inform DER -in "$der" | awk '/d=1/')
  tbs=$(echo "$parse" | head -1)
  sig=$(echo "$parse" | tail -1)
  echo "$sig" | grep "BIT STRING" >/dev/null || fail "$pem: no signature BIT STRING"
  local off hl len
  off=$(echo "$tbs" | sed -E 's/^ *([0-9]+):.*/\1/'); hl=$(echo "$tbs" | sed -E 's/.*hl=([0-9]+).*/\1/')
  len=$(echo "$tbs" | sed -E 's/.*l= *([0-9]+).*/\1/')
  bytes "$der" "$off" $((hl + len)) > "${pem%.pem}.tbs"
  off=$(echo "$sig" | sed -E 's/^ *([0-9]+):.*/\1/'); hl=$(echo "$sig" | sed -E 's/.*hl=([0-9]+).*/\1/')
  len=$(echo "$sig" | sed -E 's/.*l= *([0-9]+).*/\1/')
  # Skip the unused-bits octet of the BIT STRING.
  bytes "$der" $((off + hl + 1)) $((len - 1)) > "${pem%.pem}.sig"
}

for ca in ca_rsa.pem ca_sm2.pem; do
  openssl x509 -in "$ca" -noout -ext basicConstraints | grep "CA:TRUE" >/dev/null || fail "$ca is not marked as an authority"
done
out=$(openssl verify -check_ss_sig -CAfile ca_rsa.pem ca_rsa.pem 2>&1) || fail "self-signed ca_rsa.pem: $out"
openssl x509 -in ca_sm2.pem -pubkey -noout > ca_sm2_pub.pem
split_cert ca_sm2.pem
out=$(dgst_verify ca_sm2.pem ca_sm2_pub.pem 1234567812345678) || fail "self-signed ca_sm2.pem: $out"

[ -s issued.txt ] || fail "no certificates listed"
count=0
while read -r name kind; do
  ca=ca_$kind.pem
  out=$(verify "$ca" "$name.pem") || fail "$name.pem does not verify against $ca: $out"
  if out=$(verify "$ca" "${name}_tampered.pem"); then
    fail "altered ${name}_tampered.pem still verifies: $out"
  fi
  if [ "$kind" = sm2 ] && out=$(verify "$ca" "$name.pem" 1234567812345679); then
    fail "$name.pem also verifies with another SM2 ID: $out"
  fi
  text=$(openssl x509 -in "$name.pem" -noout -text)
  case $name in
    *_sign*) echo "$text" | grep -A1 "Key Usage: critical" | grep -x " *Digital Signature" >/dev/null || fail "$name: key usage" ;;
    *_enc*) echo "$text" | grep -A1 "Key Usage: critical" | grep -x " *Key Encipherment, Data Encipherment" >/dev/null \
              || fail "$name: key usage" ;;
  esac
  echo "$text" | grep "Subject Key Identifier" >/dev/null || fail "$name: no subject key identifier"
  echo "$text" | grep "Authority Key Identifier" >/dev/null || fail "$name: no authority key identifier"
  echo "$text" | grep "Subject: CN = QUILLONKEY0000HC" >/dev/null || fail "$name: subject"
  if [ "$kind" = sm2 ]; then
    echo "$text" | grep "Signature Algorithm: SM2-with-SM3" >/dev/null || fail "$name: signature algorithm"
    echo "$text" | grep "ASN1 OID: SM2" >/dev/null || fail "$name: curve"
    split_cert "$name.pem"
    out=$(dgst_verify "$name.pem" ca_sm2_pub.pem 1234567812345678) || fail "$name: SM2 signature over the TBS bytes: $out"
    if dgst_verify "$name.pem" ca_sm2_pub.pem 1234567812345679 >/dev/null; then
      fail "$name: the SM2 signature also verifies with another ID"
    fi
  else
    echo "$text" | grep "Signature Algorithm: sha256WithRSAEncryption" >/dev/null || fail "$name: signature algorithm"
  fi
  count=$((count + 1))
done < issued.txt

# Serial numbers whose first byte has its top bit set carry a 0x00 sign octet.
openssl x509 -in rsa2048_serial80.pem -noout -serial | grep -x "serial=80000001" >/dev/null || fail "rsa2048_serial80: serial"
openssl x509 -in rsa2048_serial80.pem -outform DER -out rsa2048_serial80.der
openssl asn1parse -inform DER -in rsa2048_serial80.der | grep "d=2  hl=2 l=   5 prim: INTEGER *:80000001$" >/dev/null \
  || fail "rsa2048_serial80: the serial is not the 5 content bytes 00 80 00 00 01"
openssl x509 -in sm2_serial80.pem -noout -serial | grep -x "serial=FFEEDDCCBB" >/dev/null || fail "sm2_serial80: serial"
# A validity past 2049 is a GeneralizedTime; OpenSSL reads it back.
openssl x509 -in rsa2048_serial80.pem -noout -enddate | grep -x "notAfter=Jun 30 12:00:00 2050 GMT" >/dev/null \
  || fail "rsa2048_serial80: notAfter"
openssl asn1parse -inform DER -in rsa2048_serial80.der | grep "GENERALIZEDTIME" >/dev/null || fail "no GeneralizedTime"

for order in c1c3c2 c1c2c3; do
  openssl pkeyutl -decrypt -inkey sm2_wrapping_key.pem -in sm2_${order}_asn1.der -out sm2_${order}.out 2>&1 \
    || fail "host OpenSSL cannot decrypt the $order key material"
  cmp -s sm2_${order}.out sm2_scalar.bin || fail "the $order key material does not decrypt to the scalar"
done
echo "host OpenSSL checks passed: $count certificates"
