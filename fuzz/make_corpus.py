#!/usr/bin/env python3
"""Writes the seed corpus of every fuzz target (fuzz/<target>/corpus/) from
the vectors the ordinary tests use. Run once; the files are kept in the
repository. Deterministic: the same files on every run.

The software token's targets (chanreq, storeread) are seeded by its own
encoders: build/fuzz/write_softtoken_seeds fuzz/ (built by ./run.sh fuzz)."""
import base64
import hashlib
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def write(target, name, data):
    folder = os.path.join(HERE, target, 'corpus')
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), 'wb') as f:
        f.write(data if isinstance(data, bytes) else data.encode('latin-1'))


def pattern(n, seed):
    return bytes((seed + i * 7) & 0xFF for i in range(n))


def der_len(n):
    if n < 128:
        return bytes([n])
    if n < 256:
        return bytes([0x81, n])
    return bytes([0x82, n >> 8, n & 0xFF])


def der(tag, content):
    return bytes([tag]) + der_len(len(content)) + content


# Key identifiers: the authority key identifier and the selector characters.
TARN_ID = 'AAAABBBBCCCCDDDD'
for i, tail in enumerate(['0D0', '0D1', '0D2', '/E', '1H0', '9F', '0G1', '06', '2A0', '5B1', '0C', '0', '']):
    write('keyid', 'keyid-%02d' % i, TARN_ID + tail)
write('keyid', 'keyid-short', TARN_ID[:15])

# Certificate texts: RFC 4648 vectors, odd lengths, separators, and
# certificate-sized texts in 64- and 76-character lines.
for i, text in enumerate(['Zg==', 'Zm8=', 'Zm9vYmFy', 'TWFu', 'TWE=', 'TQ==', 'TWFuTWE=', '+/+/', 'TWFuT',
                          'TQ==TWFu', 'T=Fu', 'TW=u', 'TW\r\nFu,\n', '\r\n,', 'TWF']):
    write('certtext', 'short-%02d' % i, text)


def lines(text, width, sep):
    return sep.join(text[i:i + width] for i in range(0, len(text), width))


cert = base64.b64encode(hashlib.sha256(b'cert').digest() * 40).decode()  # 1280 bytes of DER
write('certtext', 'cert-crlf', lines(cert, 64, '\r\n') + '\r\n')
write('certtext', 'cert-lf-comma', lines(cert, 64, '\n,'))
write('certtext', 'cert-76', lines(cert, 76, '\r\n'))
largest = base64.b64encode(pattern(4096, 3)).decode()          # 5464 characters
write('certtext', 'cert-4096-crlf', lines(largest, 64, '\r\n'))
write('certtext', 'cert-4097', base64.b64encode(pattern(4097, 3)).decode())

# Key material: byte 0 picks RSA-2048 (1) or SM2 (0).
def rsa2048(fourth, fifth):
    inner = (der(0x02, b'\x01') + der(0x30, bytes.fromhex('06052B0E030211')) +
             der(0x30, bytes.fromhex('06092A864886F70D0101010500')) + der(0x04, fourth) + der(0x04, fifth))
    return der(0x30, inner)


write('keymaterial', 'rsa2048-long-form', b'\x01' + rsa2048(pattern(256, 1), pattern(1216, 2)))
write('keymaterial', 'rsa2048-short-form', b'\x01' + rsa2048(pattern(10, 1), pattern(100, 2)))
write('keymaterial', 'rsa2048-fourth-too-long', b'\x01' + rsa2048(pattern(257, 1), pattern(100, 2)))
write('keymaterial', 'rsa2048-four-elements', b'\x01' + der(0x30, der(0x02, b'\x01') * 3 + der(0x04, b'\x05')))
write('keymaterial', 'sm2-c1c3c2', b'\x00' + der(0x04, pattern(96 + 32, 5)))
write('keymaterial', 'sm2-long-form', b'\x00' + der(0x04, pattern(300, 6)))
write('keymaterial', 'sm2-short', b'\x00' + der(0x04, pattern(95, 7)))
write('keymaterial', 'sm2-lying-length', b'\x00' + bytes.fromhex('0482FFFF') + pattern(120, 8))

# DER: byte 0 picks the routine (0 size, 1 element, 2 fixed integer, 3 public
# key block, 4 SM2 signature), bytes 1 and 2 its tag or width.
write('der', 'size-long', b'\x00\x00\x00' + bytes.fromhex('3082010A') + pattern(266, 1))
write('der', 'size-short', b'\x00\x00\x00' + bytes.fromhex('020105'))
for i, (tag, content) in enumerate([(0x02, '000080'), (0x02, '00'), (0x02, '7F'), (0x02, '00FFFF'),
                                    (0x03, '0102'), (0x30, '020105'), (0x04, '')]):
    write('der', 'tlv-%02d' % i, bytes([1, tag, 0]) + bytes.fromhex(content))
write('der', 'tlv-content-128', bytes([1, 0x04, 0]) + pattern(128, 1))
write('der', 'tlv-content-256', bytes([1, 0x04, 0]) + pattern(256, 1))
for i, oid in enumerate(['1.2.840.113549.1.1.1', '1.2.156.10197.1.301', '1.2.268435456', '1', '2.5.4.3']):
    write('der', 'oid-%02d' % i, bytes([1, 0x06, 0]) + oid.encode())
write('der', 'fixed-31', bytes([2, 0, 32]) + pattern(31, 0x12))
write('der', 'fixed-top-bit', bytes([2, 0, 32]) + b'\x80' + pattern(31, 1))
write('der', 'fixed-33-zero', bytes([2, 0, 32]) + b'\x00' + pattern(32, 1))
rsa_blk = struct.pack('<III', 1, 128, 3) + b'\x01\x00\x01' + bytes(253) + b'\xC1' + pattern(127, 9) + bytes(128)
sm2_blk = struct.pack('<II', 2, 32) + b'\x00\x12' + pattern(30, 4) + pattern(32, 5)
write('der', 'pubkey-rsa1024', bytes([3, 0, 0]) + rsa_blk)
write('der', 'pubkey-sm2', bytes([3, 0, 0]) + sm2_blk)
write('der', 'sm2-signature', bytes([4, 0, 0]) + b'\x80' + pattern(31, 1) + b'\x00' + pattern(31, 2))

# Padding: byte 0 the scheme (index into 0, 1, 2, 5, 9, 128; bit 7 = add and
# remove again), bytes 1 and 2 the block size (bit 15 set: as given; else
# even = the block's own length, odd = 8).
SCHEMES = {0: 0, 1: 1, 2: 2, 5: 3, 9: 4, 128: 5}


def pad(name, scheme, field, block):
    write('padding', name, bytes([SCHEMES[scheme], field >> 8, field & 0xFF]) + bytes.fromhex(block))


pad('t1-good', 1, 0, '0001FFFF00616263')
pad('t1-bad-separator', 1, 0, '0001FFFF05616263')
pad('t1-type2-block', 1, 0, '0002FFFF00616263')
pad('t1-short-block', 1, 0x8008, '0001FF00616263')
pad('t2-empty-random', 2, 0, '00020061')
pad('t2-separator-last', 2, 0, '00021100')
pad('t5-ends-03', 5, 1, '41' * 13 + '030303')
pad('t5-ends-09', 5, 1, '41' * 15 + '09')
pad('t5-12-bytes', 5, 1, '41' * 12)
pad('t128-80', 128, 0x8008, '4142800000')
pad('t128-no-80', 128, 0x8008, '414200')
pad('t128-zeros', 128, 0x8008, '00' * 8)
pad('t0', 0, 0, '0000004142')
pad('t9', 9, 0, '0009FFFFFF0041')
for scheme, size in [(1, 128), (2, 128), (9, 256), (5, 8), (128, 8), (0, 16)]:
    write('padding', 'add-%d' % scheme, bytes([0x80 | SCHEMES[scheme], size >> 8, size & 0xFF]) + pattern(20, 3))

# DigestInfo blocks: PKCS #1 type 1 around each known prefix and a digest.
PREFIXES = {
    'md5': ('3020300C06082A864886F70D020505000410', 16),
    'sha1': ('3021300906052B0E03021A05000414', 20),
    'sha256': ('3031300D060960864801650304020105000420', 32),
    'sha384': ('3041300D060960864801650304020205000430', 48),
    'sha512': ('3051300D060960864801650304020305000440', 64),
    'sm3': ('3030300C06082A811CCF5501831105000420', 32),
}


def type1(data, size):
    return b'\x00\x01' + b'\xFF' * (size - 3 - len(data)) + b'\x00' + data


for name, (prefix, digest) in PREFIXES.items():
    data = bytes.fromhex(prefix) + pattern(digest, len(name))
    write('hashinfo', name + '-128', type1(data, 128))
    write('hashinfo', name + '-256', type1(data, 256))
write('hashinfo', 'sha1-no-digest', type1(bytes.fromhex(PREFIXES['sha1'][0]), 128))
write('hashinfo', 'sha256-short-digest', type1(bytes.fromhex(PREFIXES['sha256'][0]) + pattern(10, 9), 128))

# Batches: the head of the payload (count, then records of 5120 bytes).
def record(level, source, message):
    rec = struct.pack('<I', level) + source.encode().ljust(128, b'\x00')
    rec += struct.pack('<IIIII', 0x1D9C2A40, 0x01DB5F3E, 4242, 17, 123)
    rec += message.encode().ljust(4104, b'\x00') + struct.pack('<q', 987654321) + bytes(856)
    return rec


def batch(count, records):
    return (struct.pack('<I', count) + b''.join(records)).rstrip(b'\x00')


one = record(1, '.\\TarnVorel', 'Vorel Initialize enter dwMainThreadId = 00000001')
two = record(3, '.\\util', 'ParseKeyId failed!!!')
write('batch', 'one-record', batch(1, [one]))
write('batch', 'three-records', batch(3, [one, two, one]))
write('batch', 'ten-records', batch(10, [one, two]))
write('batch', 'count-11', batch(11, [one]))
write('batch', 'count-0', batch(0, [one]))
write('batch', 'source-unterminated', batch(1, [struct.pack('<I', 1) + b's' * 128 + one[132:]]))
write('batch', 'message-unterminated', batch(2, [one, one[:152] + b'm' * 4104 + one[4256:]]))
write('batch', 'tail-not-zero', batch(1, [one[:4264] + b'\x01' + one[4265:]]))
