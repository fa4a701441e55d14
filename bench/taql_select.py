"""Time `SELECT * FROM $1 WHERE TIME > x ORDERBY TIME` (half the rows pass)
against NumPy doing the same work on the same two Double columns: read both
columns, mask, argsort, take, and write the two result arrays into a new
directory.  Both in one run, median of 5, at 20,000 and 1,000,000 rows.

    python bench/taql_select.py [directory]

Prints, per size, quorvel's time, NumPy's time and their ratio.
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
SIZES = [20_000, 1_000_000]
REPEAT = 5


def median_time(fn):
    times = []
    for _ in range(REPEAT):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def run(root):
    print(f"{'rows':>10} {'quorvel s':>10} {'numpy s':>10} {'ratio':>8}")
    for rows in SIZES:
        path = os.path.join(root, f"t{rows}")
        rng = np.random.default_rng(rows)
        time_col = rng.permutation(rows).astype(np.float64)
        data_col = rng.random(rows)
        desc = tables.maketabdesc([tables.makescacoldesc("TIME", 0.0),
                                   tables.makescacoldesc("DATA", 0.0)])
        w = tables.table(path, desc, nrow=rows)
        w.putcol("TIME", time_col)
        w.putcol("DATA", data_col)
        w.flush()
        t = tables.table(path, readonly=True)
        cut = rows / 2 - 0.5
        query = f"SELECT * FROM $1 WHERE TIME > {cut} ORDERBY TIME"

        def ours():
            r = tables.taql(query, [t])
            assert r.nrows() == rows // 2
            del r

        out = os.path.join(root, "numpy-out")

        def numpy_same():
            tm = t.getcol("TIME")
            dt = t.getcol("DATA")
            mask = tm > cut
            tm, dt = tm[mask], dt[mask]
            order = np.argsort(tm, kind="stable")
            tm, dt = tm[order], dt[order]
            os.mkdir(out)
            np.save(os.path.join(out, "TIME.npy"), tm)
            np.save(os.path.join(out, "DATA.npy"), dt)
            shutil.rmtree(out)

        check = tables.taql(query, [t])
        expect = np.sort(time_col[time_col > cut])
        assert np.array_equal(check.getcol("TIME"), expect)
        del check
        q = median_time(ours)
        n = median_time(numpy_same)
        print(f"{rows:>10} {q:>10.4f} {n:>10.4f} {q / n:>8.2f}")


def main():
    if len(sys.argv) > 1:
        run(sys.argv[1])
    else:
        with tempfile.TemporaryDirectory() as root:
            run(root)


if __name__ == "__main__":
    main()
