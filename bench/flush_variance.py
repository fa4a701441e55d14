"""Whether every flush costs what the fast ones cost: two flushes run seven
times each, every run printed beside NumPy writing the same bytes durably in
the same round, then the medians, the ratios and the spread (slowest run over
fastest).

- UPDATE: `UPDATE $1 SET DATA = DATA + 1 WHERE K > 500` on a table of
  10,000,000 rows (K Int uniform over 0..999, DATA Double; default managers)
  opened read-only and handed as `$1`.  NumPy: fromfile of K and DATA, the
  same addition on the kept rows, tofile and fsync of DATA.
- MS fill: a MeasurementSet-like table of 200,000 rows (TIME in
  IncrementalStMan, ANTENNA1 and ANTENNA2 with the default manager, UVW [3],
  DATA [64, 4] complex and FLAG [64, 4] in TiledShapeStMan) made with its
  rows, filled by putcol in 10,000-row chunks and flushed.  NumPy: tofile and
  fsync of the six columns (FLAG as bits) and of their directory.

Each run is a child process of its own, timed inside it from the statement
to its return, whose peak growth (VmHWM less the resident size before the
statement) is printed too.  What the round before left behind (the previous
copy, the previous output) is removed and synced before the clock starts,
so that no run pays for the cleaning up of another.

    python bench/flush_variance.py [directory] [update rows] [fill rows]
"""
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile

import numpy as np

RUNS = 7
UPDATE_ROWS = 10_000_000
FILL_ROWS = 200_000
CHUNK = 10_000

CHILD = r"""
import json, os, sys, time
import numpy as np
sys.path.insert(0, {bench!r})
import flush_variance as b

def status(key):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(key):
                return int(line.split()[1]) * 1024

work = b.{work}
arg = work.prepare(*{args!r})
# The peak from here on: the inputs made above are not the run's.
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")
rss = status("VmRSS:")
start = time.perf_counter()
work.run(arg)
took = time.perf_counter() - start
print(json.dumps({{"seconds": took, "growth": status("VmHWM:") - rss}}))
"""


def in_child(work, *args):
    """Runs `work` (a class of this file) in a child process: its time and
    peak growth."""
    code = CHILD.format(bench=os.path.dirname(os.path.abspath(__file__)), work=work, args=args)
    out = subprocess.run([sys.executable, "-c", code], check=True, capture_output=True, text=True, timeout=600)
    return json.loads(out.stdout.strip().splitlines()[-1])


def synced_rmtree(path):
    shutil.rmtree(path, ignore_errors=True)
    os.sync()


def fsync_tree(path):
    for name in os.listdir(path):
        fd = os.open(os.path.join(path, name), os.O_RDONLY)
        os.fsync(fd)
        os.close(fd)
    fd = os.open(path, os.O_RDONLY)
    os.fsync(fd)
    os.close(fd)


def fsync_write(path, arrays):
    with open(path, "wb") as f:
        for a in arrays:
            a.tofile(f)
        f.flush()
        os.fsync(f.fileno())


class Update:
    """The statement on a fresh, synced copy of the table."""
    @staticmethod
    def prepare(work):
        from quorvel import tables
        return tables.table(work, readonly=True, lockoptions="usernoread")

    @staticmethod
    def run(t):
        from quorvel import tables
        tables.taql("UPDATE $1 SET DATA = DATA + 1 WHERE K > 500", [t])


class UpdateNumpy:
    @staticmethod
    def prepare(root):
        return root

    @staticmethod
    def run(root):
        k = np.fromfile(os.path.join(root, "K.bin"), dtype=np.int32)
        data = np.fromfile(os.path.join(root, "DATA.bin"), dtype=np.float64)
        keep = k > 500
        data[keep] += 1
        fsync_write(os.path.join(root, "DATA.out"), [data])


def fill_columns(rows):
    rng = np.random.default_rng(3)
    return {
        "TIME": np.repeat(np.arange(rows // 100 + 1, dtype=np.float64), 100)[:rows],
        "ANTENNA1": (np.arange(rows) % 27).astype(np.int32),
        "ANTENNA2": (np.arange(rows) % 26).astype(np.int32),
        "UVW": rng.standard_normal((rows, 3)),
        "DATA": (rng.standard_normal((rows, 64, 4)) + 1j).astype(np.complex64),
        "FLAG": rng.random((rows, 64, 4)) < 0.1,
    }


def fill_desc(tables):
    return tables.maketabdesc([
        tables.makescacoldesc("TIME", 0.0, datamanagertype="IncrementalStMan", datamanagergroup="ISM"),
        tables.makescacoldesc("ANTENNA1", 0),
        tables.makescacoldesc("ANTENNA2", 0),
        tables.makearrcoldesc("UVW", 0.0, shape=[3]),
        tables.makearrcoldesc("DATA", 0j, shape=[64, 4], valuetype="complex",
                              datamanagertype="TiledShapeStMan", datamanagergroup="TSM_DATA"),
        tables.makearrcoldesc("FLAG", False, shape=[64, 4], datamanagertype="TiledShapeStMan",
                              datamanagergroup="TSM_FLAG"),
    ])


class Fill:
    @staticmethod
    def prepare(path, rows):
        return path, fill_columns(rows)

    @staticmethod
    def run(arg):
        from quorvel import tables
        path, cols = arg
        rows = len(cols["TIME"])
        t = tables.table(path, fill_desc(tables), nrow=rows)
        for start in range(0, rows, CHUNK):
            n = min(CHUNK, rows - start)
            for name, values in cols.items():
                t.putcol(name, values[start:start + n], start, n)
        t.flush()


class FillNumpy(Fill):
    @staticmethod
    def run(arg):
        path, cols = arg
        os.makedirs(path, exist_ok=True)
        for name, a in cols.items():
            data = np.packbits(a, bitorder="little") if a.dtype == np.bool_ else a
            fsync_write(os.path.join(path, name), [data])
        fd = os.open(path, os.O_RDONLY)
        os.fsync(fd)
        os.close(fd)


def write_update_table(root, rows):
    rng = np.random.default_rng(44)
    np.asarray(rng.integers(0, 1000, rows), dtype=np.int32).tofile(os.path.join(root, "K.bin"))
    rng.standard_normal(rows).tofile(os.path.join(root, "DATA.bin"))
    pristine = os.path.join(root, "pristine")
    writer = ("import sys, numpy as np; from quorvel import tables; r = sys.argv[1]; "
              "d = tables.maketabdesc([tables.makescacoldesc('K', 0), tables.makescacoldesc('DATA', 0.0)]); "
              "t = tables.table(sys.argv[2], d, nrow=int(sys.argv[3])); "
              "t.putcol('K', np.fromfile(r + '/K.bin', dtype=np.int32)); "
              "t.putcol('DATA', np.fromfile(r + '/DATA.bin')); t.flush()")
    subprocess.run([sys.executable, "-c", writer, root, pristine, str(rows)], check=True, timeout=600)
    return pristine


def check_update(root, work):
    from quorvel import tables
    k = np.fromfile(os.path.join(root, "K.bin"), dtype=np.int32)
    data = np.fromfile(os.path.join(root, "DATA.bin"))
    data[k > 500] += 1
    assert np.array_equal(tables.table(work, readonly=True).getcol("DATA"), data)


def check_fill(path, rows):
    from quorvel import tables
    t = tables.table(path, readonly=True)
    for name, values in fill_columns(rows).items():
        assert np.array_equal(t.getcol(name), values), name


def report(label, ours, base):
    print(f"{label}")
    print(f"  {'run':>4} {'ours ms':>10} {'numpy ms':>10} {'ratio':>7} {'ours +MB':>9} {'numpy +MB':>10}")
    for i, (q, a) in enumerate(zip(ours, base)):
        print(f"  {i + 1:>4} {q['seconds'] * 1e3:>10.1f} {a['seconds'] * 1e3:>10.1f} "
              f"{q['seconds'] / a['seconds']:>7.2f} {q['growth'] / 2**20:>9.1f} {a['growth'] / 2**20:>10.1f}")
    qs = [r["seconds"] for r in ours]
    as_ = [r["seconds"] for r in base]
    mq, ma = statistics.median(qs), statistics.median(as_)
    print(f"  median {mq * 1e3:.1f} ms against NumPy {ma * 1e3:.1f} ms: {mq / ma:.2f}x; "
          f"slowest/fastest ours {max(qs) / min(qs):.2f}, NumPy {max(as_) / min(as_):.2f}", flush=True)


def run(root, update_rows, fill_rows):
    pristine = write_update_table(root, update_rows)
    work = os.path.join(root, "work")
    ours, base = [], []
    for i in range(RUNS + 1):
        synced_rmtree(work)
        shutil.copytree(pristine, work)
        fsync_tree(work)
        if os.path.exists(os.path.join(root, "DATA.out")):
            os.unlink(os.path.join(root, "DATA.out"))
            os.sync()
        q = in_child("Update", work)
        a = in_child("UpdateNumpy", root)
        if i == 0:
            check_update(root, work)
            continue  # the first round warms the caches and the files
        ours.append(q)
        base.append(a)
    report(f"UPDATE $1 SET DATA = DATA + 1 WHERE K > 500, {update_rows:,} rows", ours, base)
    synced_rmtree(work)
    synced_rmtree(pristine)

    path, raw = os.path.join(root, "ms"), os.path.join(root, "raw")
    ours, base = [], []
    for i in range(RUNS + 1):
        synced_rmtree(path)
        q = in_child("Fill", path, fill_rows)
        synced_rmtree(raw)
        a = in_child("FillNumpy", raw, fill_rows)
        if i == 0:
            check_fill(path, fill_rows)
            continue
        ours.append(q)
        base.append(a)
    report(f"MS-like fill, {fill_rows:,} rows in {CHUNK:,}-row chunks, flushed", ours, base)
    synced_rmtree(path)
    synced_rmtree(raw)
    print(f"(cores: {os.cpu_count()}, load average: {os.getloadavg()[0]:.1f})")


def main():
    update_rows = int(sys.argv[2]) if len(sys.argv) > 2 else UPDATE_ROWS
    fill_rows = int(sys.argv[3]) if len(sys.argv) > 3 else FILL_ROWS
    if len(sys.argv) > 1:
        os.makedirs(sys.argv[1], exist_ok=True)
        run(sys.argv[1], update_rows, fill_rows)
        return
    with tempfile.TemporaryDirectory() as root:
        run(root, update_rows, fill_rows)


if __name__ == "__main__":
    main()
