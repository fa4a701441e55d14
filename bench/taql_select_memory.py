"""Peak resident size of a TaQL `SELECT * FROM $1 WHERE ...` against the
bytes it selects, and its time against NumPy masking the same bytes (a
memmap of each column) and writing them with `tofile`, in the same run.

    python bench/taql_select_memory.py [directory] [rows]

The table: TIME and a DATA column from `makearrcoldesc("DATA", 0j,
shape=[64, 4], valuetype="complex")` (default manager), filled in chunks;
the statement selects every other row (TIME < half the rows, 2,056 bytes a
row), so 2,000,000 rows (the default) give a 2.06 GB result.  Each
statement runs in a child process of its own, whose peak resident size
(VmHWM) is read before and after it.
"""
import json
import os
import subprocess
import sys
import tempfile
import time

import numpy as np

import quorvel

tables = quorvel.tables
CHUNK = 50_000

CHILD = r"""
import json, sys, time
import numpy as np
import quorvel

def hwm():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024

path, half, out, what = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
t = quorvel.tables.table(path, readonly=True)
if what == "numpy":
    import os
    root = os.path.dirname(path)
    time_col = np.load(os.path.join(root, "TIME.npy"), mmap_mode="r")
    data = np.load(os.path.join(root, "DATA.npy"), mmap_mode="r")
before = hwm()
start = time.perf_counter()
if what == "taql":
    r = quorvel.tables.taql(f"SELECT * FROM $1 WHERE TIME < {half}", [t])
    rows = r.nrows()
else:
    sel = np.asarray(time_col) < half
    with open(out, "wb") as f:
        np.asarray(time_col)[sel].tofile(f)
        data[sel].tofile(f)
    rows = int(sel.sum())
took = time.perf_counter() - start
print(json.dumps({"before": before, "after": hwm(), "took": took, "rows": rows}))
"""


def build(root, rows):
    path = os.path.join(root, "t")
    desc = tables.maketabdesc([tables.makescacoldesc("TIME", 0.0),
                               tables.makearrcoldesc("DATA", 0j, shape=[64, 4], valuetype="complex")])
    t = tables.table(path, desc, nrow=rows)
    rng = np.random.default_rng(58)
    tm = np.lib.format.open_memmap(os.path.join(root, "TIME.npy"), mode="w+", dtype=np.float64, shape=(rows,))
    dm = np.lib.format.open_memmap(os.path.join(root, "DATA.npy"), mode="w+", dtype=np.complex64,
                                   shape=(rows, 64, 4))
    for start in range(0, rows, CHUNK):
        n = min(CHUNK, rows - start)
        # every other row below half the rows: the selection is spread over the whole table
        tv = np.where(np.arange(start, start + n) % 2 == 0, 0.0, rows).astype(np.float64) + np.arange(n) % 7
        dv = (rng.standard_normal((n, 64, 4)) + 1j).astype(np.complex64)
        t.putcol("TIME", tv, start, n)
        t.putcol("DATA", dv, start, n)
        tm[start:start + n] = tv
        dm[start:start + n] = dv
        t.flush()
    del t, tm, dm
    return path


def child(path, half, out, what):
    done = subprocess.run([sys.executable, "-c", CHILD, path, str(half), out, what], check=True,
                          capture_output=True, text=True)
    return json.loads(done.stdout)


def run(root, rows):
    path = build(root, rows)
    half = rows // 2
    out = os.path.join(root, "out.bin")
    ours = child(path, half, out, "taql")
    base = child(path, half, out, "numpy")
    assert ours["rows"] == base["rows"]
    selected = ours["rows"] * (8 + 64 * 4 * 8)
    grown = ours["after"] - ours["before"]
    print(f"{rows} rows, {ours['rows']} selected: {selected / 1e9:.2f} GB of cells")
    print(f"SELECT * ... WHERE: peak resident size grew by {grown / 1e9:.2f} GB, "
          f"{grown / selected:.2f}x the selected bytes")
    print(f"time: {ours['took'] * 1e3:.0f} ms, NumPy mask + tofile {base['took'] * 1e3:.0f} ms, "
          f"ratio {ours['took'] / base['took']:.2f}")
    print(f"(cores: {os.cpu_count()}, load average: {os.getloadavg()[0]:.1f})", flush=True)
    os.remove(out)


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else None
    rows = int(sys.argv[2]) if len(sys.argv) > 2 else 2_000_000
    with tempfile.TemporaryDirectory(dir=root) as tmp:
        run(tmp, rows)


if __name__ == "__main__":
    main()
