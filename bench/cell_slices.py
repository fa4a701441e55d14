"""Time slices of large cells (getcellslice, getcolslice of one row), whole
cells (getcell) and image rasters (images.getdata) against NumPy copying the
same elements from a fresh np.memmap of the same bytes, side by side in one
run:

- image tables made the way users make them, by images.image(path,
  shape=...) and putdata (a TiledShapeStMan whose one tile holds the whole
  raster): a [16, 2048, 2048] float32 cube cut to one plane, a
  [16, 1, 2048] strip, a [16, 256, 256] box and the whole cell through
  getcellslice, the box through getcolslice, the whole cell through
  getcell; 1024 x 1024, 2048 x 2048 and 4096 x 4096 rasters through
  getcell and images.getdata;
- a StandardStMan column of [512, 512] float64 cells (the default manager,
  its cells in the indirect-array file): one row, a [512, 1] column strip,
  a [256, 256] box and the whole cell through getcellslice, the whole cell
  through getcell and getcolslice.

The NumPy side maps the data file anew on every run (as reading a file
does) and copies the elements out of the map with np.array.

    python bench/cell_slices.py [directory]

Prints medians over repeated runs (after one warm-up run, so the page cache
is warm), the ratio to NumPy and the time above it.  The target: each read
at most 1.3x NumPy, or at most 0.2 ms above it for reads under 1 MB.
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


def median(fn, budget=0.6):
    fn()  # warm the page cache
    start = time.perf_counter()
    fn()
    once = max(time.perf_counter() - start, 1e-6)
    repeat = int(min(max(budget / once, 5), 201))
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def mapped(path, dtype, shape, offset=0):
    return lambda: np.memmap(path, dtype=dtype, mode="r", offset=offset, shape=shape)


def line(label, ours, base, nbytes):
    above = (ours - base) * 1e3
    ok = ours <= 1.3 * base or (nbytes < (1 << 20) and above <= 0.2)
    print(f"{label:<44} {ours * 1e3:>10.3f} {base * 1e3:>10.3f} {ours / base:>7.2f} {above:>9.3f}"
          f"  {'ok' if ok else 'SLOW'}", flush=True)


def cube(root):
    shape = (16, 2048, 2048)
    raster = np.random.default_rng(1).standard_normal(shape).astype(np.float32)
    path = os.path.join(root, "cube.im")
    img = images.image(path, shape=list(shape))
    img.putdata(raster)
    del img
    t = tables.table(path, readonly=True)
    column = t.colnames()[0]
    tiles = mapped(data_file(path), np.float32, shape)
    cases = [
        ("plane [5, :, :]", [5, 0, 0], [5, 2047, 2047], lambda m: m[5:6]),
        ("strip [:, 700, :]", [0, 700, 0], [15, 700, 2047], lambda m: m[:, 700:701]),
        ("box [:, 256:512, 1024:1280]", [0, 256, 1024], [15, 511, 1279], lambda m: m[:, 256:512, 1024:1280]),
        ("whole cell", [0, 0, 0], [15, 2047, 2047], lambda m: m),
    ]
    for label, blc, trc, cut in cases:
        want = cut(raster)
        assert np.array_equal(t.getcellslice(column, 0, blc, trc), want)
        line(f"cube getcellslice {label}", median(lambda: t.getcellslice(column, 0, blc, trc)),
             median(lambda: np.array(cut(tiles()))), want.nbytes)
    box = ([0, 256, 1024], [15, 511, 1279])
    assert np.array_equal(t.getcolslice(column, *box)[0], raster[:, 256:512, 1024:1280])
    line("cube getcolslice box", median(lambda: t.getcolslice(column, *box)),
         median(lambda: np.array(tiles()[:, 256:512, 1024:1280])), 16 * 256 * 256 * 4)
    line("cube getcell", median(lambda: t.getcell(column, 0)), median(lambda: np.array(tiles())), raster.nbytes)


def planes(root):
    for n in (1024, 2048, 4096):
        raster = np.random.default_rng(n).standard_normal((n, n)).astype(np.float32)
        path = os.path.join(root, f"plane{n}.im")
        img = images.image(path, shape=[n, n])
        img.putdata(raster)
        del img
        img = images.image(path)
        t = tables.table(path, readonly=True)
        column = t.colnames()[0]
        assert np.array_equal(img.getdata(), raster) and np.array_equal(t.getcell(column, 0), raster)
        tiles = mapped(data_file(path), np.float32, (n, n))
        base = median(lambda: np.array(tiles()))
        line(f"{n} x {n} getcell", median(lambda: t.getcell(column, 0)), base, raster.nbytes)
        line(f"{n} x {n} images.getdata", median(img.getdata), base, raster.nbytes)


def standard(root):
    nrow, n = 16, 512
    cells = np.random.default_rng(2).standard_normal((nrow, n, n))
    path = os.path.join(root, "ssm")
    desc = tables.maketabdesc([tables.makearrcoldesc("A", 0.0, shape=[n, n])])
    with tables.table(path, desc, nrow=nrow) as w:
        w.putcol("A", cells)
    t = tables.table(path, readonly=True)
    row = 9
    stored = data_file(path)
    with open(stored, "rb") as f:
        offset = f.read().find(cells[row].tobytes())
    assert offset > 0
    cell = mapped(stored, np.float64, (n, n), offset)
    cases = [
        ("row [100, :]", [100, 0], [100, n - 1], lambda m: m[100:101]),
        ("column strip [:, 300]", [0, 300], [n - 1, 300], lambda m: m[:, 300:301]),
        ("box [128:384, 64:320]", [128, 64], [383, 319], lambda m: m[128:384, 64:320]),
        ("whole cell", [0, 0], [n - 1, n - 1], lambda m: m),
    ]
    for label, blc, trc, cut in cases:
        want = cut(cells[row])
        assert np.array_equal(t.getcellslice("A", row, blc, trc), want)
        line(f"ssm getcellslice {label}", median(lambda: t.getcellslice("A", row, blc, trc)),
             median(lambda: np.array(cut(cell()))), want.nbytes)
    box = ([128, 64], [383, 319])
    assert np.array_equal(t.getcolslice("A", *box, [], row, 1)[0], cells[row, 128:384, 64:320])
    line("ssm getcolslice box, one row", median(lambda: t.getcolslice("A", *box, [], row, 1)),
         median(lambda: np.array(cell()[128:384, 64:320])), 256 * 256 * 8)
    line("ssm getcell", median(lambda: t.getcell("A", row)), median(lambda: np.array(cell())), n * n * 8)


def run(root):
    print(f"{'read':<44} {'ours ms':>10} {'numpy ms':>10} {'ratio':>7} {'above ms':>9}")
    cube(root)
    planes(root)
    standard(root)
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
