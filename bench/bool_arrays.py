"""Time the reads of a Bool array column as users make it,
makearrcoldesc("FLAG", False, shape=[64, 4]) with its default manager (a
StandardStMan keeping each cell as a record of packed bits in its array
file), against np.unpackbits of that array file, side by side in one run:
getcol, getcolnp into a caller's buffer, getcolslice with strides (against
the same unpacking cut by NumPy) and a TaQL selection of the column.

    python bench/bool_arrays.py [directory]

Prints medians of seven runs (after one warm-up run, so the page cache is
warm) and the ratios.
"""
import os
import sys
import tempfile

import numpy as np

import quorvel
from read_paths import line, median  # seven runs after a warm-up

tables = quorvel.tables
ROWS = 50_000
SHAPE = (64, 4)  # cells as NumPy gives them


def run(root):
    print(f"{'read':<46} {'ours ms':>10} {'numpy ms':>10} {'ratio':>7}")
    path = os.path.join(root, "flags.tab")
    flags = np.random.default_rng(3).random((ROWS, *SHAPE)) < 0.3
    w = tables.table(path, tables.maketabdesc([tables.makearrcoldesc("FLAG", False, shape=[64, 4])]), nrow=ROWS)
    w.putcol("FLAG", flags)
    w.close()
    t = tables.table(path, readonly=True)
    assert t.getdminfo()["*1"]["TYPE"] == "StandardStMan"
    assert np.array_equal(t.getcol("FLAG"), flags)
    array_file = os.path.join(path, "table.f0i")
    mib = os.path.getsize(array_file) / 2**20

    def unpack():
        return np.unpackbits(np.memmap(array_file, dtype=np.uint8, mode="r"), bitorder="little").view(bool)

    base = median(unpack)
    line(f"getcol {ROWS} x [64, 4] ({mib:.1f} MiB file)", median(lambda: t.getcol("FLAG")), base)
    buf = np.empty((ROWS, *SHAPE), dtype=bool)
    line("getcolnp into a caller's buffer", median(lambda: t.getcolnp("FLAG", buf)), base)
    assert np.array_equal(buf, flags)
    blc, trc, inc = [1, 0], [63, 3], [3, 2]
    assert np.array_equal(t.getcolslice("FLAG", blc, trc, inc), flags[:, 1:64:3, 0:4:2])
    line("getcolslice [1, 0]..[63, 3] by [3, 2]", median(lambda: t.getcolslice("FLAG", blc, trc, inc)),
         median(lambda: np.ascontiguousarray(unpack()[:ROWS * 256].reshape(ROWS, *SHAPE)[:, 1:64:3, 0:4:2])))
    query = "SELECT FLAG FROM $1 WHERE ROWID() % 2 == 0"
    assert np.array_equal(tables.taql(query, tables=[t]).getcol("FLAG"), flags[::2])
    line("TaQL SELECT FLAG of every other row", median(lambda: tables.taql(query, tables=[t]).getcol("FLAG")),
         median(lambda: np.ascontiguousarray(unpack()[:ROWS * 256].reshape(ROWS, *SHAPE)[::2])))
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
