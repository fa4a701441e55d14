"""Reads through a writable handle against the same reads through a
read-only handle of the same table, in one run.

    python bench/writable_reads.py

A writable handle reads through its store's merged view: the cells on disk
with the handle's buffered cells laid over them.  Each line: the writable
handle's time, the read-only handle's time and their ratio (medians of 9
runs of each, taken in turn, after three warm-up rounds: each handle maps
the files anew), with no buffered cell and with 1% of the rows written and
not yet flushed.  Last, the read-only String read against tolist of a str
array.
"""
import os
import statistics
import sys
import tempfile
import time

import numpy as np

import quorvel

tables = quorvel.tables
ROWS = 2_000_000
TEXT_ROWS = 200_000
SLICE_ROWS = 200_000


def medians(ours, base, rounds=9):
    """The median times of two reads run in turn, after three warm-up rounds."""
    times = ([], [])
    for round_idx in range(rounds + 3):
        for fn, out in ((ours, times[0]), (base, times[1])):
            start = time.perf_counter()
            fn()
            if round_idx >= 3:
                out.append(time.perf_counter() - start)
    return statistics.median(times[0]), statistics.median(times[1])


def line(label, ours, base):
    print(f"{label:<48} {ours * 1e3:>10.3f} {base * 1e3:>10.3f} {ours / base:>7.2f}", flush=True)


def make(root):
    path = os.path.join(root, "w.tab")
    desc = tables.maketabdesc([
        tables.makescacoldesc("D", 0.0),
        tables.makescacoldesc("I", 0),
        tables.makescacoldesc("M", 0.0, datamanagertype="IncrementalStMan", datamanagergroup="ISM"),
        tables.makescacoldesc("S", ""),
        tables.makearrcoldesc("A", 0.0, shape=[8, 4]),
    ])
    t = tables.table(path, desc, nrow=ROWS, _dminfo=tables.makedminfo(desc))
    rng = np.random.default_rng(5)
    t.putcol("D", rng.normal(size=ROWS))
    t.putcol("I", np.arange(ROWS, dtype=np.int32))
    t.putcol("M", np.repeat(np.arange(ROWS // 100, dtype=np.float64), 100))
    t.putcol("S", [f"source-{i % 977}" for i in range(TEXT_ROWS)], 0, TEXT_ROWS)
    t.putcol("A", rng.normal(size=(SLICE_ROWS, 8, 4)), 0, SLICE_ROWS)
    t.close()
    return path


def cases(ro, rw):
    def getcolnp(t, col, dtype, rows=ROWS):
        buf = np.empty(rows, dtype)
        return lambda: t.getcolnp(col, buf, 0, rows)
    return [
        ("getcolnp Double", getcolnp(rw, "D", np.float64), getcolnp(ro, "D", np.float64)),
        ("getcolnp Int", getcolnp(rw, "I", np.int32), getcolnp(ro, "I", np.int32)),
        ("getcolnp IncrementalStMan Double", getcolnp(rw, "M", np.float64), getcolnp(ro, "M", np.float64)),
        ("getcol String", lambda: rw.getcol("S", 0, TEXT_ROWS), lambda: ro.getcol("S", 0, TEXT_ROWS)),
        ("getcolslice [8,4] -> [0:2,0:4]", lambda: rw.getcolslice("A", [0, 0], [1, 3], [], 0, SLICE_ROWS),
         lambda: ro.getcolslice("A", [0, 0], [1, 3], [], 0, SLICE_ROWS)),
    ]


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else tempfile.mkdtemp(prefix="qv-bench-")
    path = make(root)
    ro = tables.table(path, readonly=True)
    rw = tables.table(path, readonly=False)
    print(f"{'writable vs read-only':<48} {'rw ms':>10} {'ro ms':>10} {'ratio':>7}")
    for label, ours, base in cases(ro, rw):
        line(label, *medians(ours, base))
    # 1% of the rows written and not flushed: laid over the disk cells.
    rows = np.arange(0, SLICE_ROWS, 100)
    for r in rows:
        rw.putcell("D", int(r), -1.0)
        rw.putcell("I", int(r), -1)
        rw.putcell("M", int(r), -1.0)
        rw.putcell("S", int(r), "written")
        rw.putcell("A", int(r), np.full((8, 4), -1.0))
    for label, ours, base in cases(ro, rw):
        line(label + " (1% written)", *medians(ours, base))
    check = np.empty(ROWS)
    rw.getcolnp("D", check, 0, ROWS)
    assert (check[rows] == -1.0).all() and rw.getcol("S", 0, TEXT_ROWS)[100] == "written"
    assert (rw.getcolslice("A", [0, 0], [1, 3], [], 0, SLICE_ROWS)[rows] == -1.0).all()
    print(f"{'read-only vs NumPy':<48} {'ours ms':>10} {'numpy ms':>10} {'ratio':>7}")
    strs = np.array(ro.getcol("S", 0, TEXT_ROWS))
    line("getcol String vs ndarray.tolist", *medians(lambda: ro.getcol("S", 0, TEXT_ROWS), strs.tolist))
    rw.close()


if __name__ == "__main__":
    main()
