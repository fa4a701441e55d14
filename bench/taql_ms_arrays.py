"""Array columns selected out of a MeasurementSet as users get it:
`SELECT FLAG / UVW / DATA FROM $1 WHERE ANTENNA1 == 3` followed by `getcol`
of the result, against NumPy masking the same rows of the same bytes (a
memmap of each column as the table holds it) and writing them out with
`tofile` (FLAG packed to bits first, as a table keeps Bool cells).  Median
of 5 after a warm-up, in one run.

    python bench/taql_ms_arrays.py [directory] [rows ...]

The table: `default_ms` with DATA from `makearrcoldesc("DATA", 0j,
shape=[64, 4], valuetype="complex")` on its default manager, `addrows`,
then ANTENNA1 (27 antennas), UVW, FLAG and DATA filled with `putcol`; the
TiledShapeStMan lines give DATA that manager instead.  200,000 and
1,000,000 rows by default.
"""
import os
import sys
import tempfile

import numpy as np

import quorvel
from ms_fill import line  # the same columns of figures
from raw_fill import median  # five runs after a warm-up

tables = quorvel.tables
CHUNK = 20_000


def build(root, rows, tiled):
    """The MeasurementSet and one .npy file per filled column."""
    dm = {"datamanagertype": "TiledShapeStMan", "datamanagergroup": "TSM_DATA"} if tiled else {}
    path = os.path.join(root, "tiled.ms" if tiled else "plain.ms")
    desc = tables.maketabdesc([tables.makearrcoldesc("DATA", 0j, shape=[64, 4], valuetype="complex", **dm)])
    t = tables.default_ms(path, desc)
    t.addrows(rows)
    rng = np.random.default_rng(58)
    npys = {}
    shapes = {"ANTENNA1": ((), np.int32), "UVW": ((3,), np.float64), "FLAG": ((64, 4), np.bool_),
              "DATA": ((64, 4), np.complex64)}
    for name, (shape, dtype) in shapes.items():
        npys[name] = np.lib.format.open_memmap(os.path.join(root, f"{name}.npy"), mode="w+", dtype=dtype,
                                               shape=(rows, *shape))
    for start in range(0, rows, CHUNK):
        n = min(CHUNK, rows - start)
        idx = np.arange(start, start + n)
        cells = {
            "ANTENNA1": (idx % 27).astype(np.int32),
            "UVW": rng.standard_normal((n, 3)),
            "FLAG": rng.random((n, 64, 4)) < 0.1,
            "DATA": (rng.standard_normal((n, 64, 4)) + 1j * idx[:, None, None]).astype(np.complex64),
        }
        for name, values in cells.items():
            t.putcol(name, values, start, n)
            npys[name][start:start + n] = values
    t.flush()
    for m in npys.values():
        m.flush()
    del t, npys
    return path


def run(root, rows, tiled):
    path = build(root, rows, tiled)
    t = tables.table(path, readonly=True)
    out = os.path.join(root, "out.bin")
    manager = "TiledShapeStMan" if tiled else "default manager"
    print(f"{rows} rows, DATA on its {manager}")
    print(f"{'statement':<52} {'ours ms':>10} {'numpy ms':>10} {'ratio':>7}")

    def numpy_fn(name):
        def fn():
            sel = np.load(os.path.join(root, "ANTENNA1.npy"), mmap_mode="r") == 3
            cells = np.load(os.path.join(root, f"{name}.npy"), mmap_mode="r")[sel]
            data = np.packbits(cells, bitorder="little") if cells.dtype == np.bool_ else cells
            data.tofile(out)
            return cells
        return fn

    def ours_fn(name):
        def fn():
            r = tables.taql(f"SELECT {name} FROM $1 WHERE ANTENNA1 == 3", [t])
            cells = r.getcol(name)
            del r
            return cells
        return fn

    for name in ("FLAG", "UVW", "DATA"):
        assert np.array_equal(ours_fn(name)(), numpy_fn(name)()), name
        line(f"SELECT {name} ... WHERE ANTENNA1 == 3 + getcol", median(ours_fn(name)), median(numpy_fn(name)))
    del t
    os.remove(out)
    print(f"(cores: {os.cpu_count()}, load average: {os.getloadavg()[0]:.1f})", flush=True)


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else None
    counts = [int(a) for a in sys.argv[2:]] or [200_000, 1_000_000]
    for rows in counts:
        for tiled in (False, True):
            with tempfile.TemporaryDirectory(dir=root) as tmp:
                run(tmp, rows, tiled)


if __name__ == "__main__":
    main()
