#!/usr/bin/env python3
"""Independent reading of Ed25519 public-key encodings (RFC 8032 section 5.1.3 decoding and
affine Edwards addition over p = 2^255 - 19), for the key tests.

usage: small_order_points.py HEX...
    prints one line per encoding: "invalid" (not a point, or y >= p, or x = 0 with the sign bit
    set), "small" ([8]A is the identity) or "ok"
"""
import sys

P = 2**255 - 19
D = (-121665 * pow(121666, -1, P)) % P
SQRT_M1 = pow(2, (P - 1) // 4, P)


def decode(encoding):
    value = int.from_bytes(bytes.fromhex(encoding), "little")
    y, sign = value & ((1 << 255) - 1), value >> 255
    if y >= P:
        return None
    x2 = (y * y - 1) * pow(D * y * y + 1, -1, P) % P
    if x2 == 0:
        return None if sign else (0, y)
    x = pow(x2, (P + 3) // 8, P)
    if (x * x - x2) % P:
        x = x * SQRT_M1 % P
    if (x * x - x2) % P:
        return None
    if x & 1 != sign:
        x = P - x
    return (x, y)


def add(a, b):
    (x1, y1), (x2, y2) = a, b
    t = D * x1 * x2 * y1 * y2
    return ((x1 * y2 + x2 * y1) * pow(1 + t, -1, P) % P,
            (y1 * y2 + x1 * x2) * pow(1 - t, -1, P) % P)


for encoding in sys.argv[1:]:
    point = decode(encoding)
    if point is None:
        print("invalid")
        continue
    for _ in range(3):
        point = add(point, point)
    print("small" if point == (0, 1) else "ok")
