"""UPDATE of cells that are not fixed-width, at two sizes each: peak
resident growth and time against NumPy doing the same work on the same
bytes in the same run.

- texts: `UPDATE $1 SET s = upper(s)` over texts of 16 bytes, against
  NumPy's `np.char.upper` of the same texts as a fixed-width array and
  `tofile` + fsync of the result;
- arrays of changing shape: `UPDATE $1 SET A = A` over Double cells of
  [1..40, 16], against NumPy copying the cells' bytes with `tofile` + fsync;
- records: `UPDATE $1 SET q = r` over records of up to 100 Doubles and a
  text, against NumPy writing the stored column file's bytes (the records'
  texts) with `tofile` + fsync.

Tables as users make them: `maketabdesc` (or a dict description) of the
builders' default manager (StandardStMan), filled with `putcol` or
`putcell`.  Each UPDATE runs on a fresh copy in a child process, which
reports VmHWM after minus VmRSS before; every result is read back and
compared.

    python bench/taql_update_cells.py [directory]
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

import numpy as np

from quorvel import tables
from taql_select_memory import CHILD_HEAD

CHILD = CHILD_HEAD + r"""
from quorvel import tables
t = tables.table(sys.argv[1])
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")  # the peak from here on
before = status("VmRSS:")
start = time.perf_counter()
tables.taql(sys.argv[2], [t])
t.close()
print(json.dumps({"seconds": time.perf_counter() - start, "growth": status("VmHWM:") - before}))
"""


def run_child(path, statement):
    out = subprocess.run([sys.executable, "-c", CHILD, path, statement], capture_output=True, text=True, check=True)
    return json.loads(out.stdout.splitlines()[-1])


def synced_tofile(array, path):
    with open(path, "wb") as f:
        array.tofile(f)
        f.flush()
        os.fsync(f.fileno())


def texts_case(root, n):
    path = os.path.join(root, "texts")
    texts = np.char.add("text-", np.char.zfill(np.arange(n).astype(str), 11))
    t = tables.table(path, tables.maketabdesc([tables.makescacoldesc("s", "")]), nrow=n)
    t.putcol("s", texts)
    t.flush()
    t.close()
    raw = texts.astype("S16")

    def numpy_same():
        synced_tofile(np.char.upper(raw), os.path.join(root, "numpy.out"))

    def check(got_path):
        got = tables.table(got_path, readonly=True).getcol("s")
        assert got[0] == "TEXT-00000000000" and got[-1] == f"TEXT-{n - 1:011d}" and len(got) == n

    return path, "UPDATE $1 SET s = upper(s)", raw.nbytes, numpy_same, check


def arrays_case(root, n):
    path = os.path.join(root, "arrays")
    rng = np.random.default_rng(19)
    cells = [rng.standard_normal((m, 16)) for m in rng.integers(1, 41, n).tolist()]
    t = tables.table(path, tables.maketabdesc([tables.makearrcoldesc("A", 0.0, ndim=2)]), nrow=n)
    for row, cell in enumerate(cells):
        t.putcell("A", row, cell)
    t.flush()
    t.close()
    nbytes = sum(cell.nbytes for cell in cells)

    def numpy_same():
        synced_tofile(np.concatenate([cell.ravel() for cell in cells]), os.path.join(root, "numpy.out"))

    def check(got_path):
        got = tables.table(got_path, readonly=True)
        for row in (0, n // 2, n - 1):
            assert np.array_equal(got.getcell("A", row), cells[row])

    return path, "UPDATE $1 SET A = A", nbytes, numpy_same, check


def records_case(root, n):
    path = os.path.join(root, "records")
    rng = np.random.default_rng(31)
    records = [{"a": row, "x": rng.standard_normal(int(rng.integers(1, 100))), "s": f"row {row}"} for row in range(n)]
    t = tables.table(path, {"r": {"valueType": "record"}, "q": {"valueType": "record"}}, n)
    t.putcol("r", records)
    t.flush()
    t.close()
    stored = np.concatenate([np.fromfile(os.path.join(path, name), dtype=np.uint8)
                             for name in sorted(os.listdir(path)) if name.startswith("table.f")])

    def numpy_same():
        synced_tofile(stored.copy(), os.path.join(root, "numpy.out"))

    def check(got_path):
        got = tables.table(got_path, readonly=True)
        for row in (0, n // 2, n - 1):
            assert np.array_equal(got.getcell("q", row)["x"], records[row]["x"])

    return path, "UPDATE $1 SET q = r", stored.nbytes, numpy_same, check


CASES = [("texts", texts_case, [2_000_000, 8_000_000]), ("arrays", arrays_case, [40_000, 160_000]),
         ("records", records_case, [30_000, 120_000])]


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else None
    with tempfile.TemporaryDirectory(dir=root) as tmp:
        print(f"{'case':>8} {'cells':>10} {'MB':>8} {'growth MB':>10} {'x bytes':>8} {'UPDATE s':>9} {'numpy s':>8} "
              f"{'ratio':>6}")
        for label, make, sizes in CASES:
            for n in sizes:
                pristine, statement, nbytes, numpy_same, check = make(tmp, n)
                work = os.path.join(tmp, "work")
                runs = []
                for _ in range(3):
                    shutil.rmtree(work, ignore_errors=True)
                    shutil.copytree(pristine, work)
                    runs.append(run_child(work, statement))
                check(work)
                numpy_times = []
                for _ in range(3):
                    start = time.perf_counter()
                    numpy_same()
                    numpy_times.append(time.perf_counter() - start)
                ours = sorted(r["seconds"] for r in runs)[1]
                growth = max(r["growth"] for r in runs)
                base = sorted(numpy_times)[1]
                print(f"{label:>8} {n:>10,} {nbytes / 1e6:>8.0f} {growth / 1e6:>10.1f} {growth / nbytes:>8.2f} "
                      f"{ours:>9.2f} {base:>8.2f} {ours / base:>6.2f}", flush=True)
                shutil.rmtree(work, ignore_errors=True)
                shutil.rmtree(pristine, ignore_errors=True)


if __name__ == "__main__":
    main()
