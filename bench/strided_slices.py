"""Time slices with steps (getcolslice, getcellslice, getcolslicenp) against
NumPy's strided copy of the same elements from a fresh np.memmap of the same
bytes, alternately in one run:

- an image cube made the way users make it, images.image(path, shape=...)
  and putdata (a TiledShapeStMan whose one tile holds the whole raster):
  [16, 2048, 2048] float32, one row read with a step on each axis in turn
  (NumPy's axis order, the order getcell returns), on all three, a step of
  3 on the last axis, and a [16, 256, 256] box whole and with steps;
- getcolslicenp of the same box into a caller's buffer, beside getcolslice,
  on a read-only handle and on a writable one;
- a StandardStMan column of [512, 512] float64 cells (the default manager
  of makearrcoldesc, its cells in the indirect-array file), sixteen rows
  read with a step on the last axis.

    python bench/strided_slices.py [directory] [rounds]

Each round times quorvel and NumPy once each, one after the other; printed
are the median ratio over the rounds and its range, and the median times.
The target: every read at most 1.5x NumPy, and getcolslicenp of a box no
slower than getcolslice of it.
"""
import os
import statistics
import sys
import tempfile
import time

import numpy as np

import quorvel
from raw_fill import data_file  # the largest data file of a table directory

images, tables = quorvel.images, quorvel.tables


def clock(fn):
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


def rounds(ours, base, count):
    ours(), base()  # warm the page cache
    a, b = [], []
    for _ in range(count):
        a.append(clock(ours))
        b.append(clock(base))
    ratios = [x / y for x, y in zip(a, b)]
    return statistics.median(ratios), min(ratios), max(ratios), statistics.median(a), statistics.median(b)


def line(label, result, limit=1.5):
    ratio, lo, hi, ours, base = result
    print(f"{label:<46} {ratio:>6.2f} {lo:>6.2f}-{hi:<6.2f} {ours * 1e3:>9.2f} {base * 1e3:>9.2f}"
          f"  {'ok' if ratio <= limit else 'SLOW'}", flush=True)


def numpy_cut(blc, trc, inc):
    return tuple(slice(b, t + 1, s) for b, t, s in zip(blc, trc, inc))


def cube(root, count):
    shape = (16, 2048, 2048)
    path = os.path.join(root, "cube.im")
    if not os.path.exists(path):
        raster = np.random.default_rng(1).standard_normal(shape).astype(np.float32)
        img = images.image(path, shape=list(shape))
        img.putdata(raster)
        del img, raster
    t = tables.table(path, readonly=True)
    column = t.colnames()[0]
    stored = data_file(path)

    def tiles():
        return np.memmap(stored, dtype=np.float32, mode="r", shape=shape)

    last = [s - 1 for s in shape]
    cases = [
        ("step 2 on the last axis", [0, 0, 0], last, [1, 1, 2]),
        ("step 3 on the last axis", [0, 0, 0], last, [1, 1, 3]),
        ("step 2 on the middle axis", [0, 0, 0], last, [1, 2, 1]),
        ("step 2 on the first axis", [0, 0, 0], last, [2, 1, 1]),
        ("step 2 on every axis", [0, 0, 0], last, [2, 2, 2]),
        ("box, step 2 on the last axis", [0, 256, 1024], [15, 511, 1279], [1, 1, 2]),
    ]
    for label, blc, trc, inc in cases:
        cut = numpy_cut(blc, trc, inc)
        got = t.getcolslice(column, blc, trc, inc, 0, 1)
        assert np.array_equal(got[0], tiles()[cut]), label
        line(f"cube getcolslice {label}",
             rounds(lambda: t.getcolslice(column, blc, trc, inc, 0, 1), lambda: np.array(tiles()[cut]), count))
    box = ([0, 256, 1024], [15, 511, 1279])
    for inc in ([1, 1, 1], [1, 1, 2], [2, 2, 2]):
        cut = numpy_cut(*box, inc)
        want = np.array(tiles()[cut])
        buf = np.empty((1,) + want.shape, np.float32)
        t.getcolslicenp(column, buf, *box, inc, 0, 1)
        assert np.array_equal(buf[0], want)
        line(f"cube getcolslicenp box inc {inc}",
             rounds(lambda: t.getcolslicenp(column, buf, *box, inc, 0, 1), lambda: np.array(tiles()[cut]), count))
        line(f"  against getcolslice of the box inc {inc}",
             rounds(lambda: t.getcolslicenp(column, buf, *box, inc, 0, 1),
                    lambda: t.getcolslice(column, *box, inc, 0, 1), count), limit=1.1)
    # A writable handle (what images and editing scripts hold) reads the
    # stored cells with its buffered ones laid over them.
    w = tables.table(path, readonly=False)
    for inc in ([1, 1, 1], [1, 1, 2]):
        buf = np.empty((1,) + np.array(tiles()[numpy_cut(*box, inc)]).shape, np.float32)
        line(f"writable getcolslicenp against getcolslice {inc}",
             rounds(lambda: w.getcolslicenp(column, buf, *box, inc, 0, 1),
                    lambda: w.getcolslice(column, *box, inc, 0, 1), count), limit=1.1)
    w.close()


def standard(root, count):
    nrow, n = 16, 512
    path = os.path.join(root, "ssm")
    cells = np.random.default_rng(2).standard_normal((nrow, n, n))
    if not os.path.exists(path):
        desc = tables.maketabdesc([tables.makearrcoldesc("A", 0.0, shape=[n, n])])
        with tables.table(path, desc, nrow=nrow) as w:
            w.putcol("A", cells)
    t = tables.table(path, readonly=True)
    stored = data_file(path)
    with open(stored, "rb") as f:
        offset = f.read().find(cells[0].tobytes())
    # The cells lie one after another in the array file, each after its
    # shape record: a strided view of the file holds every cell.
    record = (n * n * 8 + 4 * 3)
    assert offset > 0 and cells[1].tobytes() == open(stored, "rb").read()[offset + record:offset + record + n * n * 8]

    def mapped():
        m = np.memmap(stored, dtype=np.uint8, mode="r")
        return np.ndarray((nrow, n, n), np.float64, buffer=m, offset=offset, strides=(record, n * 8, 8))

    blc, trc, inc = [0, 0], [n - 1, n - 1], [1, 2]
    cut = (slice(None),) + numpy_cut(blc, trc, inc)
    assert np.array_equal(t.getcolslice("A", blc, trc, inc), cells[cut])
    line("ssm getcolslice 16 rows, step 2 on the last axis",
         rounds(lambda: t.getcolslice("A", blc, trc, inc), lambda: np.array(mapped()[cut]), count))


def run(root, count):
    print(f"{'read':<46} {'ratio':>6} {'range':^13} {'ours ms':>9} {'numpy ms':>9}")
    cube(root, count)
    standard(root, count)
    print(f"(cores: {os.cpu_count()}, load average: {os.getloadavg()[0]:.1f})")


def main():
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 9
    if len(sys.argv) > 1:
        os.makedirs(sys.argv[1], exist_ok=True)
        run(sys.argv[1], count)
        return
    with tempfile.TemporaryDirectory() as root:
        run(root, count)


if __name__ == "__main__":
    main()
