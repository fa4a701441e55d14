"""Time the write path's safety costs: a one-cell patch + flush and an append
of 1,000 rows + flush on a 100,000-row table, each against a NumPy baseline
in the same run (the same bytes written into a file and synced).

    python bench/write_safety.py [directory]

Prints quorvel's time, the baseline's time and their ratio (best of a few
runs each).  Run it against two builds (PYTHONPATH) to compare them.
"""
import os
import sys
import tempfile
import time

import numpy as np

import quorvel

tables = quorvel.tables
ROWS = 100_000
APPEND = 1_000
REPEAT = 15


def best(fn, repeat=REPEAT):
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times)


def baseline(path, values):
    """Writes `values` at the end of a file and syncs it."""
    with open(path, "r+b") as f:
        f.seek(0, os.SEEK_END)
        f.write(values.tobytes())
        f.flush()
        os.fsync(f.fileno())


def run(root):
    path = os.path.join(root, "t.tab")
    desc = tables.maketabdesc([tables.makescacoldesc("A", 0.0), tables.makescacoldesc("B", 0)])
    t = tables.table(path, desc, nrow=ROWS)
    t.putcol("A", np.arange(ROWS, dtype=np.float64))
    t.flush()
    plain = os.path.join(root, "plain.bin")
    with open(plain, "wb") as f:
        f.write(np.arange(ROWS, dtype=np.float64).tobytes())

    counter = iter(range(10**9))

    def patch():
        t.putcell("A", 17, float(next(counter)))
        t.flush()

    block = np.arange(APPEND, dtype=np.float64)

    def append():
        n = t.nrows()
        t.addrows(APPEND)
        t.putcol("A", block, startrow=n, nrow=APPEND)
        t.flush()

    cases = [
        ("one-cell patch + flush", patch, lambda: baseline(plain, np.float64([1.0]))),
        (f"append {APPEND} rows + flush", append, lambda: baseline(plain, block)),
    ]
    print(f"{'case':<28} {'quorvel s':>10} {'numpy s':>10} {'ratio':>8}")
    for name, ours_fn, base_fn in cases:
        ours = best(ours_fn)
        base = best(base_fn)
        print(f"{name:<28} {ours:>10.6f} {base:>10.6f} {ours / base:>8.2f}")


if __name__ == "__main__":
    if len(sys.argv) > 1:
        run(sys.argv[1])
    else:
        with tempfile.TemporaryDirectory() as root:
            run(root)
