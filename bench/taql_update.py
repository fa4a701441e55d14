"""UPDATE of scalar columns at 1,000,000 and 10,000,000 rows, about half
the rows selected by `WHERE K > 500` (K uniform over 0..999), against NumPy
doing the same on files of the same values (np.fromfile of the columns read,
the same assignment on the selected rows, tofile and fsync of the column
written).  Four statements: over the rows of `WHERE K > 500`,

  X = X + 1      Double column, Double arithmetic
  N = N + 1      Int column, integer arithmetic checked for overflow and the
                 result checked against Int's range
  N = X * 100    Double values into an Int column: truncated, each checked
                 against Int's range
and, over every row (no WHERE), X = X * 2, whose new cells the statement
hands its flush through a file a part at a time rather than holding them.

    python bench/taql_update.py [--manager IncrementalStMan] [directory] [rows ...]

The table's columns are in the builder's default manager (StandardStMan)
unless --manager names another.

Median of 5 per size, in one run.  Each UPDATE runs on a fresh copy
(synced to disk before the timing) of a table written once by a child
process, so that no writable store of it lives in this process (a statement reloads such a store after it changed
the table, which would be timed as well).
"""
import os
import shutil
import subprocess
import sys
import tempfile

import numpy as np

import quorvel
from taql_write import median_time

tables = quorvel.tables
REPEAT = 5
SIZES = [1_000_000, 10_000_000]


# (label, statement, column written, NumPy doing the same to the arrays)
CASES = [
    ("X = X + 1", "UPDATE $1 SET X = X + 1 WHERE K > 500", "X",
     lambda c, sel: c["X"].__setitem__(sel, c["X"][sel] + 1)),
    ("N = N + 1", "UPDATE $1 SET N = N + 1 WHERE K > 500", "N",
     lambda c, sel: c["N"].__setitem__(sel, c["N"][sel] + 1)),
    ("N = X * 100", "UPDATE $1 SET N = X * 100 WHERE K > 500", "N",
     lambda c, sel: c["N"].__setitem__(sel, (c["X"][sel] * 100).astype(np.int32))),
    ("X = X * 2 all", "UPDATE $1 SET X = X * 2", "X",
     lambda c, sel: c["X"].__setitem__(slice(None), c["X"] * 2)),
]
DTYPES = {"K": np.int32, "X": np.float64, "N": np.int32}
MANAGER = os.environ.get("QV_BENCH_MANAGER", "")


def write_table(path, root):
    cols = {name: np.fromfile(os.path.join(root, name + ".bin"), dtype=dt) for name, dt in DTYPES.items()}
    kw = {"datamanagertype": MANAGER} if MANAGER else {}
    desc = tables.maketabdesc([tables.makescacoldesc("K", 0, **kw), tables.makescacoldesc("X", 0.0, **kw),
                               tables.makescacoldesc("N", 0, **kw)])
    w = tables.table(path, desc, nrow=len(cols["K"]))
    for name, values in cols.items():
        w.putcol(name, values)
    w.flush()


def run_size(root, rows):
    rng = np.random.default_rng(44)
    cols = {"K": rng.integers(0, 1000, rows).astype(np.int32), "X": rng.standard_normal(rows),
            "N": rng.integers(-1000, 1000, rows).astype(np.int32)}
    for name, values in cols.items():
        values.tofile(os.path.join(root, name + ".bin"))
    pristine, work = os.path.join(root, "pristine"), os.path.join(root, "work")
    shutil.rmtree(pristine, ignore_errors=True)
    writer = ("import sys; sys.path.insert(0, sys.argv[1]); import taql_update as b; "
              "b.write_table(sys.argv[2], sys.argv[3])")
    subprocess.run([sys.executable, "-c", writer, os.path.dirname(os.path.abspath(__file__)), pristine,
                    root], check=True)

    def fresh():
        shutil.rmtree(work, ignore_errors=True)
        shutil.copytree(pristine, work)
        # On disk before the clock starts, as NumPy's files are: the statement's
        # own sync must not write the copy as well.
        for name in os.listdir(work):
            fd = os.open(os.path.join(work, name), os.O_RDONLY)
            os.fsync(fd)
            os.close(fd)
        return tables.table(work, readonly=True, lockoptions="usernoread")

    for label, statement, target, assign in CASES:
        def ours(t):
            tables.taql(statement, [t])

        def numpy_update(_):
            c = {name: np.fromfile(os.path.join(root, name + ".bin"), dtype=dt)
                 for name, dt in DTYPES.items() if name == "K" or name in statement}
            assign(c, c["K"] > 500)
            with open(os.path.join(root, target + ".out"), "wb") as f:
                c[target].tofile(f)
                f.flush()
                os.fsync(f.fileno())

        t = fresh()
        ours(t)
        del t
        expect = {name: values.copy() for name, values in cols.items()}
        assign(expect, cols["K"] > 500)
        assert np.array_equal(tables.table(work, readonly=True).getcol(target), expect[target])

        q = median_time(fresh, ours, REPEAT)
        a = median_time(lambda: None, numpy_update, REPEAT)
        print(f"{rows:>10} {label:>12} {q * 1e3:>10.1f} {a * 1e3:>10.1f} {q / a:>7.2f}", flush=True)
    shutil.rmtree(work, ignore_errors=True)
    shutil.rmtree(pristine, ignore_errors=True)


def main():
    args = sys.argv[1:]
    if args[:1] == ["--manager"]:
        # Through the environment, so that the child that writes the table sees it too.
        os.environ["QV_BENCH_MANAGER"] = args[1]
        globals()["MANAGER"] = args[1]
        args = args[2:]
    root = args[0] if args else None
    sizes = [int(n) for n in args[1:]] or SIZES
    print(f"{'rows':>10} {'statement':>12} {'UPDATE ms':>10} {'numpy ms':>10} {'ratio':>7}")
    if root:
        for rows in sizes:
            run_size(root, rows)
    else:
        with tempfile.TemporaryDirectory() as tmp:
            for rows in sizes:
                run_size(tmp, rows)


if __name__ == "__main__":
    main()
