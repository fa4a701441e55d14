"""A MeasurementSet main table written as an observatory writes one, in one
run against NumPy writing the same bytes durably (tofile + fsync):

- 1,000,000 rows created, filled by putcol in chunks of 10,000 rows, flushed;
- 100,000 rows created empty (every cell its default) and flushed.

    python bench/ms_fill.py [directory]

Main lines: the MeasurementSet as users get it, `default_ms` with a DATA
column from `makearrcoldesc` (every column with its default manager,
StandardStMan; DATA [4, 64] complex64 and FLAG [4, 64] Bool in its array
file), its 12 subtables included; `addrows`, then TIME, ANTENNA1, ANTENNA2,
UVW, DATA and FLAG filled.  NumPy writes every column the table stores: the
filled ones and zeros for the other fixed-width ones.

Extra lines: the hand-built layout of before (TIME, ANTENNA1, ANTENNA2 in
StandardStMan, UVW, DATA and FLAG each tiled), created with its rows by
`table(path, desc, nrow=...)`; NumPy writes its six columns.

Median of 3 (after a warm-up run) for the large fills, of 7 for the empty
ones.
"""
import os
import shutil
import statistics
import sys
import tempfile
import time

import numpy as np

import quorvel

tables = quorvel.tables
CHUNK = 10_000


def median(fn, setup, repeat):
    setup()
    fn()
    times = []
    for _ in range(repeat):
        setup()
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def line(label, ours, base):
    print(f"{label:<52} {ours * 1e3:>10.1f} {base * 1e3:>10.1f} {ours / base:>7.2f}", flush=True)


def ms_desc():
    """The caller's part of the MeasurementSet: a DATA column as
    makearrcoldesc gives it (default manager)."""
    return tables.maketabdesc([
        tables.makearrcoldesc("DATA", 0j, shape=[4, 64], valuetype="complex"),
    ])


def ms_zeros(t, rows, filled):
    """Zeros for the fixed-width columns of `t` that the fill leaves at their
    defaults (array columns without a fixed shape have no default cell)."""
    dtypes = {"int": np.int32, "double": np.float64, "float": np.float32,
              "boolean": np.bool_, "complex": np.complex64}
    out = []
    for name in t.colnames():
        if name in filled:
            continue
        d = t.getcoldesc(name)
        if "ndim" in d and "shape" not in d:
            continue
        shape = (rows,) + tuple(d.get("shape", ()))
        out.append(np.zeros(shape, dtype=dtypes[d["valueType"]]))
    return out


def desc():
    return tables.maketabdesc([
        tables.makescacoldesc("TIME", 0.0),
        tables.makescacoldesc("ANTENNA1", 0),
        tables.makescacoldesc("ANTENNA2", 0),
        tables.makearrcoldesc("UVW", 0.0, shape=[3], datamanagertype="TiledColumnStMan",
                              datamanagergroup="TSM_UVW"),
        tables.makearrcoldesc("DATA", 0j, shape=[4, 64], valuetype="complex",
                              datamanagertype="TiledShapeStMan", datamanagergroup="TSM_DATA"),
        tables.makearrcoldesc("FLAG", False, shape=[4, 64], datamanagertype="TiledShapeStMan",
                              datamanagergroup="TSM_FLAG"),
    ])


def columns(rows):
    rng = np.random.default_rng(3)
    return {
        "TIME": np.arange(rows, dtype=np.float64),
        "ANTENNA1": (np.arange(rows) % 27).astype(np.int32),
        "ANTENNA2": (np.arange(rows) % 26).astype(np.int32),
        "UVW": rng.standard_normal((rows, 3)),
        "DATA": (rng.standard_normal((rows, 4, 64)) + 1j).astype(np.complex64),
        "FLAG": rng.random((rows, 4, 64)) < 0.1,
    }


def tofile_sync(path, arrays):
    """NumPy writing the bytes of `arrays` durably, one file per array (Bool
    cells as bits, as the table keeps them)."""
    os.makedirs(path, exist_ok=True)
    for k, a in enumerate(arrays):
        name = os.path.join(path, f"c{k}")
        data = np.packbits(a, bitorder="little") if a.dtype == np.bool_ else a
        with open(name, "wb") as f:
            data.tofile(f)
            f.flush()
            os.fsync(f.fileno())
    fd = os.open(path, os.O_RDONLY)
    os.fsync(fd)
    os.close(fd)


def run(root):
    print(f"{'write':<52} {'ours ms':>10} {'numpy ms':>10} {'ratio':>7}")
    rows = 1_000_000
    cols = columns(rows)
    path = os.path.join(root, "ms")
    raw = os.path.join(root, "raw")
    d = desc()

    def clear():
        shutil.rmtree(path, ignore_errors=True)
        shutil.rmtree(raw, ignore_errors=True)

    def ms_fill():
        t = tables.default_ms(path, ms_desc())
        t.addrows(rows)
        for start in range(0, rows, CHUNK):
            for name, values in cols.items():
                t.putcol(name, values[start:start + CHUNK], start, CHUNK)
        t.flush()
    took = median(ms_fill, clear, 3)
    t = tables.table(path, readonly=True)
    for name, values in cols.items():
        assert np.array_equal(t.getcol(name), values), name
    rest = ms_zeros(t, rows, cols)
    del t
    line("MS 1,000,000 rows (default_ms) in 10,000-row chunks", took,
         median(lambda: tofile_sync(raw, list(cols.values()) + rest), clear, 3))
    del rest

    def fill():
        t = tables.table(path, d, nrow=rows)
        for start in range(0, rows, CHUNK):
            for name, values in cols.items():
                t.putcol(name, values[start:start + CHUNK], start, CHUNK)
        t.flush()
    took = median(fill, clear, 3)
    t = tables.table(path, readonly=True)
    for name, values in cols.items():
        assert np.array_equal(t.getcol(name), values), name
    del t
    line("MS-like 1,000,000 rows (hand-built, tiled), chunks", took,
         median(lambda: tofile_sync(raw, list(cols.values())), clear, 3))
    del cols

    rows = 100_000
    zeros = [np.zeros_like(a) for a in columns(rows).values()]

    def ms_empty():
        t = tables.default_ms(path, ms_desc())
        t.addrows(rows)
        t.flush()
    took = median(ms_empty, clear, 7)
    t = tables.table(path, readonly=True)
    assert t.nrows() == rows
    ms_zero = ms_zeros(t, rows, ())
    del t
    line("MS 100,000 rows (default_ms) created empty, flushed", took,
         median(lambda: tofile_sync(raw, ms_zero), clear, 7))

    def empty():
        t = tables.table(path, d, nrow=rows)
        t.flush()
    line("MS-like 100,000 rows (hand-built, tiled) empty", median(empty, clear, 7),
         median(lambda: tofile_sync(raw, zeros), clear, 7))
    print(f"(cores: {os.cpu_count()}, load average: {os.getloadavg()[0]:.1f})")


def main():
    if len(sys.argv) > 1:
        os.makedirs(sys.argv[1], exist_ok=True)
        run(sys.argv[1])
        return
    with tempfile.TemporaryDirectory() as root:
        run(root)


if __name__ == "__main__":
    main()
