"""A journal that a writer left hot is rolled back by the next open from its
own bytes: the old bytes go back where its entries say, stretch by stretch
however large they are, and an entry never acts on a file outside the
table's own files.  The journals here are written by hand from the format's
bytes, as a writer stopped at any moment leaves them."""
import os
import struct

import numpy as np
import pytest

import quorvel

tables = quorvel.tables

MAGIC = b"QVJ1"
END = 0x4A4E4C21
CHECKSUMMED = 0x80000000
LISTING, OLD_LENGTH, OLD_BYTES, KEPT = 1, 2, 3, 4


def fnv1a(data, h=2166136261):
    for b in data:
        h = ((h ^ b) * 16777619) & 0xFFFFFFFF
    return h


def entry(salt, kind, name, position=0, payload=b""):
    head = struct.pack("<BI", kind, len(name)) + name.encode() + struct.pack("<QQ", position, len(payload))
    body = head + payload
    return body + struct.pack("<I", END ^ salt ^ fnv1a(body))


def journal(path, entries, salt=0x1234 | CHECKSUMMED):
    listing = "".join(n + "\n" for n in sorted(os.listdir(path)))
    data = MAGIC + struct.pack("<I", salt) + entry(salt, LISTING, "", 0, listing.encode())
    for e in entries:
        data += entry(salt, *e)
    (path / "table.journal").write_bytes(data)


def make(tmp_path, n):
    path = tmp_path / "t"
    desc = tables.maketabdesc([tables.makescacoldesc("A", 0.0)])
    with tables.table(str(path), desc, nrow=n) as t:
        t.putcol("A", np.arange(n, dtype=np.float64))
    return path


def data_file(path):
    # The one StandardStMan data file: the largest table.f<N>.
    files = [p for p in path.iterdir() if p.name.startswith("table.f") and p.name[7:].isdigit()]
    return max(files, key=lambda p: p.stat().st_size)


def test_old_bytes_go_back_stretch_by_stretch(tmp_path):
    """Two entries of several MiB each (past the stretch a rollback holds)
    and a small one after them: every byte goes back, the last entry's
    first (so that the oldest copy of a range stays)."""
    n = 900_000
    path = make(tmp_path, n)
    f = data_file(path)
    old = f.read_bytes()
    start, mid, end = 512, 512 + (3 << 20) + 7, 512 + (5 << 20) + 123
    # A writer overwrote these ranges before it was stopped.
    with open(f, "r+b") as out:
        out.seek(start)
        out.write(os.urandom(end - start))
    # Zeros first in the journal for the first range: the later entry of the
    # same range holds the true old bytes and a rollback ends on the first.
    journal(path, [(OLD_BYTES, f.name, start, old[start:mid]),
                   (OLD_BYTES, f.name, mid, old[mid:end]),
                   (OLD_BYTES, f.name, start + 100, bytes(50))])
    t = tables.table(str(path), readonly=True)
    col = t.getcol("A")
    assert not (path / "table.journal").exists()
    # The zeros entry came last, so it was undone first and the copy before
    # it (the true old bytes) is what stays.
    assert f.read_bytes() == old
    np.testing.assert_array_equal(col, np.arange(n, dtype=np.float64))


@pytest.mark.parametrize("kind, name, payload", [
    (OLD_BYTES, "notes.txt", b"overwritten"),         # a file of the directory that is no table file
    (OLD_BYTES, "../outside.bin", b"overwritten"),    # a path out of the directory
    (OLD_LENGTH, "notes.txt", b""),                   # cut to nothing
    (KEPT, "table.dat", b"../victim"),                # a "keep" outside the directory
    (KEPT, "table.dat", b"notes.txt"),                # a "keep" that is no keep
])
def test_entries_never_act_outside_the_tables_files(tmp_path, kind, name, payload):
    path = make(tmp_path, 100)
    (path / "notes.txt").write_bytes(b"the user's notes")
    (tmp_path / "outside.bin").write_bytes(b"outside the table")
    (tmp_path / "victim").write_bytes(b"not a table file")
    before = {p: p.read_bytes() for p in [path / "notes.txt", tmp_path / "outside.bin", tmp_path / "victim",
                                           path / "table.dat"]}
    journal(path, [(kind, name, 0, payload)])
    t = tables.table(str(path), readonly=True)
    np.testing.assert_array_equal(t.getcol("A"), np.arange(100.0))
    for p, b in before.items():
        assert p.exists() and p.read_bytes() == b, p


@pytest.mark.parametrize("damage", ["payload_past_end", "torn_mark", "name_past_end"])
def test_a_damaged_entry_ends_the_replay(tmp_path, damage):
    """An entry whose lengths run past the file or whose mark does not
    match was never followed by its write: the entries before it are rolled
    back, nothing after it, and nothing is read past the file."""
    path = make(tmp_path, 1000)
    f = data_file(path)
    old = f.read_bytes()
    with open(f, "r+b") as out:
        out.seek(600)
        out.write(b"\xff" * 64)
    salt = 0x77 | CHECKSUMMED
    good = entry(salt, OLD_BYTES, f.name, 600, old[600:664])
    bad = bytearray(entry(salt, OLD_BYTES, f.name, 700, b"\x00" * 64))
    if damage == "payload_past_end":
        bad[1 + 4 + len(f.name) + 8:1 + 4 + len(f.name) + 16] = struct.pack("<Q", 1 << 62)
    elif damage == "torn_mark":
        bad[-1] ^= 0xFF
    else:
        bad[1:5] = struct.pack("<I", 0xFFFFFFF0)
    listing = "".join(n + "\n" for n in sorted(os.listdir(path))).encode()
    (path / "table.journal").write_bytes(MAGIC + struct.pack("<I", salt) + entry(salt, LISTING, "", 0, listing)
                                         + good + bytes(bad))
    t = tables.table(str(path), readonly=True)
    np.testing.assert_array_equal(t.getcol("A"), np.arange(1000.0))
    assert f.read_bytes() == old
