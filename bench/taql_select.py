"""Time `SELECT * FROM $1 WHERE TIME > x ORDERBY TIME` (half the rows pass)
against NumPy doing the same work on the same columns (TIME and DATA Double,
K Int, described by the description builders with their default managers):
read the columns, mask, argsort, take, and write the result arrays into a
new directory with tofile.  Also `SELECT K FROM $1 ORDERBY TIME` and
`SELECT * FROM $1` (NumPy: read and tofile every column), and, when the
duckdb module is importable, the first statement in DuckDB on one thread
over the same arrays in memory.  All in one run, median of 5, at 20,000,
1,000,000 and 10,000,000 rows (pass the sizes to choose others).

    python bench/taql_select.py [directory] [rows ...]

Prints, per size and statement, quorvel's time, the baseline's time and
their ratio.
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
SIZES = [20_000, 1_000_000, 10_000_000]
REPEAT = 5


def median_time(fn):
    times = []
    for _ in range(REPEAT):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def run(root):
    try:
        import duckdb
    except ImportError:
        duckdb = None
        print("(duckdb is not importable: its lines are left out; pip install -r requirements-bench.txt to add it)")
    print(f"{'rows':>10} {'statement':<34} {'quorvel s':>10} {'base s':>10} {'ratio':>8}")
    for rows in SIZES:
        path = os.path.join(root, f"t{rows}")
        rng = np.random.default_rng(rows)
        time_col = rng.permutation(rows).astype(np.float64)
        data_col = rng.random(rows)
        k_col = rng.integers(0, 1000, rows, dtype=np.int32)
        desc = tables.maketabdesc([tables.makescacoldesc("TIME", 0.0),
                                   tables.makescacoldesc("DATA", 0.0),
                                   tables.makescacoldesc("K", 0)])
        w = tables.table(path, desc, nrow=rows)
        w.putcol("TIME", time_col)
        w.putcol("DATA", data_col)
        w.putcol("K", k_col)
        w.flush()
        del w
        t = tables.table(path, readonly=True)
        cut = rows / 2 - 0.5
        query = f"SELECT * FROM $1 WHERE TIME > {cut} ORDERBY TIME"

        def ours():
            r = tables.taql(query, [t])
            assert r.nrows() == rows // 2
            del r

        out = os.path.join(root, "numpy-out")

        def write_out(columns):
            os.mkdir(out)
            for name, col in columns.items():
                col.tofile(os.path.join(out, name))
            shutil.rmtree(out)

        def numpy_same():
            tm = t.getcol("TIME")
            dt = t.getcol("DATA")
            k = t.getcol("K")
            mask = tm > cut
            tm, dt, k = tm[mask], dt[mask], k[mask]
            order = np.argsort(tm, kind="stable")
            write_out({"TIME": tm[order], "DATA": dt[order], "K": k[order]})

        def ours_k():
            r = tables.taql("SELECT K FROM $1 ORDERBY TIME", [t])
            assert r.nrows() == rows
            del r

        def numpy_k():
            order = np.argsort(t.getcol("TIME"), kind="stable")
            write_out({"K": t.getcol("K")[order]})

        def ours_all():
            r = tables.taql("SELECT * FROM $1", [t])
            assert r.nrows() == rows
            del r

        def numpy_all():
            write_out({name: t.getcol(name) for name in ("TIME", "DATA", "K")})

        check = tables.taql(query, [t])
        expect = np.sort(time_col[time_col > cut])
        assert np.array_equal(check.getcol("TIME"), expect)
        assert np.array_equal(check.getcol("K"), k_col[np.argsort(time_col)][time_col[np.argsort(time_col)] > cut])
        del check

        def line(label, q, n):
            print(f"{rows:>10} {label:<34} {q:>10.4f} {n:>10.4f} {q / n:>8.2f}", flush=True)

        q = median_time(ours)
        line("WHERE TIME > x ORDERBY TIME", q, median_time(numpy_same))
        line("K ORDERBY TIME", median_time(ours_k), median_time(numpy_k))
        line("* (whole table)", median_time(ours_all), median_time(numpy_all))
        if duckdb is not None:
            con = duckdb.connect()
            con.execute("SET threads TO 1")
            con.register("t", {"TIME": time_col, "DATA": data_col, "K": k_col})
            duck_query = f"SELECT * FROM t WHERE TIME > {cut} ORDER BY TIME"
            line("WHERE TIME > x ORDERBY TIME: duckdb", q, median_time(lambda: con.execute(duck_query).fetchnumpy()))
            con.close()
        t.close()
        shutil.rmtree(path)


def main():
    global SIZES
    if len(sys.argv) > 2:
        SIZES = [int(a) for a in sys.argv[2:]]
    if len(sys.argv) > 1:
        run(sys.argv[1])
    else:
        with tempfile.TemporaryDirectory() as root:
            run(root)


if __name__ == "__main__":
    main()
