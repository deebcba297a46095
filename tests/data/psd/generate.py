#!/usr/bin/python3
"""Writes, byte by byte, the Photoshop fixtures no installed tool produces.

gen_lr16.psd: a 16-bit document whose layers sit in an "Lr16" block after an
empty layer info (as deep documents store them), with nested folders (one
closed and hidden), a 0x0 layer, a layer without blue and transparency
channels, a UTF-16 layer name with a surrogate pair, every layer compression
and a merged picture deflated with prediction.
"""
import struct
import zlib

W, H = 8, 6


def be16(values):
    return b''.join(struct.pack('>H', v) for v in values)


def packbits(row):
    # Literal packets only: valid, if not small.
    out = b''
    for i in range(0, len(row), 128):
        chunk = row[i:i + 128]
        out += bytes([len(chunk) - 1]) + chunk
    return out


def predict16(rows):
    out = b''
    for row in rows:
        vals = struct.unpack('>%dH' % (len(row) // 2), row)
        deltas = [vals[0]] + [(vals[i] - vals[i - 1]) & 0xffff for i in range(1, len(vals))]
        out += be16(deltas)
    return out


def channel(compression, rows):
    """Compression word and data of one channel; rows are bytes objects."""
    if compression == 0:
        body = b''.join(rows)
    elif compression == 1:
        packed = [packbits(r) for r in rows]
        body = b''.join(struct.pack('>H', len(p)) for p in packed) + b''.join(packed)
    elif compression == 2:
        body = zlib.compress(b''.join(rows))
    else:
        body = zlib.compress(predict16(rows))
    return struct.pack('>H', compression) + body


def pascal(name, pad):
    raw = name.encode('ascii', 'replace')[:255]
    s = bytes([len(raw)]) + raw
    return s + b'\0' * (-len(s) % pad)


def block(key, data):
    data += b'\0' * (len(data) % 2)
    return b'8BIM' + key + struct.pack('>I', len(data)) + data


def luni(name):
    units = name.encode('utf-16-be')
    return block(b'luni', struct.pack('>I', len(units) // 2) + units)


def layer(name, rect, channels, hidden=False, section=None, unicode_name=None):
    """rect is (left, top, right, bottom); channels maps id to (compression, rows)."""
    left, top, right, bottom = rect
    data = [(cid, channel(comp, rows)) for cid, (comp, rows) in channels.items()]
    rec = struct.pack('>iiiiH', top, left, bottom, right, len(data))
    for cid, d in data:
        rec += struct.pack('>hI', cid, len(d))
    extra = struct.pack('>I', 0) + struct.pack('>I', 0) + pascal(name, 4)
    if unicode_name:
        extra += luni(unicode_name)
    if section is not None:
        extra += block(b'lsct', struct.pack('>I', section))
    rec += b'8BIMnorm' + bytes([255, 0, 2 if hidden else 0, 0])
    rec += struct.pack('>I', len(extra)) + extra
    return rec, b''.join(d for _, d in data)


def empty_channels():
    return {cid: (0, []) for cid in (-1, 0, 1, 2)}


def plane(w, h, f):
    return [be16([f(x, y) for x in range(w)]) for y in range(h)]


def gen_lr16():
    ramp = {
        -1: (3, plane(6, 4, lambda x, y: 0xffff - x * 0x1357)),
        0: (3, plane(6, 4, lambda x, y: x * 0x2345 + y * 0x0101)),
        1: (3, plane(6, 4, lambda x, y: 0xfedc - y * 0x1111)),
        2: (3, plane(6, 4, lambda x, y: (x * y * 0x0fed) & 0xffff)),
    }
    layers = [
        layer('Ramp', (1, 1, 7, 5), ramp),
        layer('</Layer group>', (0, 0, 0, 0), empty_channels(), section=3),
        layer('</Layer group>', (0, 0, 0, 0), empty_channels(), section=3),
        layer('Deep', (6, 5, 8, 6), {0: (0, plane(2, 1, lambda x, y: 0x1234 + x)),
                                     1: (0, plane(2, 1, lambda x, y: 0xabcd - x))}),
        layer('Empty', (0, 0, 0, 0), empty_channels()),
        layer('Inner', (0, 0, 0, 0), empty_channels(), hidden=True, section=2),
        layer('Uni', (0, 0, 1, 1), {cid: (1, plane(1, 1, lambda x, y: 0x8000 + cid))
                                    for cid in (-1, 0, 1, 2)},
              unicode_name='\u00dcn\u00ef \U0001f600'),
        layer('Outer', (0, 0, 0, 0), empty_channels(), section=1),
        layer('Top', (5, -1, 8, 1), {cid: (2, plane(3, 2, lambda x, y: 0x0102 * (x + 1) + y))
                                     for cid in (-1, 0, 1, 2)}),
    ]
    info = struct.pack('>h', len(layers))
    info += b''.join(rec for rec, _ in layers) + b''.join(d for _, d in layers)
    info += b'\0' * (-len(info) % 4)
    lr16 = b'8BIMLr16' + struct.pack('>I', len(info)) + info
    section = struct.pack('>I', 0) + struct.pack('>I', 0) + lr16

    merged_rows = []
    for c in range(3):
        merged_rows += plane(W, H, lambda x, y: (x * 0x1f3d + y * 0x0a07 + c * 0x3001) & 0xffff)
    merged = struct.pack('>H', 3) + zlib.compress(predict16(merged_rows))

    header = b'8BPS' + struct.pack('>H', 1) + b'\0' * 6
    header += struct.pack('>HIIHH', 3, H, W, 16, 3)
    doc = header + struct.pack('>I', 0) + struct.pack('>I', 0)
    doc += struct.pack('>I', len(section)) + section + merged
    with open('gen_lr16.psd', 'wb') as f:
        f.write(doc)


gen_lr16()
