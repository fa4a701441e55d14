"""Time the write paths against NumPy writing the same bytes, in one run.

    python bench/write_paths.py [directory]

One line per case: quorvel's time, the baseline's time and their ratio
(median of a few runs after a warm-up run).  Cases:

- putcol + flush of a 10M-row Double column against ndarray.tofile + fsync;
  beside it the extra peak memory of a child process doing the same
  (its peak resident size, reset before the
  putcol, less its size then), as a ratio against the column's bytes;
- flush of 100,000 cells patched at random rows of a 10M-row Double column
  against ndarray.tofile of the whole column, without and with fsync (the
  flush makes its bytes durable);
- a 100,000-row MeasurementSet-like table (TIME, ANTENNA1/2, UVW [3], DATA
  Complex [4, 64] and FLAG Bool [4, 64] tiled) created, filled and flushed
  against ndarray.tofile of the same arrays, without and with fsync.
"""
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np

import quorvel

tables = quorvel.tables
REPEAT = 3


def median(fn, setup=None, repeat=REPEAT):
    times = []
    for k in range(repeat + 1):
        if setup is not None:
            setup()
        start = time.perf_counter()
        fn()
        if k:  # the first run warms up
            times.append(time.perf_counter() - start)
    return statistics.median(times)


def line(label, ours, base, unit="ms"):
    print(f"{label:<52} {ours * 1e3:>10.2f} {base * 1e3:>10.2f} {ours / base:>7.2f}", flush=True)


def tofile(path, arrays, sync):
    with open(path, "wb") as f:
        for a in arrays:
            a.tofile(f)
        if sync:
            f.flush()
            os.fsync(f.fileno())


CHILD = """
import sys, numpy as np, quorvel

def status(key):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(key):
                return int(line.split()[1]) * 1024

t = quorvel.tables.table(sys.argv[1], readonly=False)
a = np.arange(int(sys.argv[2]), dtype=np.float64)
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")  # the peak starts again from the current size
before = status("VmRSS:")
t.putcol("D", a)
t.flush()
print(status("VmHWM:") - before)
"""


def putcol_flush(root):
    rows = 10_000_000
    path = os.path.join(root, "d10m")
    tables.table(path, tables.maketabdesc([tables.makescacoldesc("D", 0.0)]), nrow=rows).flush()
    t = tables.table(path, readonly=False)
    values = [np.arange(rows, dtype=np.float64) + k for k in range(REPEAT + 1)]
    it = iter(values * 2)

    def ours():
        t.putcol("D", next(it))
        t.flush()
    raw = os.path.join(root, "d10m.bin")
    line("putcol + flush Double 10M (vs tofile + fsync)", median(ours),
         median(lambda: tofile(raw, [values[0]], True)))
    assert np.array_equal(tables.table(path, readonly=True).getcol("D"), values[-1])
    del t
    out = subprocess.run([sys.executable, "-c", CHILD, path, str(rows)], check=True,
                         capture_output=True, text=True).stdout
    extra = int(out.split()[-1])
    print(f"{'  extra peak memory / column bytes':<52} {extra / 2**20:>9.1f}M {rows * 8 / 2**20:>9.1f}M "
          f"{extra / (rows * 8):>7.2f}", flush=True)
    return path


def patch_flush(root, path):
    rows = 10_000_000
    t = tables.table(path, readonly=False)
    rng = np.random.default_rng(7)
    whole = np.arange(rows, dtype=np.float64)

    def setup():
        for r in rng.choice(rows, 100_000, replace=False).tolist():
            t.putcell("D", r, -1.0)
    raw = os.path.join(root, "patch.bin")
    ours = median(t.flush, setup)
    line("flush of 100,000 patched cells of 10M (vs tofile)", ours,
         median(lambda: tofile(raw, [whole], False)))
    # The flush makes its bytes durable; so does this baseline.
    line("  the same (vs tofile + fsync)", ours, median(lambda: tofile(raw, [whole], True)))


def ms_like(root):
    rows = 100_000
    rng = np.random.default_rng(3)
    cols = {
        "TIME": np.arange(rows, dtype=np.float64),
        "ANTENNA1": (np.arange(rows) % 27).astype(np.int32),
        "ANTENNA2": (np.arange(rows) % 26).astype(np.int32),
        "UVW": rng.standard_normal((rows, 3)),
        "DATA": (rng.standard_normal((rows, 4, 64)) + 1j).astype(np.complex64),
        "FLAG": rng.random((rows, 4, 64)) < 0.1,
    }
    desc = tables.maketabdesc([
        tables.makescacoldesc("TIME", 0.0),
        tables.makescacoldesc("ANTENNA1", 0),
        tables.makescacoldesc("ANTENNA2", 0),
        tables.makearrcoldesc("UVW", 0.0, shape=[3]),
        tables.makearrcoldesc("DATA", 0j, shape=[4, 64], valuetype="complex",
                              datamanagertype="TiledShapeStMan", datamanagergroup="TSM_DATA"),
        tables.makearrcoldesc("FLAG", False, shape=[4, 64], datamanagertype="TiledShapeStMan",
                              datamanagergroup="TSM_FLAG"),
    ])
    path = os.path.join(root, "ms")

    def clear():
        shutil.rmtree(path, ignore_errors=True)

    def ours():
        t = tables.table(path, desc, nrow=rows)
        for name, values in cols.items():
            t.putcol(name, values)
        t.flush()
    raw = os.path.join(root, "ms.bin")
    took = median(ours, clear)
    line("MS-like 100,000 rows created and filled (vs tofile)", took,
         median(lambda: tofile(raw, list(cols.values()), False)))
    line("  the same (vs tofile + fsync)", took, median(lambda: tofile(raw, list(cols.values()), True)))
    t = tables.table(path, readonly=True)
    for name, values in cols.items():
        assert np.array_equal(t.getcol(name), values), name


def main():
    start = time.perf_counter()
    root = sys.argv[1] if len(sys.argv) > 1 else tempfile.mkdtemp(prefix="write_paths")
    os.makedirs(root, exist_ok=True)
    try:
        print(f"{'write':<52} {'ours ms':>10} {'numpy ms':>10} {'ratio':>7}")
        path = putcol_flush(root)
        patch_flush(root, path)
        ms_like(root)
    finally:
        if len(sys.argv) <= 1:
            shutil.rmtree(root, ignore_errors=True)
    print(f"(cores: {os.cpu_count()}, load average: {os.getloadavg()[0]:.1f}, "
          f"{time.perf_counter() - start:.0f} s)")


if __name__ == "__main__":
    main()
