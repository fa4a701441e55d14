"""Time the TaQL write statements against reading and rewriting the same
columns through the table API, on a 1,000,000-row table of four scalar
columns (k Int, x Double, y Double, n Int64), in one run, median of 3:

  UPDATE $1 SET x = x + 1 WHERE k > 0     vs  getcol k, x; x[k > 0] += 1;
                                              putcol x; flush
  DELETE FROM $1 WHERE k % 2 == 0         vs  getcol of the four columns,
                                              the odd-k rows put into a new
                                              table with putcol; flush

    python bench/taql_write.py [directory]

Prints, per statement, quorvel's time, the API's time and their ratio.  The
table is written anew before each timing by a child process, so that no
writable store of it lives in this one (a statement reloads such a store
after it changed the table, which would be timed as well).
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
ROWS = 1_000_000
REPEAT = 3
COLUMNS = [("k", 0, None), ("x", 0.0, None), ("y", 0.0, None), ("n", 0, "int64")]


def desc():
    return tables.maketabdesc([tables.makescacoldesc(name, sample, valuetype=vt) if vt
                               else tables.makescacoldesc(name, sample)
                               for name, sample, vt in COLUMNS])


def fill(path, values, nrow):
    w = tables.table(path, desc(), nrow=nrow)
    for name, _, _ in COLUMNS:
        w.putcol(name, values[name])
    w.flush()
    return w


def median_time(setup, fn, repeat=REPEAT):
    times = []
    for _ in range(repeat):
        arg = setup()
        start = time.perf_counter()
        fn(arg)
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def run(root):
    rng = np.random.default_rng(1)
    values = {"k": rng.integers(-5, 5, ROWS).astype(np.int32), "x": rng.random(ROWS),
              "y": rng.random(ROWS), "n": rng.integers(-2**40, 2**40, ROWS)}
    path = os.path.join(root, "t")
    copy = os.path.join(root, "copy")

    saved = os.path.join(root, "values.npz")
    np.savez(saved, **values)
    writer = ("import sys, numpy as np; sys.path.insert(0, sys.argv[1]); import taql_write as b; "
              "v = np.load(sys.argv[2]); b.fill(sys.argv[3], {k: v[k] for k in v.files}, b.ROWS)")

    def fresh():
        shutil.rmtree(path, ignore_errors=True)
        shutil.rmtree(copy, ignore_errors=True)
        subprocess.run([sys.executable, "-c", writer, os.path.dirname(os.path.abspath(__file__)), saved, path],
                       check=True)
        return tables.table(path, readonly=True, lockoptions="usernoread")

    def update_taql(t):
        tables.taql("UPDATE $1 SET x = x + 1 WHERE k > 0", [t])

    def update_api(_):
        w = tables.table(path, readonly=False, lockoptions="usernoread")
        k, x = w.getcol("k"), w.getcol("x")
        x[k > 0] += 1
        w.putcol("x", x)
        w.flush()

    def delete_taql(t):
        tables.taql("DELETE FROM $1 WHERE k % 2 == 0", [t])

    def delete_api(_):
        r = tables.table(path, readonly=True, lockoptions="usernoread")
        cols = {name: r.getcol(name) for name, _, _ in COLUMNS}
        keep = cols["k"] % 2 != 0
        fill(copy, {name: v[keep] for name, v in cols.items()}, int(keep.sum()))

    t = fresh()
    update_taql(t)
    expect = values["x"] + (values["k"] > 0)
    assert np.array_equal(tables.table(path, readonly=True).getcol("x"), expect)
    t = fresh()
    delete_taql(t)
    assert np.array_equal(tables.table(path, readonly=True).getcol("n"), values["n"][values["k"] % 2 != 0])

    print(f"{'statement':>8} {'quorvel s':>10} {'api s':>10} {'ratio':>8}")
    for name, ours, api in [("UPDATE", update_taql, update_api), ("DELETE", delete_taql, delete_api)]:
        q = median_time(fresh, ours)
        a = median_time(fresh, api)
        print(f"{name:>8} {q:>10.4f} {a:>10.4f} {q / a:>8.2f}")


def main():
    if len(sys.argv) > 1:
        run(sys.argv[1])
    else:
        with tempfile.TemporaryDirectory() as root:
            run(root)


if __name__ == "__main__":
    main()
