"""The per-cell statistics of TaQL and its text matching against NumPy and
Python's `re` doing the same work on the same data, in the same run, and
the memory a statement over a few rows of a large array column holds.

    python bench/taql_array_reductions.py [part] [directory] [rows] [text rows] [memory rows] [bool rows]

`part` is stats, bools, texts, memory or all (the default); each part alone runs
in under three minutes at the default sizes.

Statistics: a table of A, Double [64] cells, and F, Bool [64, 4] cells,
both from `makearrcoldesc` on the default manager, filled with `putcol` in
chunks (500,000 rows by default: 256 MB of A, 128 M flags).  NumPy reduces
the same cells memory-mapped from .npy files along the cell axes.  Each
statistic is timed as a result item (`SELECT max(A) AS v FROM $1`) and as a
condition (`SELECT rowid() ... WHERE max(A) > t`), the median of RUNS runs
after a warm-up, and its answer compared with NumPy's; then the result
alone (`SELECT 64 AS v`), which every one of them writes and reads back.

Bools: for each manager (StandardStMan, Direct, TiledColumnStMan,
TiledShapeStMan) a table of F, Bool [64, 4] cells, and on the default
manager a column of Bool cells of changing lengths (200 to 312), 200,000
rows by default; ANY, ALL, NTRUE and NFALSE of each cell as a result item
and as a condition against NumPy's reductions of the same values
memory-mapped (`reduceat` over the cells' starts).

Texts: a column of texts (`makescacoldesc`, default manager; 2,000,000 rows
by default), matched by LIKE and ~ against a compiled `re` pattern looping
over the same texts as a Python list.

Memory: for each manager (StandardStMan, Direct, TiledColumnStMan,
TiledShapeStMan), a table of s (the row number), A Double [128] (1 KiB a
cell) and F Bool [128], 300,000 rows by default (300 MB of A), and in a
child process of its own the peak resident growth (VmHWM) of
`SELECT nelements(A), sum(A), sum(ntrue(F)) FROM $1 WHERE s % 100 == 0`
(1 % of rows) against the kept cells' bytes and the column's.
"""
import json
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np

import quorvel

tables = quorvel.tables
taql = tables.taql
CHUNK = 20_000
RUNS = 5


def timed(f):
    f()  # warm-up: the page cache and the first allocation
    times = []
    for _ in range(RUNS):
        start = time.perf_counter()
        out = f()
        times.append(time.perf_counter() - start)
    return statistics.median(times), out


def build_arrays(root, rows):
    path = os.path.join(root, "arrays")
    desc = tables.maketabdesc([tables.makearrcoldesc("A", 0.0, shape=[64]),
                               tables.makearrcoldesc("F", False, shape=[64, 4])])
    t = tables.table(path, desc, nrow=rows)
    a = np.lib.format.open_memmap(os.path.join(root, "A.npy"), mode="w+", dtype=np.float64, shape=(rows, 64))
    f = np.lib.format.open_memmap(os.path.join(root, "F.npy"), mode="w+", dtype=np.bool_, shape=(rows, 64, 4))
    rng = np.random.default_rng(81)
    for first in range(0, rows, CHUNK):
        n = min(CHUNK, rows - first)
        av = rng.standard_normal((n, 64))
        av[rng.random(n) < 0.01, 0] = np.nan
        fv = rng.random((n, 64, 4)) < 0.999 ** rng.integers(1, 2000, (n, 1, 1))
        t.putcol("A", av, first, n)
        t.putcol("F", fv, first, n)
        a[first:first + n] = av
        f[first:first + n] = fv
    t.flush()
    t.close()
    del a, f
    return path


def same_answer(got, want):
    got, want = np.asarray(got), np.asarray(want)
    if got.dtype.kind == "f" or want.dtype.kind == "f":
        return np.allclose(got, want, rtol=1e-12, atol=0, equal_nan=True)
    return np.array_equal(got, want)


def statistics_part(root, rows):
    path = build_arrays(root, rows)
    t = tables.table(path, readonly=True)
    a = np.load(os.path.join(root, "A.npy"), mmap_mode="r")
    f = np.load(os.path.join(root, "F.npy"), mmap_mode="r")
    print(f"{rows} rows: A {a.nbytes / 1e6:.0f} MB of doubles, F {f.size / 1e6:.0f} M flags; "
          f"median of {RUNS} runs after a warm-up")
    # NaN: the language's MIN and MAX are NaN for a cell holding one, as NumPy's.
    cases = [
        ("max", "A", lambda: a.max(axis=1), 1.5),
        ("min", "A", lambda: a.min(axis=1), -1.5),
        ("sum", "A", lambda: a.sum(axis=1), 0.0),
        ("mean", "A", lambda: a.mean(axis=1), 0.0),
        ("nelements", "A", lambda: np.full(len(a), a.shape[1]), 10),
        ("ntrue", "F", lambda: np.count_nonzero(f.reshape(len(f), -1), axis=1), 200),
        ("nfalse", "F", lambda: f[0].size - np.count_nonzero(f.reshape(len(f), -1), axis=1), 50),
        ("any", "F", lambda: f.reshape(len(f), -1).any(axis=1), 0),
        ("all", "F", lambda: f.reshape(len(f), -1).all(axis=1), 0),
    ]
    for stat, col, numpy, threshold in cases:
        ours, got = timed(lambda: taql(f"SELECT {stat}({col}) AS v FROM $1", [t]).getcol("v"))
        base, want = timed(numpy)
        # Sums: over the sorted elements, NumPy's pairwise; equal to the last bits.
        ok = same_answer(got, want) if stat not in ("sum", "mean") else np.allclose(
            got, want, rtol=0, atol=1e-12 * np.nanmax(np.abs(a[:1000]).sum(axis=1)), equal_nan=True)
        print(f"SELECT {stat}({col}):  {ours * 1e3:8.1f} ms, NumPy {base * 1e3:8.1f} ms, "
              f"ratio {ours / base:5.2f}  {'same answers' if ok else 'ANSWERS DIFFER'}")
        ours, got = timed(lambda: taql(f"SELECT rowid() AS r FROM $1 WHERE {stat}({col}) > {threshold}",
                                       [t]).getcol("r"))
        base, want = timed(lambda: np.nonzero(np.asarray(numpy()) > threshold)[0])
        ok = np.array_equal(np.asarray(got, dtype=np.int64), want)
        print(f"WHERE {stat}({col}) > {threshold}: {ours * 1e3:8.1f} ms, NumPy {base * 1e3:8.1f} ms, "
              f"ratio {ours / base:5.2f}  {'same rows' if ok else 'ROWS DIFFER'} ({len(want)})", flush=True)
    # What every statement above pays beside its statistic: its result, a
    # table of one number per row, written and read back.  NumPy's
    # counterpart writes the same bytes to a file and reads them back.
    ours, got = timed(lambda: taql("SELECT 64 AS v FROM $1", [t]).getcol("v"))
    scratch = os.path.join(root, "result.bin")
    base, want = timed(lambda: (np.full(rows, 64).tofile(scratch), np.fromfile(scratch, dtype=np.int64))[1])
    print(f"a result of {rows} numbers, no cell read (SELECT 64):  {ours * 1e3:8.1f} ms, NumPy tofile+fromfile "
          f"{base * 1e3:8.1f} ms, ratio {ours / base:5.2f}  {'same' if np.array_equal(got, want) else 'DIFFER'}",
          flush=True)


def texts_part(root, rows):
    path = os.path.join(root, "texts")
    rng = np.random.default_rng(5)
    words = ["alpha", "beta", "gamma", "delta", "epsilon", "zeta", "eta", "theta"]
    picks = rng.integers(0, len(words), (rows, 3))
    texts = [f"{words[x]}_{n:07d}_{words[y]}.{words[z]}" for n, (x, y, z) in enumerate(picks)]
    t = tables.table(path, tables.maketabdesc([tables.makescacoldesc("S", "")]), nrow=rows)
    for first in range(0, rows, 200_000):
        t.putcol("S", texts[first:first + 200_000], first, min(200_000, rows - first))
    t.flush()
    t.close()
    t = tables.table(path, readonly=True)
    print(f"{rows} texts of about {sum(map(len, texts[:1000])) / 1000:.0f} bytes; "
          f"against a compiled re pattern looping over a list of the same texts")
    cases = [
        ("S LIKE 'gamma%'", r"gamma.*", "fullmatch"),
        ("S LIKE '%.zeta'", r".*\.zeta", "fullmatch"),
        ("S LIKE '%\\_00123%'", r".*_00123.*", "fullmatch"),
        ("S LIKE 'beta_00__5%eta'", r"beta.00..5.*eta", "fullmatch"),
        ("S ILIKE 'ALPHA%THETA'", r"alpha.*theta", "ifullmatch"),
        ("S ~ '^de.*a$'", r"^de.*a$", "search"),
        ("S ~ '00[12]7'", r"00[12]7", "search"),
        ("S ~ pattern('eta_*.zeta')", r"eta_.*\.zeta", "fullmatch"),
    ]
    for cond, pattern, how in cases:
        rx = re.compile(pattern, re.S | (re.I if how == "ifullmatch" else 0))
        match = rx.search if how == "search" else rx.fullmatch
        ours, got = timed(lambda: taql(f"SELECT rowid() AS r FROM $1 WHERE {cond}", [t]).getcol("r"))
        base, want = timed(lambda: [i for i, s in enumerate(texts) if match(s)])
        ok = np.array_equal(np.asarray(got, dtype=np.int64), np.asarray(want, dtype=np.int64))
        print(f"{cond:32s} {ours * 1e3:8.1f} ms, re loop {base * 1e3:8.1f} ms, ratio {ours / base:5.2f}  "
              f"{'same rows' if ok else 'ROWS DIFFER'} ({len(want)})", flush=True)


BOOL_MANAGERS = {
    "StandardStMan": {"shape": [64, 4]},
    "Direct": {"shape": [64, 4], "options": 5},
    "TiledColumnStMan": {"shape": [64, 4], "datamanagertype": "TiledColumnStMan", "datamanagergroup": "TC"},
    "TiledShapeStMan": {"ndim": 2, "datamanagertype": "TiledShapeStMan", "datamanagergroup": "TS"},
}


def bool_cases(stat, lengths, changing):
    """NumPy's ANY, ALL, NTRUE or NFALSE per cell from the cells' flat
    values and the first element of each (no cell empty): cells of one
    shape as rows of a 2-D view, as the statistics part does, cells of
    changing shapes by `reduceat`."""
    def run(flat, starts):
        if not changing:
            cells = flat.reshape(len(starts), -1)
            if stat in ("any", "all"):
                return cells.any(axis=1) if stat == "any" else cells.all(axis=1)
            ntrue = np.count_nonzero(cells, axis=1)
        elif stat in ("any", "all"):
            return (np.logical_or if stat == "any" else np.logical_and).reduceat(flat, starts)
        else:
            ntrue = np.add.reduceat(flat, starts, dtype=np.int64)
        return ntrue if stat == "ntrue" else lengths - ntrue
    return run


def bools_part(root, rows):
    """ANY, ALL, NTRUE and NFALSE of Bool cells on each manager, and of a
    column of changing shapes (the default manager) scanned whole."""
    rng = np.random.default_rng(18)
    print(f"{rows} rows of Bool cells per table; median of {RUNS} runs after a warm-up")
    layouts = [(name, dm, False) for name, dm in BOOL_MANAGERS.items()] + [("StandardStMan shapes", {"ndim": 1}, True)]
    for name, dm, changing in layouts:
        path = os.path.join(root, "bools_" + name.replace(" ", "_"))
        t = tables.table(path, tables.maketabdesc([tables.makearrcoldesc("F", False, **dm)]), nrow=rows)
        lengths = rng.integers(200, 313, rows) if changing else np.full(rows, 256)
        starts = np.concatenate([[0], np.cumsum(lengths)[:-1]])
        flat = np.lib.format.open_memmap(os.path.join(root, "flat.npy"), mode="w+", dtype=np.bool_,
                                         shape=(int(lengths.sum()),))
        for first in range(0, rows, CHUNK):
            n = min(CHUNK, rows - first)
            p = 0.999 ** rng.integers(1, 2000, n)
            if changing:
                for row in range(first, first + n):
                    cell = rng.random(int(lengths[row])) < p[row - first]
                    t.putcell("F", row, cell)
                    flat[starts[row]:starts[row] + lengths[row]] = cell
            else:
                cells = rng.random((n, 64, 4)) < p[:, None, None]
                t.putcol("F", cells, first, n)
                flat[starts[first]:starts[first] + n * 256] = cells.reshape(-1)
        t.flush()
        t.close()
        flat.flush()
        del flat
        flat = np.load(os.path.join(root, "flat.npy"), mmap_mode="r")
        t = tables.table(path, readonly=True)
        for stat, threshold in (("any", None), ("all", None), ("ntrue", 200), ("nfalse", 50)):
            numpy = bool_cases(stat, lengths, changing)
            ours, got = timed(lambda: taql(f"SELECT {stat}(F) AS v FROM $1", [t]).getcol("v"))
            base, want = timed(lambda: numpy(flat, starts))
            ok = np.array_equal(np.asarray(got), want)
            cond = f"{stat}(F)" if threshold is None else f"{stat}(F) > {threshold}"
            ours_w, rows_got = timed(lambda: taql(f"SELECT rowid() AS r FROM $1 WHERE {cond}", [t]).getcol("r"))
            base_w, rows_want = timed(lambda: np.nonzero(numpy(flat, starts) > (0 if threshold is None else threshold))[0])
            ok_w = np.array_equal(np.asarray(rows_got, dtype=np.int64), rows_want)
            print(f"{name:21s} {stat:6s} SELECT {ours * 1e3:7.1f} ms, NumPy {base * 1e3:7.1f} ms, ratio "
                  f"{ours / base:5.2f} {'same' if ok else 'DIFFER'};  WHERE {ours_w * 1e3:7.1f} ms, NumPy "
                  f"{base_w * 1e3:7.1f} ms, ratio {ours_w / base_w:5.2f} {'same' if ok_w else 'DIFFER'}", flush=True)
        t.close()
        del flat


MEMORY_CHILD = r"""
import json, sys
import numpy as np
import quorvel

def hwm():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024

t = quorvel.tables.table(sys.argv[1], readonly=True)
kept = np.arange(0, t.nrows(), 100)
a = np.stack([t.getcell("A", int(r)) for r in kept[:50]])
before = hwm()
r = quorvel.tables.taql(sys.argv[2], [t])
n = r.nrows()
after = hwm()
ok = bool(np.array_equal(r.getcol("n")[:50], [a.shape[1]] * 50) and np.allclose(r.getcol("s")[:50], a.sum(axis=1)))
print(json.dumps({"grown": after - before, "rows": n, "ok": ok}))
"""

MANAGERS = {
    "StandardStMan": {"shape": [128]},
    "Direct": {"shape": [128], "options": 5},
    "TiledColumnStMan": {"shape": [128], "datamanagertype": "TiledColumnStMan", "datamanagergroup": "TC"},
    "TiledShapeStMan": {"ndim": 1, "datamanagertype": "TiledShapeStMan", "datamanagergroup": "TS"},
}


def memory_part(root, rows):
    statement = "SELECT nelements(A) AS n, sum(A) AS s, sum(ntrue(F)) AS c FROM $1 WHERE s % 100 == 0"
    print(f"{statement}\n{rows} rows, 1 KiB cells of A: peak growth in a child (VmHWM)")
    rng = np.random.default_rng(9)
    for name, dm in MANAGERS.items():
        path = os.path.join(root, "mem_" + name)
        fdm = {**dm, "datamanagergroup": dm["datamanagergroup"] + "F"} if "datamanagergroup" in dm else dm
        t = tables.table(path, tables.maketabdesc([tables.makescacoldesc("s", 0),
                                                   tables.makearrcoldesc("A", 0.0, **dm),
                                                   tables.makearrcoldesc("F", False, **fdm)]), nrow=rows)
        for first in range(0, rows, CHUNK):
            n = min(CHUNK, rows - first)
            t.putcol("s", np.arange(first, first + n, dtype=np.int32), first, n)
            t.putcol("A", rng.standard_normal((n, 128)), first, n)
            t.putcol("F", rng.random((n, 128)) < 0.5, first, n)
        t.flush()
        t.close()
        out = json.loads(subprocess.run([sys.executable, "-c", MEMORY_CHILD, path, statement], check=True,
                                        capture_output=True, text=True).stdout)
        kept = out["rows"] * (128 * 8 + 128)
        column = rows * 128 * 8
        print(f"{name:17s} +{out['grown'] / 1e6:7.1f} MB: {out['grown'] / kept:6.2f}x the kept cells "
              f"({kept / 1e6:.1f} MB), {out['grown'] / column:5.3f}x the column ({column / 1e6:.0f} MB)  "
              f"{'answers checked' if out['ok'] else 'ANSWERS DIFFER'}", flush=True)


def main():
    args = sys.argv[1:]
    part = args.pop(0) if args and args[0] in ("stats", "bools", "texts", "memory", "all") else "all"
    root = args[0] if len(args) > 0 else None
    rows = int(args[1]) if len(args) > 1 else 500_000
    text_rows = int(args[2]) if len(args) > 2 else 2_000_000
    memory_rows = int(args[3]) if len(args) > 3 else 300_000
    bool_rows = int(args[4]) if len(args) > 4 else 200_000
    with tempfile.TemporaryDirectory(dir=root) as tmp:
        if part in ("stats", "all"):
            statistics_part(tmp, rows)
        if part in ("bools", "all"):
            bools_part(tmp, bool_rows)
        if part in ("texts", "all"):
            texts_part(tmp, text_rows)
        if part in ("memory", "all"):
            memory_part(tmp, memory_rows)
    print(f"(cores: {os.cpu_count()}, load average: {os.getloadavg()[0]:.1f})")


if __name__ == "__main__":
    main()
