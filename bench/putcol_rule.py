"""Time whole-column putcol, which checks every value against the column
type, against NumPy doing the same conversion of the same bytes, in one run.

    python bench/putcol_rule.py [directory]

One line per case: quorvel's time, NumPy's time and their ratio (median of a
few runs after a warm-up run).  Cases, each on a 10M-row column:

- a float64 array into a Double column (same type: no element is looked at)
  against numpy.copyto into a float64 buffer;
- an int32 array into an Int column (same type) against numpy.copyto;
- a float64 array of integral values into an Int column (each value checked,
  then cast) against ndarray.astype(int32) with NumPy's own range check
  (numpy.isfinite and min/max), which is what a careful user would write.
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
REPEAT = 3
ROWS = 10_000_000


def median(fn, repeat=REPEAT):
    times = []
    for k in range(repeat + 1):
        start = time.perf_counter()
        fn()
        if k:  # the first run warms up
            times.append(time.perf_counter() - start)
    return statistics.median(times)


def line(label, ours, base):
    print(f"{label:<52} {ours * 1e3:>10.2f} {base * 1e3:>10.2f} {ours / base:>7.2f}", flush=True)


def checked_astype(values):
    info = np.iinfo(np.int32)
    if not (np.isfinite(values).all() and values.min() >= info.min and values.max() <= info.max):
        raise ValueError("out of range")
    return values.astype(np.int32)


def main():
    root = tempfile.mkdtemp(dir=sys.argv[1] if len(sys.argv) > 1 else None)
    try:
        path = os.path.join(root, "t")
        desc = tables.maketabdesc([tables.makescacoldesc("D", 0.0), tables.makescacoldesc("I", 0)])
        t = tables.table(path, desc, nrow=ROWS)
        doubles = np.arange(ROWS, dtype=np.float64)
        ints = np.arange(ROWS, dtype=np.int32)
        buf_d = np.empty(ROWS, np.float64)
        buf_i = np.empty(ROWS, np.int32)
        print(f"{'case':<52} {'ours ms':>10} {'numpy ms':>10} {'ratio':>7}")
        line("putcol Double 10M float64 (vs copyto)", median(lambda: t.putcol("D", doubles)),
             median(lambda: np.copyto(buf_d, doubles)))
        line("putcol Int 10M int32 (vs copyto)", median(lambda: t.putcol("I", ints)),
             median(lambda: np.copyto(buf_i, ints)))
        line("putcol Int 10M from float64 (vs checked astype)", median(lambda: t.putcol("I", doubles)),
             median(lambda: checked_astype(doubles)))
        assert np.array_equal(t.getcol("I"), ints)
        assert np.array_equal(t.getcol("D"), doubles)
        t.close()
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
