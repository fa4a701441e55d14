#!/usr/bin/env python3
"""Writes src/astro/eop.bin.zst: the built-in Earth-orientation table (daily
polar motion x, y and UT1-UTC) that the observer astrometry interpolates.

Input: the IERS file finals2000A.all as the `astropy-iers-data` package ships
it (a development requirement only; the library never reads it).  Run this
again after upgrading that package and commit the result:

    python3 scripts/gen_eop.py [FINALS2000A_ALL]

Each day of MJD 41684..61547 becomes one row.  Bulletin B values are taken
where the file has them, Bulletin A (observed or predicted) elsewhere.  The
values are exact decimals in the file (x, y with 6 decimals in arcsec, UT1-UTC
with 7 in seconds), so they are stored as integers of those units and the
library divides them back.  Byte layout of the decompressed table, all
integers little-endian (src/astro/layout.h holds the same):

    OFFSET   SIZE   FIELD
         0      4   magic "QEOP"
         4      4   u32 layout version, 1
         8      4   u32 MJD of the first row
        12      4   u32 row count n (one row per day from the first MJD)
        16     4n   i32 polar motion x, 1e-6 arcsec, delta-coded
      16+4n    4n   i32 polar motion y, 1e-6 arcsec, delta-coded
      16+8n    4n   i32 UT1-UTC, 1e-7 s, delta-coded

Delta-coded: the first entry of a column is the value itself, every later one
the difference from the value before it.  The whole is one zstd frame (level
19, content size recorded), written with the `zstandard` package.
"""
import os
import struct
import sys

import zstandard

FIRST_MJD = 41684
LAST_MJD = 61547
MAGIC = b"QEOP"
VERSION = 1
OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "src", "astro", "eop.bin.zst")


def finals_path():
    if len(sys.argv) > 1:
        return sys.argv[1]
    import astropy_iers_data

    return astropy_iers_data.IERS_A_FILE


def fixed(line, first, last, scale):
    """The decimal in 1-based columns first..last as an integer of 1/scale, or
    None when the field is blank."""
    text = line[first - 1:last].strip()
    if not text:
        return None
    whole, _, frac = text.partition(".")
    digits = len(str(scale)) - 1
    if len(frac) > digits:
        raise ValueError(f"more decimals than expected in {text!r}")
    negative = whole.startswith("-")
    magnitude = int(whole.lstrip("+-") or "0") * scale + int((frac + "0" * digits)[:digits] or "0")
    return -magnitude if negative else magnitude


def read_rows(path):
    rows = {}
    with open(path, encoding="ascii") as f:
        for line in f:
            mjd_text = line[7:15].strip()
            if not mjd_text:
                continue
            mjd = int(float(mjd_text))
            if not FIRST_MJD <= mjd <= LAST_MJD:
                continue
            # Bulletin B columns 135-165, Bulletin A columns 19-68.
            x = fixed(line, 135, 144, 10**6)
            y = fixed(line, 145, 154, 10**6)
            dut1 = fixed(line, 155, 165, 10**7)
            if x is None or y is None or dut1 is None:
                x = fixed(line, 19, 27, 10**6)
                y = fixed(line, 38, 46, 10**6)
                dut1 = fixed(line, 59, 68, 10**7)
            if x is None or y is None or dut1 is None:
                continue
            rows[mjd] = (x, y, dut1)
    missing = [mjd for mjd in range(FIRST_MJD, LAST_MJD + 1) if mjd not in rows]
    if missing:
        raise SystemExit(f"{path}: no values for {len(missing)} days, first MJD {missing[0]}")
    return [rows[mjd] for mjd in range(FIRST_MJD, LAST_MJD + 1)]


def delta_column(values):
    out = []
    prev = 0
    for v in values:
        out.append(v - prev)
        prev = v
    return out


def main():
    path = finals_path()
    rows = read_rows(path)
    n = len(rows)
    raw = bytearray(MAGIC + struct.pack("<III", VERSION, FIRST_MJD, n))
    for col in range(3):
        raw += struct.pack(f"<{n}i", *delta_column([r[col] for r in rows]))
    packed = zstandard.ZstdCompressor(level=19, write_content_size=True).compress(bytes(raw))
    with open(OUT, "wb") as f:
        f.write(packed)
    print(f"{OUT}: {n} rows from {path}, {len(raw)} bytes, {len(packed)} compressed")


if __name__ == "__main__":
    main()
