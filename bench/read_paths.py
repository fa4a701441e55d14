"""Time every read path against a NumPy baseline on the same bytes, in one run.

    python bench/read_paths.py [directory]

One line per read: quorvel's time, the baseline's time and their ratio
(median of 7 after a warm-up run, so the page cache is warm).  The row
counts are smaller than 10M where building the table would make the whole
run take more than about a minute: the String column has 200k rows, the
tiled Bool column 20k cells of [64, 4] and the sliced column 200k cells of
[8, 4]; the others use 10M rows (1M and 10M for the plain read).  The line
"open 10M-row vs 1000-row table" compares two opens of ours, not NumPy.
"""
import mmap
import os
import statistics
import sys
import tempfile
import time

import numpy as np

import quorvel

tables = quorvel.tables
REPEAT = 7


def median(fn, inner=1):
    fn()
    times = []
    for _ in range(REPEAT):
        start = time.perf_counter()
        for _ in range(inner):
            fn()
        times.append((time.perf_counter() - start) / inner)
    return statistics.median(times)


def data_file(path):
    files = [os.path.join(path, f) for f in os.listdir(path) if f.startswith("table.f")]
    return max(files, key=os.path.getsize)


def memmap_copy(path, nbytes, dtype=np.uint8):
    count = min(nbytes, os.path.getsize(path)) // np.dtype(dtype).itemsize
    return lambda: np.array(np.memmap(path, dtype=dtype, mode="r", shape=(count,)))


def build(root, name, desc, rows, column, values=None):
    path = os.path.join(root, name)
    w = tables.table(path, tables.maketabdesc([desc]), nrow=rows)
    if values is not None:
        w.putcol(column, values)
    w.flush()
    return path, w


def line(label, ours, base):
    print(f"{label:<46} {ours * 1e3:>10.4f} {base * 1e3:>10.4f} {ours / base:>7.2f}", flush=True)


def bool_case(root, label, desc, bools, bucket_bits=None):
    """A Bool column against np.unpackbits of as many packed bits.  With
    `bucket_bits` (the rows of a StandardStMan bucket holding the column
    alone): also against NumPy unpacking the same bits laid out as the data
    file lays them out, through a fresh memory map."""
    path, _ = build(root, label.replace(" ", "_"), desc, bools.shape[0], "B", bools)
    t = tables.table(path, readonly=True)
    assert np.array_equal(t.getcol("B"), bools)
    packed = np.packbits(bools, bitorder="little")
    ours = median(lambda: t.getcol("B"))
    line(f"{label} {bools.shape[0]}", ours,
         median(lambda: np.unpackbits(packed, bitorder="little").view(bool)))
    if bucket_bits is None:
        return
    # The same bits laid out as the file lays them out: bucket_bits/8 bytes
    # at the start of each bucket of BUCKETSIZE bytes.
    bucket = t.getdminfo()["*1"]["SPEC"]["BUCKETSIZE"]
    rows = bools.shape[0]
    nbuckets = -(-rows // bucket_bits)
    laid = np.zeros((nbuckets, bucket), dtype=np.uint8)
    step = bucket_bits // 8
    laid[:, :step] = np.resize(np.append(packed, np.zeros(nbuckets * step - packed.size, np.uint8)),
                               (nbuckets, step))
    f = os.path.join(root, label.replace(" ", "_") + ".buckets")
    laid.tofile(f)

    def from_file():
        mm = np.memmap(f, dtype=np.uint8, mode="r", shape=(nbuckets, bucket))
        bits = np.ascontiguousarray(mm[:, :step])
        return np.unpackbits(bits, axis=None, bitorder="little")[:rows].view(bool)

    assert np.array_equal(from_file(), bools)
    line(f"{label} {rows} vs the file's layout", ours, median(from_file))


def run(root):
    print(f"{'read':<46} {'ours ms':>10} {'numpy ms':>10} {'ratio':>7}")
    # Plain Double columns, read-only and writable.
    for rows in (1_000_000, 10_000_000):
        path, w = build(root, f"d{rows}", tables.makescacoldesc("D", 0.0), rows, "D",
                        np.arange(rows, dtype=np.float64))
        t = tables.table(path, readonly=True)
        assert t.getcol("D")[rows - 1] == rows - 1
        base = median(memmap_copy(data_file(path), rows * 8))
        line(f"read-only getcol Double {rows}", median(lambda: t.getcol("D")), base)
        if rows == 10_000_000:
            w2 = tables.table(path, readonly=False)
            line(f"writable getcol Double {rows}", median(lambda: w2.getcol("D")), base)
            a = np.arange(rows, dtype=np.float64)
            line("getcell Double scalar", median(lambda: t.getcell("D", 12345), 2000),
                 median(lambda: a[12345], 2000))
            s = 5_000_000
            line("writable getcol(c, s, 1000)", median(lambda: w2.getcol("D", s, 1000), 500),
                 median(lambda: a[s:s + 1000].copy(), 500))
            small, _ = build(root, "d1000", tables.makescacoldesc("D", 0.0), 1000, "D")
            files = [os.path.join(path, f) for f in os.listdir(path) if f.startswith("table.")]

            def map_files():
                for f in files:
                    with open(f, "rb") as fh:
                        if os.path.getsize(f):
                            mmap.mmap(fh.fileno(), 0, access=mmap.ACCESS_READ).close()
            line("open 10M-row Double table", median(lambda: tables.table(path, readonly=True), 20),
                 median(map_files, 20))
            line("open 10M-row vs 1000-row table", median(lambda: tables.table(path, readonly=True), 20),
                 median(lambda: tables.table(small, readonly=True), 20))
    # IncrementalStMan Int, 100 runs.
    rows = 10_000_000
    values = np.repeat(np.arange(100, dtype=np.int32), rows // 100)
    path, _ = build(root, "ism", tables.makescacoldesc("I", 0, datamanagertype="IncrementalStMan"),
                    rows, "I", values)
    t = tables.table(path, readonly=True)
    assert np.array_equal(t.getcol("I"), values)
    ints = os.path.join(root, "ints.bin")
    values.tofile(ints)
    line("IncrementalStMan Int 10M, 100 runs", median(lambda: t.getcol("I")),
         median(memmap_copy(ints, rows * 4, np.int32)))
    # Strings.
    rows = 200_000
    strings = np.array([f"s{i}" for i in range(rows)])
    path, _ = build(root, "str", tables.makescacoldesc("S", ""), rows, "S", list(strings))
    t = tables.table(path, readonly=True)
    line(f"String {rows}", median(lambda: t.getcol("S")), median(strings.tolist))
    # Bool cells, StandardStMan scalars and tiled [64, 4] cells.
    rows = 10_000_000
    bool_case(root, "Bool StandardStMan", tables.makescacoldesc("B", False), (np.arange(rows) % 3) == 0,
              bucket_bits=32)
    rows = 20_000
    bool_case(root, "Bool tiled [64, 4]",
              tables.makearrcoldesc("B", False, shape=[64, 4], datamanagertype="TiledShapeStMan",
                                    datamanagergroup="TSM_B"),
              (np.arange(rows * 256).reshape(rows, 64, 4) % 5) == 0)
    # Strided slice.
    rows = 200_000
    data = np.arange(rows * 32, dtype=np.float64).reshape(rows, 8, 4)
    path, _ = build(root, "slice", tables.makearrcoldesc("A", 0.0, shape=[8, 4]), rows, "A", data)
    t = tables.table(path, readonly=True)
    got = t.getcolslice("A", [0, 0], [7, 3], [2, 1])
    assert np.array_equal(got, data[:, ::2, :])
    mapped = np.memmap(data_file(path), dtype=np.float64, mode="r")
    span = (mapped.size // 32) * 32
    line(f"getcolslice inc [2, 1] {rows} x [8, 4]",
         median(lambda: t.getcolslice("A", [0, 0], [7, 3], [2, 1])),
         median(lambda: np.array(mapped[:span].reshape(-1, 8, 4)[:, ::2, :])))


def writable_cases(root):
    """Writable-handle getcol: no buffered cells and 1% buffered against the
    read-only getcol of the same column; a 1000-row read against a NumPy
    slice copy plus a Python call."""
    rows = 10_000_000
    values = np.arange(rows, dtype=np.float64)
    path, _ = build(root, "wd", tables.makescacoldesc("D", 0.0), rows, "D", values)
    t = tables.table(path, readonly=True)
    ro = median(lambda: t.getcol("D"))
    w = tables.table(path, readonly=False)
    assert np.array_equal(w.getcol("D"), values)
    line("writable getcol Double 10M, nothing buffered", median(lambda: w.getcol("D")), ro)
    rows_put = np.random.default_rng(5).choice(rows, rows // 100, replace=False)
    w.putcol("D", {f"r{r}": -1.0 for r in rows_put.tolist()})
    expect = values.copy()
    expect[rows_put] = -1.0
    assert np.array_equal(w.getcol("D"), expect)
    line("writable getcol Double 10M, 1% buffered", median(lambda: w.getcol("D")), ro)
    s = 5_000_000

    def call(a):
        return a

    line("writable getcol(c, s, 1000), 1% buffered", median(lambda: w.getcol("D", s, 1000), 500),
         median(lambda: call(expect[s:s + 1000].copy()), 500))
    w.flush()
    assert np.array_equal(tables.table(path, readonly=True).getcol("D"), expect)


def main():
    start = time.perf_counter()
    if len(sys.argv) > 1:
        os.makedirs(sys.argv[1], exist_ok=True)
        run(sys.argv[1])
        writable_cases(sys.argv[1])
    else:
        with tempfile.TemporaryDirectory() as root:
            run(root)
        with tempfile.TemporaryDirectory() as root:
            writable_cases(root)
    print(f"(cores: {os.cpu_count()}, load average: {os.getloadavg()[0]:.1f}, "
          f"{time.perf_counter() - start:.0f} s)")


if __name__ == "__main__":
    main()
