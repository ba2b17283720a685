#!/usr/bin/env python3
"""Writes the seed corpus of every fuzz target (fuzz/<target>/corpus/) from
the vectors the ordinary tests use. Run once; the files are kept in the
repository. Deterministic: the same files on every run.

The software token's targets (chanreq, storeread) are seeded by its own
encoders: build/fuzz/write_softtoken_seeds fuzz/ (built by ./run.sh fuzz).
The storeread seeds token-written-* are key files the token itself wrote
(every kind of key, their sealed parts overwritten by filler), made under
Wine by the token's build:
  cd build/bin && WINEPREFIX=$PWD/../wineprefix wine softtoken_store_seeds.exe 'Z:<repo>\fuzz\storeread\corpus'"""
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

# Key material: byte 0 picks RSA-2048 (1), RSA-1024 (2) or SM2 (0).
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
# RSA-1024 (byte 0 = 2): the DER RSAPrivateKey itself, padded and enciphered on the host.
write('keymaterial', 'rsa1024-key', b'\x02' + der(0x30, der(0x02, b'\x00') + der(0x02, pattern(129, 3)) * 8))
write('keymaterial', 'rsa1024-longest', b'\x02' + pattern(2047, 4))
write('keymaterial', 'rsa1024-one-too-long', b'\x02' + pattern(2048, 4))
write('keymaterial', 'rsa1024-empty', b'\x02')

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
# The start of a record that a torn write left (the input's length picks the part).
write('batch', 'torn-record-start', struct.pack('<I', 1) + one[:700])
write('batch', 'torn-record-past-texts', struct.pack('<I', 1) + one[:4300])
write('batch', 'torn-record-tail-not-zero', struct.pack('<I', 1) + one[:4290] + b'\x01' + one[4291:4300])

# Session blocks: byte 0 bit 0 = made by this process, bytes 1..4 the total
# it would make, bytes 5..6 the answer room, then the view (size field, then
# the message area, whose first 256 bytes are the answer header).
def session(name, created, made_total, room, view):
    write('session', name, bytes([created]) + struct.pack('<IH', made_total, room) + view)


def block(area_size, answer_len, answer_offset, view_extra=0, stored=None):
    header = bytearray(256)
    header[8:12] = struct.pack('<I', 2)
    header[16:24] = struct.pack('<II', answer_len, answer_offset)
    area = bytes(header) + pattern(area_size - 256, 0x40)
    total = 4 + area_size if stored is None else stored
    return struct.pack('<I', total) + area + bytes(view_extra)


for name, (length, offset) in {'inside': (16, 300), 'last-bytes': (16, 512 - 16), 'offset-at-end': (16, 512),
                               'one-past-end': (16, 512 - 15), 'offset-wraps': (16, 0xFFFFFFF8),
                               'longer-than-room': (65, 300), 'empty': (0, 300),
                               'whole-area': (512, 0)}.items():
    session('answer-' + name, 0, 0, 64 if name != 'whole-area' else 512, block(512, length, offset))
session('made-here', 1, 4 + 512, 64, block(512, 16, 300, view_extra=3584))
session('made-past-view', 1, 4 + 513, 64, block(512, 16, 300))
session('stored-past-view', 0, 0, 64, block(512, 16, 300, stored=4 + 513))
session('stored-in-larger-view', 0, 0, 64, block(512, 16, 300, view_extra=3584))
session('stored-zero', 0, 0, 64, block(512, 16, 300, stored=0))
session('stored-size-field-only', 0, 0, 64, block(512, 16, 300, stored=4))
session('stored-one-byte-area', 0, 0, 64, block(512, 16, 300, stored=5))
session('view-shorter-than-field', 0, 0, 64, b'\x10\x00')

# Text ends: bytes 0..1 two bits per page of eight (0 readable, 1 no access,
# 2 unknown to the platform), byte 2 region splits between pages, bytes 3..4
# the text's start, bytes 5..6 the bound (bit 15: the log's), then the text.
def text_end(name, kinds, splits, start, bound, text):
    bits = sum(k << (2 * i) for i, k in enumerate(kinds))
    write('textend', name, struct.pack('<HBHH', bits, splits, start, bound) + text.encode('latin-1'))


READABLE = [0] * 8
text_end('identifier', READABLE, 0, 100, 64, TARN_ID + '0D0\0')
text_end('identifier-before-no-access', [0, 1] + [0] * 6, 0, 4096 - 18, 64, TARN_ID + '0D')
text_end('identifier-before-unknown', [0, 2] + [0] * 6, 0, 4096 - 19, 64, TARN_ID + '0D1')
text_end('identifier-across-a-split', READABLE, 1, 4096 - 10, 64, TARN_ID + '0D1\0')
text_end('short-before-no-access', [0, 1] + [0] * 6, 0, 4096 - 5, 64, 'AAAAA')
text_end('log-bound-no-nul', READABLE, 0x55, 0, 0x8000, '')
text_end('log-bound-nul-late', READABLE, 0, 0, 0x8000, 'x' * 300 + '\0')
text_end('start-on-no-access', [1] + [0] * 7, 0, 10, 64, '')
text_end('bound-zero', READABLE, 0, 0, 0, TARN_ID)
text_end('bound-inside-text', READABLE, 0, 0, 10, TARN_ID + '0D0\0')
text_end('every-kind', [0, 0, 1, 0, 2, 0, 0, 1], 0x21, 8192 - 3, 0x8000, 'ab')

# tarnctl's DER readers: byte 0 the tag ReadTlv is asked for, then the input.
def ctl(name, tag, data):
    write('ctlder', name, bytes([tag]) + (data if isinstance(data, bytes) else data.encode('latin-1')))


rsa1024_pub = der(0x30, der(0x02, b'\x00\xC1' + pattern(127, 9)) + der(0x02, b'\x01\x00\x01'))
rsa2048_pub = der(0x30, der(0x02, b'\x00\xC3' + pattern(255, 2)) + der(0x02, b'\x01\x00\x01'))
sm2_pub = der(0x30, der(0x02, b'\x00\x81' + pattern(31, 4)) + der(0x02, pattern(31, 5)))
ctl('rsa1024', 0x30, rsa1024_pub)
ctl('rsa2048', 0x30, rsa2048_pub)
ctl('sm2', 0x30, sm2_pub)
ctl('sm2-33-byte-coordinate', 0x30, der(0x30, der(0x02, b'\x00\x00' + pattern(32, 4)) + der(0x02, pattern(32, 5))))
ctl('four-length-octets', 0x30, bytes.fromhex('3084000000090201050204') + b'\x01\x00\x01\x00')
ctl('three-length-octets', 0x02, bytes.fromhex('0283000003') + b'\x01\x02\x03')
ctl('trailing-byte', 0x30, rsa1024_pub + b'\x00')
ctl('cut', 0x30, rsa1024_pub[:-1])
ctl('empty-modulus', 0x30, der(0x30, der(0x02, b'') + der(0x02, b'\x03')))
ctl('indefinite', 0x30, bytes.fromhex('30800201050203010001'))
ctl('integers-past-sequence', 0x30, bytes.fromhex('3003020105020103'))
ctl('pem', 0x30, '-----BEGIN PUBLIC KEY-----\n' + lines(base64.b64encode(rsa1024_pub).decode(), 64, '\n') +
    '\n-----END PUBLIC KEY-----\n')
ctl('pem-no-end', 0x30, '-----BEGIN CERTIFICATE-----\n' + base64.b64encode(sm2_pub).decode() + '\n')
ctl('base64-crlf', 0x30, lines(base64.b64encode(rsa2048_pub).decode(), 76, '\r\n'))
ctl('base64-not-der', 0x30, base64.b64encode(b'\x04\x01\x00').decode())
ctl('base64-after-padding', 0x30, 'MAA=MAA=')

# The configured PIN: byte 0 the PIN buffer's room, then the file's value.
for name, room, value in [('typical', 16, '12345678\r\n'), ('fifteen', 16, '123456789012345\r\n'),
                          ('sixteen', 16, '1234567890123456\r\n'), ('past-the-read-buffer', 16, '7' * 100),
                          ('empty', 16, '\r\n'), ('room-too-small', 8, '12345678'), ('room-exact', 9, '12345678'),
                          ('nul-inside', 16, '1234\x005678'), ('no-room', 0, '1')]:
    write('userpin', name, bytes([room]) + value.encode('latin-1'))

# Slot answers: byte 0 the routine (0 GetCert, 1 GetSignCertSerialNumber,
# 2 VerifyKey, 3 FindContainerByCertKey), bytes 1..3 the identifier's index,
# type and usage selectors, byte 4 the port, then the slot library's answers
# (zeros: those of a well-behaved key).
TYPES = {'rsa1024-single': 0, 'rsa2048-single': 5, 'sm2-single': 6, 'rsa1024-double': 9, 'rsa2048-double': 11,
         'sm2-double': 13}
for r, routine in enumerate(['getcert', 'serial', 'verify', 'bycertkey']):
    for kind, t in TYPES.items():
        write('slotanswers', '%s-%s' % (routine, kind), bytes([r, 0, t, 0, 0]) + bytes(96))
# Hostile answers, each in the first answer the routine reads of that entry.
write('slotanswers', 'getcert-id-longer-than-room', bytes([0, 0, 0, 0, 0, 4, 2]) + bytes(64))
write('slotanswers', 'getcert-count-past-list', bytes([0, 0, 0, 0, 0, 0, 1, 3]) + bytes(64))
write('slotanswers', 'getcert-cert-past-room', bytes([0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 2]) + bytes(64))
write('slotanswers', 'serial-22-bytes', bytes([1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 22]) + bytes(64))
write('slotanswers', 'verify-usage-device', bytes([2, 0, 0, 0, 0, 0, 1]) + bytes(96))
write('slotanswers', 'verify-c1c3c2-sm2-double', bytes([2, 0, 13, 0, 0]) + bytes(40) + b'\x01' + bytes(60))
write('slotanswers', 'verify-pin-refused', bytes([2, 0, 9, 0, 0]) + b'\x07' * 96)
write('slotanswers', 'verify-issuer-rsa1024-double', bytes([2, 0, 9, 4, 0]) + bytes(96))
write('slotanswers', 'verify-md5-prefix-rsa2048-single', bytes([2, 0, 5, 8, 0]) + bytes(96))

# The collector's times: its command line's texts.
for i, text in enumerate(['2026-12-24 10:11:12.345', '2026-12-24T10:11:12Z', '2024-02-29 00:00:00',
                          '2023-02-29 00:00:00', '1601-01-01 00:00:00.000', '9999-12-31 23:59:59.999',
                          '2026-13-01 00:00:00', ' 2026-01-01 00:00:00', '2026-1-5 3:4:5', '2026-01-01 12:00:00.5',
                          '2026-01-01 12:00:00.', '-001-01-01 00:00:00', '2026-01-01X00:00:00', '1600-12-31 23:59:59',
                          '2026-12-24 10:11:12.345Zz', '2026-12-24 24:00:00']):
    write('colltime', 'time-%02d' % i, text)

# Stores: bytes 0..23 the filter (lowest level, process, from, until), then the file.
def walk(name, level, pid, since, until, records, tail=b''):
    write('storewalk', name, struct.pack('<BBHIQQ', level, 1 if pid else 0, pid & 0xFFFF, 0, since, until) +
          b''.join(records) + tail)


bad_source = struct.pack('<I', 1) + b's' * 128 + one[132:]
walk('empty', 0, 0, 0, 0, [])
walk('one-record', 0, 0, 0, 0, [one])
walk('three-records', 0, 0, 0, 0, [one, two, one])
walk('level-3', 3, 0, 0, 0, [one, two])
walk('process', 0, 4242, 0, 0, [one, two])
walk('time-window', 0, 0, 0x01DB5F3E1D9C2A40, 0x01DB5F3E1D9C2A40, [one, two])
walk('bad-record', 0, 0, 0, 0, [one, bad_source, two])
walk('torn-tail', 0, 0, 0, 0, [one, two], one[:700])
walk('only-torn', 0, 0, 0, 0, [], b'\x07' * 300)
walk('control-characters', 0, 0, 0, 0, [record(1, '.\\util', 'a\r\nb\tc\x01\x7f\xff')])

# The software token's readers: byte 0 the reader (0 PKCS #1 type 2, 1 SM2
# ciphertext parts, 2 DER elements, 3 RSAPrivateKey, 4 PKCS #7 padding),
# byte 1 bit 0 the SM2 order C1C3C2 (for 2: the cut off the walk's end),
# then the input.
def token(name, reader, flags, data):
    write('tokenenv', name, bytes([reader, flags]) + data)


def type2(filler, message, size=None):
    block = b'\x00\x02' + bytes((0x11 + 7 * i) % 255 + 1 for i in range(filler)) + b'\x00' + message
    return block if size is None else block[:size]


token('type2-session-key', 0, 0, type2(128 - 3 - 24, pattern(24, 1)))
token('type2-eight-filler', 0, 0, type2(8, b'k'))
token('type2-seven-filler', 0, 0, type2(7, b'k'))
token('type2-empty-message', 0, 0, type2(20, b''))
token('type2-no-separator', 0, 0, b'\x00\x02' + b'\x05' * 40)
token('type2-type1-marker', 0, 0, b'\x00\x01' + type2(20, b'm')[2:])
token('sm2-c1c2c3', 1, 0, pattern(96 + 32, 3))
token('sm2-c1c3c2', 1, 1, pattern(96 + 32, 3))
token('sm2-one-byte-c2', 1, 0, pattern(97, 4))
token('sm2-no-c2', 1, 1, pattern(96, 4))


def rsa_private(fields):
    return der(0x30, b''.join(der(0x02, f) for f in fields))


key_fields = [b'\x00', b'\x00' + b'\xC3' + pattern(127, 1), b'\x01\x00\x01', pattern(128, 2)[1:] + b'\x01',
              b'\x00\xE1' + pattern(63, 3), b'\x00\xD7' + pattern(63, 4), pattern(64, 5), pattern(64, 6)[1:],
              pattern(64, 7)[2:]]
token('rsa-private-1024', 3, 0, rsa_private(key_fields))
token('rsa-private-version-1', 3, 0, rsa_private([b'\x01'] + key_fields[1:]))
token('rsa-private-eight-fields', 3, 0, rsa_private(key_fields[:8]))
token('rsa-private-negative', 3, 0, rsa_private(key_fields[:2] + [b'\x81'] + key_fields[3:]))
token('rsa-private-trailing', 3, 0, rsa_private(key_fields) + b'\x00')
token('rsa-private-long-form', 3, 0, bytes.fromhex('308400000010') + der(0x02, b'\x00') * 9)
token('der-walk', 2, 5, rsa_private(key_fields))
token('der-walk-lying', 2, 0, bytes.fromhex('3084FFFFFFFF0201') + bytes.fromhex('A003020100'))
token('der-five-octets', 2, 0, bytes.fromhex('04850000000001') + b'x')
for n in (1, 7, 8):
    token('pkcs7-%d' % n, 4, 0, pattern(24 - n, 9) + bytes([n]) * n)
token('pkcs7-nine', 4, 0, pattern(7, 9) + b'\x09' * 9)
token('pkcs7-uneven', 4, 0, pattern(13, 9) + b'\x02\x03\x03')

# token.ini texts: the documented example, the tests' files, and values at
# the edges of the number rule and of the room each value is read into.
DOC_INI = ('[SoftToken]\r\nKeysAtStart=all\r\n\r\n[Defaults]\r\nMaxPinRetries=10\r\nKeyUsageSupport=0\r\n'
           'Capability=0x00000000\r\nMaxContainers=16\r\nHashRsa1024=0x3F\r\nHashRsa2048=0x3F\r\nHashSm2=0x3F\r\n'
           '\r\n[Slot3]\r\nDeviceNumber=0x20260004\r\n')
write('tokenini', 'documented', DOC_INI)
write('tokenini', 'documented-comments', DOC_INI.replace('=10\r\n', '=10          ; 1..255\r\n'))
write('tokenini', 'per-slot', '[Defaults]\r\nMaxPinRetries=3\r\nHashSm2=0x04\r\n'
      '[Slot1]\r\nCapability=0x01000000\r\nDeviceNumber=0x11223344\r\nMaxContainers=12x\r\n')
write('tokenini', 'keys-list', '[SoftToken]\nKeysAtStart=1, 3 ,16\n[slot16]\nmaxpinretries=255\n')
write('tokenini', 'keys-bad', '[SoftToken]\nKeysAtStart=1, 17\n[SoftToken]\nKeysAtStart=none\n')
write('tokenini', 'numbers', '[Slot1]\nMaxPinRetries=010\n[Slot2]\nMaxPinRetries=0X0a\n[Slot3]\nMaxPinRetries=08\n'
      '[Slot4]\nDeviceNumber=4294967295\n[Slot5]\nDeviceNumber=4294967296\n[Slot6]\nDeviceNumber=0x\n'
      '[Slot7]\nDeviceNumber=0x00000000FFFFFFFF\n[Slot8]\nDeviceNumber=-1\n[Slot9]\nDeviceNumber=+1\n')
write('tokenini', 'long-values', '[Defaults]\nDeviceNumber=' + '0' * 62 + '7\nCapability=' + '0' * 63 + '1\n'
      '[SoftToken]\nKeysAtStart=' + ','.join(['1'] * 130) + '\n')

# The channel's framing: byte 0 the direction (1 response), bytes 1..2 the
# room (0: the largest frame), bytes 3..4 where the peer stops (0xFFFF never),
# byte 5 how (1 time-out), then the stream. The frames are the chanreq seeds
# (written by the token's encoders), so this runs after them.
def frame(name, response, room, stop, how, stream):
    write('chanframe', name, bytes([response]) + struct.pack('<HH', room, stop) + bytes([how]) + stream)


def chanreq_seed(name):
    with open(os.path.join(HERE, 'chanreq', 'corpus', name), 'rb') as f:
        return f.read()[2:]


insert = chanreq_seed('insert')
answer = chanreq_seed('answer-list')
frame('request-insert', 0, 0, 0xFFFF, 0, insert)
frame('request-insert-and-more', 0, 0, 0xFFFF, 0, insert + chanreq_seed('list'))
frame('request-stops-in-body', 0, 0, len(insert) - 1, 1, insert)
frame('request-stops-in-header', 0, 0, 11, 0, insert)
frame('request-closed-early', 0, 0, 0xFFFF, 0, insert[:-3])
frame('request-room-short', 0, len(insert) - 1, 0xFFFF, 0, insert)
frame('request-reset', 0, 0, 0xFFFF, 0, chanreq_seed('reset'))
frame('request-too-large', 0, 0, 0xFFFF, 0, insert[:8] + struct.pack('<I', 257) + bytes(257))
frame('response-list', 1, 0, 0xFFFF, 0, answer)
frame('response-refused', 1, 0, 0xFFFF, 0, chanreq_seed('answer-refused'))
frame('response-stops', 1, 0, 20, 1, answer)
frame('response-room-header', 1, 16, 0xFFFF, 0, answer)
frame('response-bad-version', 1, 0, 0xFFFF, 0, answer[:4] + b'\x02\x00' + answer[6:])
