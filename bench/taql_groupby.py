"""GROUPBY of a numeric key with one-pass aggregates:
`SELECT K, GMEAN(X), GCOUNT() FROM $1 GROUPBY K` (and GSUM, GMIN, GMAX)
over 1,000 groups, and of an expression key (`GROUPBY S % 1000`, S the row
number), against NumPy reading the same two columns and grouping
with np.unique + np.bincount, and, when the duckdb module is importable
(requirements-bench.txt), DuckDB on one thread over the same arrays already
in memory.  Median of 5, in one run.

    python bench/taql_groupby.py [directory] [rows]

2,000,000 rows by default (pass 10000000 for the issue's size).
"""
import os

import numpy as np

import quorvel
from raw_fill import median  # five runs after a warm-up
from taql_ms_select import main_with

tables = quorvel.tables
GROUPS = 1000


def run(root, rows):
    rng = np.random.default_rng(44)
    k = rng.integers(0, GROUPS, rows).astype(np.int32)
    x = rng.standard_normal(rows)
    path = os.path.join(root, "g")
    desc = tables.maketabdesc([tables.makescacoldesc("K", 0), tables.makescacoldesc("X", 0.0),
                               tables.makescacoldesc("S", 0)])
    w = tables.table(path, desc, nrow=rows)
    w.putcol("K", k)
    w.putcol("X", x)
    w.putcol("S", np.arange(rows, dtype=np.int32))
    w.flush()
    del w
    t = tables.table(path, readonly=True)

    def numpy_mean_count():
        kk = t.getcol("K")
        xx = t.getcol("X")
        keys, inverse, counts = np.unique(kk, return_inverse=True, return_counts=True)
        return keys, np.bincount(inverse, weights=xx) / counts, counts

    def numpy_sum_min_max():
        kk = t.getcol("K")
        xx = t.getcol("X")
        keys, inverse = np.unique(kk, return_inverse=True)
        mins = np.full(len(keys), np.inf)
        maxs = np.full(len(keys), -np.inf)
        np.minimum.at(mins, inverse, xx)
        np.maximum.at(maxs, inverse, xx)
        return keys, np.bincount(inverse, weights=xx), mins, maxs

    def ours(query, names):
        def fn():
            r = tables.taql(query, [t])
            out = [r.getcol(n) for n in names]
            del r
            return out
        return fn

    q1 = "SELECT K, GMEAN(X) AS M, GCOUNT() AS N FROM $1 GROUPBY K"
    kk, mean, count = ours(q1, ["K", "M", "N"])()
    order = np.argsort(kk)
    keys, want_mean, want_count = numpy_mean_count()
    assert np.array_equal(kk[order], keys) and np.array_equal(count[order], want_count)
    assert np.allclose(mean[order], want_mean, rtol=1e-12, atol=1e-12)
    q2 = "SELECT K, GSUM(X) AS S, GMIN(X) AS LO, GMAX(X) AS HI FROM $1 GROUPBY K"

    print(f"{rows} rows, {GROUPS} groups")
    print(f"{'statement':<44} {'ours ms':>9} {'base ms':>9} {'ratio':>7}")
    ours1 = median(ours(q1, ["K", "M", "N"]))
    base1 = median(numpy_mean_count)
    print(f"{'GMEAN, GCOUNT vs np.unique + np.bincount':<44} {ours1 * 1e3:>9.1f} {base1 * 1e3:>9.1f} "
          f"{ours1 / base1:>7.2f}", flush=True)
    ours2 = median(ours(q2, ["K", "S", "LO", "HI"]))
    base2 = median(numpy_sum_min_max)
    print(f"{'GSUM, GMIN, GMAX vs np.unique + bincount/at':<44} {ours2 * 1e3:>9.1f} {base2 * 1e3:>9.1f} "
          f"{ours2 / base2:>7.2f}", flush=True)
    q3 = "SELECT S % 1000 AS K, GSUM(X) AS TOTAL FROM $1 GROUPBY S % 1000"

    def numpy_expr_sum():
        ss = t.getcol("S")
        xx = t.getcol("X")
        return np.arange(GROUPS), np.bincount(ss % GROUPS, weights=xx)
    got_k, got_s = ours(q3, ["K", "TOTAL"])()
    want_k, want_s = numpy_expr_sum()
    assert np.array_equal(got_k, want_k) and np.allclose(got_s, want_s, rtol=1e-12, atol=1e-9)
    ours3 = median(ours(q3, ["K", "TOTAL"]))
    base3 = median(numpy_expr_sum)
    print(f"{'GSUM by S % 1000 vs getcol + np.bincount':<44} {ours3 * 1e3:>9.1f} {base3 * 1e3:>9.1f} "
          f"{ours3 / base3:>7.2f}", flush=True)
    try:
        import duckdb
    except ImportError:
        print("(duckdb is not importable: its line is left out; pip install -r requirements-bench.txt to add it)")
        return
    con = duckdb.connect()
    con.execute("SET threads TO 1")
    arrays = {"K": t.getcol("K"), "X": t.getcol("X")}
    con.register("g", arrays)

    def duck():
        return con.execute("SELECT K, AVG(X), COUNT(*) FROM g GROUP BY K").fetchnumpy()
    base3 = median(duck)
    print(f"{'GMEAN, GCOUNT vs DuckDB (one thread, in memory)':<44} {ours1 * 1e3:>9.1f} {base3 * 1e3:>9.1f} "
          f"{ours1 / base3:>7.2f}", flush=True)

    def duck_sum_min_max():
        return con.execute("SELECT K, SUM(X), MIN(X), MAX(X) FROM g GROUP BY K").fetchnumpy()
    base4 = median(duck_sum_min_max)
    print(f"{'GSUM, GMIN, GMAX vs DuckDB (one thread)':<44} {ours2 * 1e3:>9.1f} {base4 * 1e3:>9.1f} "
          f"{ours2 / base4:>7.2f}", flush=True)


if __name__ == "__main__":
    main_with(run, 2_000_000)
