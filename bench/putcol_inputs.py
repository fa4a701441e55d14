"""Time putcol of the values users hold, against NumPy doing the same work
on the same values in the same run.

    python bench/putcol_inputs.py [directory]

One line per case: the median of quorvel's time over NumPy's, and the range
of that ratio over the runs (a warm-up run first).  Cases:

- a list of 1M Python floats into a Double column against np.asarray of the
  list plus np.copyto into a float64 buffer;
- a list of 1M Python ints into an Int column, the same with int32;
- an object array of 1M Python floats into a Double column against
  np.copyto of it into a float64 buffer;
- a list of 1M Python floats ending in one int (each item converted on its
  own) into a Double column, against np.asarray plus np.copyto;
- a 10M big-endian float64 array into a Double column against putcol of the
  same values in native order (the ratio is the cost of the byte swap).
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
REPEAT = 5


def timed(fn):
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


def ratios(ours, base, repeat=REPEAT):
    out = []
    for k in range(repeat + 1):
        a = timed(ours)
        b = timed(base)
        if k:  # the first run warms up
            out.append(a / b)
    return out


def line(label, measure):
    try:
        rs = measure()
    except Exception as e:  # an older build refuses some of these values
        print(f"{label:<48} refused: {e}", flush=True)
        return
    print(f"{label:<48} median {statistics.median(rs):6.2f}  range {min(rs):6.2f} .. {max(rs):6.2f}", flush=True)


def main():
    root = tempfile.mkdtemp(dir=sys.argv[1] if len(sys.argv) > 1 else None)
    try:
        small = 1_000_000
        big = 10_000_000
        desc = tables.maketabdesc([tables.makescacoldesc("D", 0.0), tables.makescacoldesc("I", 0)])
        t = tables.table(os.path.join(root, "small"), desc, nrow=small)
        floats = [float(k) * 0.5 for k in range(small)]
        ints = list(range(small))
        objects = np.array(floats, dtype=object)
        fbuf = np.empty(small, np.float64)
        ibuf = np.empty(small, np.int32)
        line("list of 1M floats -> Double", lambda: ratios(lambda: t.putcol("D", floats),
                                                  lambda: np.copyto(fbuf, np.asarray(floats))))
        line("list of 1M ints -> Int", lambda: ratios(lambda: t.putcol("I", ints),
                                             lambda: np.copyto(ibuf, np.asarray(ints), casting="unsafe")))
        line("object array of 1M floats -> Double", lambda: ratios(lambda: t.putcol("D", objects),
                                                          lambda: np.copyto(fbuf, objects, casting="unsafe")))
        mixed = floats[:-1] + [1]
        line("list of 1M floats ending in an int -> Double", lambda: ratios(lambda: t.putcol("D", mixed),
                                                                   lambda: np.copyto(fbuf, np.asarray(mixed))))
        t.flush()
        tb = tables.table(os.path.join(root, "big"), tables.maketabdesc([tables.makescacoldesc("D", 0.0)]),
                          nrow=big)
        native = np.arange(big, dtype=np.float64)
        swapped = native.astype(">f8")
        line("10M big-endian float64 -> Double vs native", lambda: ratios(lambda: tb.putcol("D", swapped),
                                                                 lambda: tb.putcol("D", native)))
        tb.flush()
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
