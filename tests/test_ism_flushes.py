"""IncrementalStMan flushes hold a few buckets, whatever the rows they write.

Random sequences of row additions, range and cell puts and row removals on
IncrementalStMan columns of several kinds, over many buckets, flushed at
random points and read back against a NumPy model.  Child processes measure
the peak memory of a flush that grows or rewrites a column at two sizes, and
run the same flushes under an address-space limit smaller than the table.
"""
import os
import re
import struct
import textwrap

import numpy as np
import pytest

import quorvel
from test_bounded_overwrites import run_child

tables = quorvel.tables

# name -> (dtype, sample value of the description)
KINDS = {
    "D": (np.float64, 0.0),
    "I": (np.int32, 0),
    "B": (bool, False),
    "C": (np.complex64, 0j),
    "S": (np.int16, 0),
}


def describe():
    return tables.maketabdesc([
        tables.makescacoldesc(name, sample, datamanagertype="IncrementalStMan", datamanagergroup="ism",
                              **({"valuetype": VALUE_TYPES[name]} if name in VALUE_TYPES else {}))
        for name, (_, sample) in KINDS.items()])


VALUE_TYPES = {"C": "complex", "S": "short"}


def random_values(rng, name, count):
    dtype = KINDS[name][0]
    # Runs of repeated values as well as values changing on every row.
    if rng.random() < 0.3:
        base = rng.integers(-3, 3, max(count // 50, 1))
        values = np.repeat(base, 50)[:count]
        values = np.concatenate([values, np.zeros(count - len(values), values.dtype)])
    else:
        values = rng.integers(-30000, 30000, count)
    if dtype == bool:
        return values % 2 == 1
    if dtype == np.complex64:
        return (values + 0.5j * values[::-1]).astype(dtype)
    return values.astype(dtype)


def check(path, model):
    with tables.table(path, ack=False) as t:
        assert t.nrows() == len(model["D"])
        for name, values in model.items():
            got = t.getcol(name)
            assert got.dtype == values.dtype and np.array_equal(got, values), name


@pytest.mark.parametrize("seed", range(4))
def test_random_ism_edits_match_the_model(tmp_path, seed):
    print("seed", seed)
    rng = np.random.default_rng(seed)
    path = str(tmp_path / "t")
    rows = 20000  # 39 buckets of these columns (519 rows each): a file of 1.3 MB
    model = {name: random_values(rng, name, rows) for name in KINDS}
    with tables.table(path, describe(), nrow=rows, ack=False) as t:
        for name, values in model.items():
            t.putcol(name, values)
    check(path, model)
    t = tables.table(path, readonly=False, ack=False)
    for _ in range(14):
        name = str(rng.choice(list(KINDS)))
        nrow = len(model["D"])
        what = rng.integers(0, 5)
        if what == 0:  # rows added, some of them given values
            n = int(rng.integers(1, 3000))
            t.addrows(n)
            for col in KINDS:
                model[col] = np.concatenate([model[col], np.zeros(n, model[col].dtype)])
            start = nrow + int(rng.integers(0, n))
            count = int(rng.integers(0, nrow + n - start + 1))
            model[name][start:start + count] = random_values(rng, name, count)
            t.putcol(name, model[name][start:start + count], startrow=start, nrow=count)
        elif what == 1 and nrow > 0:  # one cell
            row = int(rng.integers(0, nrow))
            model[name][row] = random_values(rng, name, 1)[0]
            t.putcell(name, row, model[name][row])
        elif what in (2, 3) and nrow > 0:  # a range: a few rows, or most of them
            count = int(rng.integers(1, 20)) if what == 2 else int(rng.integers(nrow // 2, nrow + 1))
            start = int(rng.integers(0, nrow - min(count, nrow) + 1))
            model[name][start:start + count] = random_values(rng, name, len(model[name][start:start + count]))
            t.putcol(name, model[name][start:start + count], startrow=start, nrow=len(model[name][start:start + count]))
        elif nrow > 0:  # rows removed
            gone = sorted(set(int(r) for r in rng.integers(0, nrow, int(rng.integers(1, 6)))))
            t.removerows(gone)
            for col in KINDS:
                model[col] = np.delete(model[col], gone)
        if rng.random() < 0.5:
            t.flush()
            check(path, model)
    t.close()
    check(path, model)


# A rewrite of every row replaces the file; its planning stops at the first
# bucket that changes.  The rows that change lie first, last, in the middle,
# nowhere (the file is then left as it is), or everywhere.
@pytest.mark.parametrize("changed", ["first", "last", "middle", "none", "all"])
def test_rewrite_of_every_row_keeps_what_changes_wherever_it_lies(tmp_path, changed):
    path = str(tmp_path / "t")
    rows = 60000  # about 115 buckets of two Double columns: a file of 3.7 MB
    stored = np.arange(rows, dtype=float)
    desc = tables.maketabdesc([tables.makescacoldesc(n, 0.0, datamanagertype="IncrementalStMan")
                               for n in ("A", "B")])
    with tables.table(path, desc, nrow=rows, ack=False) as t:
        t.putcol("A", stored)
        t.putcol("B", -stored)
    values = stored.copy()
    where = {"first": slice(0, 10), "last": slice(rows - 10, rows), "middle": slice(rows // 2, rows // 2 + 700),
             "none": slice(0, 0), "all": slice(0, rows)}[changed]
    values[where] += 0.5
    data_file = os.path.join(path, "table.f0")
    inode = os.stat(data_file).st_ino
    with tables.table(path, readonly=False, ack=False) as t:
        t.putcol("A", values)
    with tables.table(path, ack=False) as t:
        assert np.array_equal(t.getcol("A"), values)
        assert np.array_equal(t.getcol("B"), -stored)
    assert (os.stat(data_file).st_ino == inode) == (changed == "none")


CHILD = textwrap.dedent(r"""
    step, path, rows, limit_mib = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
    names = ["TIME", "ANTENNA1"]
    if step == "make":
        desc = tables.maketabdesc([tables.makescacoldesc(n, 0.0, datamanagertype="IncrementalStMan")
                                   for n in names])
        with tables.table(path, desc, nrow=rows) as t:
            for k, n in enumerate(names):
                t.putcol(n, np.arange(rows, dtype=float) * (k + 1))
        sys.exit(0)
    hard = resource.getrlimit(resource.RLIMIT_AS)[1]
    values = np.arange(rows, dtype=float) + 0.5
    t = tables.table(path, readonly=False, ack=False)
    old = t.nrows()
    if step == "grow":
        t.addrows(rows)
    # "part": 40% of the rows, in place (less than half of the buckets).
    count = rows * 2 // 5 if step == "part" else rows
    t.putcol("TIME", values[:count], startrow=old if step == "grow" else 0, nrow=count)
    if limit_mib:
        resource.setrlimit(resource.RLIMIT_AS, (status("VmSize") + limit_mib * 2**20, hard))
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")  # the peak starts again from here: the flush alone
    before = status("VmRSS")
    t.flush()
    growth = status("VmHWM") - before
    t.close()
    resource.setrlimit(resource.RLIMIT_AS, (hard, hard))
    with tables.table(path, ack=False) as t:
        stored = np.arange(old, dtype=float)
        time = {"grow": np.concatenate([stored, values]), "rewrite": values,
                "part": np.concatenate([values[:count], stored[count:]])}[step]
        same = (np.array_equal(t.getcol("TIME"), time)
                and np.array_equal(t.getcol("ANTENNA1"),
                                   np.concatenate([stored * 2, np.zeros(rows)]) if step == "grow" else stored * 2))
    print(json.dumps({"growth": growth, "same": bool(same)}))
""")


# Before, a flush held about 128 bytes per row (+500 MB at 4M rows); now a
# few buckets, the journal's held writes and two stretches of a few MiB, one written
# while the next is laid (17-45 MB, the same at 1M, 4M and 8M rows).  Under the limit
# (smaller than the table's file of 32 bytes a row) the stored file is read
# in windows.
@pytest.mark.parametrize("step", ["grow", "rewrite", "part"])
@pytest.mark.parametrize("rows,limit_mib", [(1_000_000, 0), (4_000_000, 0), (4_000_000, 96)],
                         ids=["1M", "4M", "4M-address-space-limit"])
def test_ism_flush_memory_does_not_follow_the_rows(tmp_path, step, rows, limit_mib):
    path = tmp_path / "t"
    run_child(CHILD, "make", path, 0 if step == "grow" else rows, 0)
    out = run_child(CHILD, step, path, rows, limit_mib)
    assert out["same"]
    assert out["growth"] < 64 << 20, out


REFUSED = textwrap.dedent(r"""
    path, rows = sys.argv[1], int(sys.argv[2])
    t = tables.table(path, readonly=False, ack=False)
    t.addrows(1000)
    t.putcol("TIME", np.full(1000, -1.0), startrow=rows, nrow=1000)
    hard = resource.getrlimit(resource.RLIMIT_AS)[1]
    resource.setrlimit(resource.RLIMIT_AS, (status("VmSize") + (16 << 20), hard))
    try:
        t.flush()
        said = None
    except RuntimeError as e:
        said = str(e)
    print(json.dumps({"said": said}), flush=True)
    os._exit(0)  # no flush at exit: the table is checked as the refusal left it
""")


# Under a limit that leaves little room beside the handle, the flush either
# finds room (it reads the stored file through the handle's own mapping, or
# through small windows) and the table holds the new rows, or refuses,
# naming the file, the bytes its mapping asked for (not the file's size),
# what the file holds and the limit, and the table keeps what it held.
def test_ism_flush_refused_for_address_space_names_what_was_asked(tmp_path):
    rows = 4_000_000
    path = tmp_path / "t"
    run_child(CHILD, "make", path, rows, 0)
    out = run_child(REFUSED, path, rows)
    if out["said"] is None:
        with tables.table(str(path), ack=False) as t:
            assert t.nrows() == rows + 1000
            assert np.array_equal(t.getcol("TIME", rows - 1, 1001), np.r_[rows - 1.0, np.full(1000, -1.0)])
        return
    data = path / "table.f0"
    m = re.search(r"(\S+): not enough memory or address space to map (\d+) bytes of this file, "
                  r"which holds (\d+) bytes; the process may use (\d+) bytes of address space$", out["said"])
    assert m, out["said"]
    assert m[1].endswith("/table.f0") and int(m[3]) == data.stat().st_size
    assert 0 < int(m[2]) <= 16 << 20 < int(m[3])
    with tables.table(str(path), ack=False) as t:
        assert t.nrows() == rows
        assert np.array_equal(t.getcol("TIME"), np.arange(rows, dtype=float))


# ---- A big-endian table made by hand from a little-endian one

# Bytes of each value's byte-swapped units, by column (KINDS order): the
# complex value swaps its two parts.
UNITS = {"D": 8, "I": 4, "B": 1, "C": 4, "S": 2}
WIDTHS = {"D": 8, "I": 4, "B": 1, "C": 8, "S": 2}


def swap_units(b, unit):
    return b"".join(b[i:i + unit][::-1] for i in range(0, len(b), unit))


def flip_ism_file(data, from_big):
    """The IncrementalStMan file `data` in the other byte order: the header
    and index streams word by word, each bucket's index word, column index
    and values (each value by its column's units)."""
    src, dst = (">", "<") if from_big else ("<", ">")
    out = bytearray(data)

    def word(at, fmt="I"):
        value = struct.unpack_from(src + fmt, data, at)[0]
        struct.pack_into(dst + fmt, out, at, value)
        return value

    def object_header(at, magic):
        if magic:
            word(at)
            at += 4
        word(at)  # object length
        n = word(at + 4)  # type name length
        word(at + 8 + n)  # version
        return at + 12 + n, struct.unpack_from(src + "I", data, at + 8 + n)[0]

    at, _ = object_header(0, True)
    out[at] = 0 if from_big else 1  # the endian byte
    bucket_size, buckets = word(at + 1), word(at + 5)
    for k in range(4):
        word(at + 9 + 4 * k)
    names = list(KINDS)
    for b in range(buckets):
        base = 512 + b * bucket_size
        index_at = word(base) & 0x0FFFFFFF
        at = base + index_at
        for name in names:
            k = word(at)
            rows = [word(at + 4 + 4 * j) for j in range(k)]
            offsets = [word(at + 4 + 4 * k + 4 * j) for j in range(k)]
            for off in offsets:
                v = base + 4 + off
                out[v:v + WIDTHS[name]] = swap_units(data[v:v + WIDTHS[name]], UNITS[name])
            at += 4 + 8 * k
            assert rows == sorted(rows)
    at, version = object_header(512 + buckets * bucket_size, True)
    word(at)  # number used
    at, _ = object_header(at + 4, False)
    n = word(at)
    fmt, size = ("Q", 8) if version >= 2 else ("I", 4)
    for j in range(n):
        word(at + 4 + size * j, fmt)
    at, _ = object_header(at + 4 + size * n, False)
    m = word(at)
    for j in range(m):
        word(at + 4 + 4 * j)
    assert at + 4 + 4 * m <= len(data)
    return bytes(out)


def replace_file(path, data):
    # A new file, as a writer leaves it: not the old one changed in place.
    with open(path + ".new", "wb") as f:
        f.write(data)
    os.replace(path + ".new", path)


def flip_table(path, from_big):
    dat_path = os.path.join(path, "table.dat")
    dat = open(dat_path, "rb").read()
    at = dat.index(struct.pack(">I", 10) + b"PlainTable") - 4
    assert dat[at:at + 4] == struct.pack(">I", 0 if from_big else 1)
    replace_file(dat_path, dat[:at] + struct.pack(">I", 1 if from_big else 0) + dat[at + 4:])
    data_path = os.path.join(path, "table.f0")
    replace_file(data_path, flip_ism_file(open(data_path, "rb").read(), from_big))


# The reader of a big-endian file (whole buckets copied from their entries,
# values swapped) against values written little-endian and flipped by hand;
# then edits flushed into the big-endian file, which flipped back to
# little-endian reads as the model.
@pytest.mark.parametrize("seed", range(2))
def test_big_endian_ism_file_reads_and_updates_as_the_model(tmp_path, seed):
    print("seed", seed)
    rng = np.random.default_rng(100 + seed)
    path = str(tmp_path / "t")
    rows = 3000  # 6 buckets of these columns
    model = {name: random_values(rng, name, rows) for name in KINDS}
    with tables.table(path, describe(), nrow=rows, ack=False) as t:
        for name, values in model.items():
            t.putcol(name, values)
    flip_table(path, from_big=False)
    check(path, model)
    with tables.table(path, readonly=False, ack=False) as t:
        for _ in range(6):
            name = str(rng.choice(list(KINDS)))
            nrow = len(model["D"])
            if rng.random() < 0.3:
                n = int(rng.integers(1, 800))
                t.addrows(n)
                for col in KINDS:
                    model[col] = np.concatenate([model[col], np.zeros(n, model[col].dtype)])
                nrow += n
            start = int(rng.integers(0, nrow))
            count = int(rng.integers(1, nrow - start + 1))
            model[name][start:start + count] = random_values(rng, name, count)
            t.putcol(name, model[name][start:start + count], startrow=start, nrow=count)
            t.flush()
    check(path, model)
    flip_table(path, from_big=True)
    check(path, model)


# An UPDATE of every row of a long big-endian table: its new cells go to a
# file a part at a time and the flush lays them into the big-endian
# buckets in one pass, each value swapped as the file stores it.
def test_update_of_a_long_big_endian_table(tmp_path):
    rng = np.random.default_rng(7)
    path = str(tmp_path / "t")
    rows = 600_000  # 14 MB of new cells: parts for D, I and C, the rest held
    model = {name: random_values(rng, name, rows) for name in KINDS}
    with tables.table(path, describe(), nrow=rows, ack=False) as t:
        for name, values in model.items():
            t.putcol(name, values)
    flip_table(path, from_big=False)
    with tables.table(path, readonly=False, ack=False) as t:
        # C copied as stored (TaQL has no complex arithmetic): swapped twice or never, it would change.
        tables.taql("UPDATE $1 SET D = D * 2 + 1, I = I - 7, C = C, S = -S, B = NOT B", [t])
    model["D"] = model["D"] * 2 + 1
    model["I"] = model["I"] - 7
    model["S"] = -model["S"]
    model["B"] = ~model["B"]
    check(path, model)
    flip_table(path, from_big=True)
    check(path, model)
