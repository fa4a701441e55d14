"""SELECT ... INTO, ORDERBY ... LIMIT and GROUPBY: peak resident growth
(VmHWM in a child process of its own) and time, each against NumPy doing
the same work on the same bytes in the same run.

    python bench/taql_select_bounds.py into [directory] [rows ...]
    python bench/taql_select_bounds.py topk [directory] [rows ...]
    python bench/taql_select_bounds.py groups [directory] [rows ...]
    python bench/taql_select_bounds.py limited [directory] [rows ...]

`into`: the table of taql_select_memory.py (TIME and DATA [64, 4] complex,
default managers, 2,056 bytes a row); `SELECT * INTO` and `SELECT * INTO
... WHERE TIME < half` against NumPy's copy of the same memory-mapped .npy
columns with `tofile` (mask first for the WHERE).  Default 500,000 rows
(1.0 GB).

`topk`: one Int column s (random, `makescacoldesc`, `putcol`), `SELECT s
FROM $1 ORDERBY s DESC LIMIT 5` and `... ORDERBY s LIMIT 10 OFFSET 100`
against NumPy's argpartition + argsort of the same column read with
getcol, and against a stable argsort of all of it.  Default 20,000,000 rows.

`limited`: one Int column s as for `topk`, queried in a child whose address
space is limited to 2 GiB, so that a table past it is read in windows:
WHERE, ORDERBY ... LIMIT, GROUPBY and UNIQUE, each against NumPy doing the
same work over the same data file's words read 64 MiB at a time under the
same limit; the growth is the child's peak of anonymous memory from before
the table is opened (its index parsed, the statement, the result).
Default 320,000,000 rows; 2^31 rows is 8.6 GB.

`groups`: `SELECT k, gcount() FROM $1 GROUPBY k` over Int keys with rows/4
distinct values, the same over Int keys w drawn from 0 .. 4 rows (too
spread to index directly), `SELECT w, gsum(k) FROM $1 GROUPBY w`, the
same with gmean(k), and `SELECT s, gcount() FROM $1 GROUPBY s` over texts
of about 30 bytes, rows/2 distinct, against np.unique(return_counts=True)
on the same column as NumPy holds it (an int32 array; an S array of the
texts), and for the sums np.unique(return_index, return_inverse) +
bincount + argsort of the first rows (the means: the sums over a second
bincount of the counts).  Growth against the keys' bytes, with the result read back,
and of the statement alone beside its result (the result's columns as
NumPy arrays; the key column is Int64 where a group has more than one
row).  Default 4,000,000 rows.
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile

import numpy as np

import quorvel
from taql_select_memory import CHILD_HEAD, build as build_into_table

tables = quorvel.tables

# What both children start with: the select memory bench's start (imports,
# `status(key)`), and their arguments.
CHILD_START = CHILD_HEAD + r"""
import threading
tables = quorvel.tables
path, what, arg = sys.argv[1], sys.argv[2], sys.argv[3]
"""

CHILD = CHILD_START + r"""
root = os.path.dirname(path)
anon = status("RssAnon:")
t = tables.table(path, readonly=True)
tables.taql("SELECT * FROM $1 LIMIT 1", [t])  # the module's start-up is not the statement's
# What the open table holds once a statement has read it (its managers'
# indices among it).
opened = status("RssAnon:") - anon
pre = {}
if what == "numpy-into":
    cols = [np.load(os.path.join(root, n + ".npy"), mmap_mode="r") for n in ("TIME", "DATA")]
elif what.startswith("numpy-"):
    key = np.load(os.path.join(root, arg + ".npy"), mmap_mode="r")
# The peak from here on: the warm-up's (which reads the manager's index)
# is not the statement's.
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")
before = status("VmRSS:")
start = time.perf_counter()
out = {"opened": opened}
if what == "taql":
    r = tables.taql(arg, [t])
    # The statement's own growth; reading its result back comes after.
    out["growth_statement"] = status("VmHWM:") - before
    out["took_statement"] = time.perf_counter() - start
    out["rows"] = r.nrows() if r is not None else None
    if r is not None and r.nrows() and r.colnames():
        first = r.colnames()[0]
        col = r.getcol(first)
        out["first"] = [str(v) for v in col[:10]]
        # Texts count their UTF-8 bytes: what a result of them must hold.
        out["result_bytes"] = (col.nbytes if isinstance(col, np.ndarray)
                               else sum(len(v.encode()) for v in col) if all(isinstance(v, str) for v in col)
                               else None)
        if "col0" in r.colnames():
            c = r.getcol("col0")
            out["count_sum"] = int(c.sum())
            out["col0"] = [str(v) for v in c[:10]]
            if out["result_bytes"] is not None:
                out["result_bytes"] += c.nbytes
elif what == "numpy-into":
    half = int(arg)
    with open(os.path.join(root, "out.bin"), "wb") as f:
        if half:
            sel = np.asarray(cols[0]) < half
            cols[0][sel].tofile(f)
            cols[1][sel].tofile(f)
        else:
            cols[0].tofile(f)
            for s in range(0, len(cols[1]), 50000):
                cols[1][s:s + 50000].tofile(f)
elif what == "numpy-top":
    k = np.asarray(key)
    part = np.argpartition(-k.astype(np.int64), 5)[:5]
    out["first"] = [str(v) for v in np.sort(k[part])[::-1]]
elif what == "numpy-sort":
    k = np.asarray(key)
    out["first"] = [str(v) for v in k[np.argsort(-k.astype(np.int64), kind="stable")[:5]]]
elif what == "numpy-unique":
    k = np.asarray(key)
    u, c = np.unique(k, return_counts=True)
    out["rows"] = len(u)
    out["count_sum"] = int(c.sum())
elif what in ("numpy-sums", "numpy-means"):
    # The groups in the order of their first rows and each one's sum (or
    # mean) of k.
    k = np.asarray(key)
    values = np.load(os.path.join(root, "k.npy"), mmap_mode="r")
    u, first, inverse = np.unique(k, return_index=True, return_inverse=True)
    sums = np.bincount(inverse.ravel(), weights=values, minlength=len(u))
    if what == "numpy-means":
        sums = sums / np.bincount(inverse.ravel(), minlength=len(u))
    else:
        sums = sums.astype(np.int64)
    order = np.argsort(first)
    out["rows"] = len(u)
    out["first"] = [str(v) for v in u[order][:10]]
    out["col0"] = [str(v) for v in sums[order][:10]]
out["took"] = time.perf_counter() - start
out["growth"] = status("VmHWM:") - before
print(json.dumps(out))
"""


def child(path, what, arg):
    done = subprocess.run([sys.executable, "-c", CHILD, path, what, str(arg)], capture_output=True, text=True,
                          timeout=600)
    if done.returncode != 0:
        raise RuntimeError(done.stderr[-2000:])
    return json.loads(done.stdout)


def show(label, ours, base, scale, scale_text):
    print(f"{label}: {ours['took']:.2f} s, NumPy {base['took']:.2f} s, ratio {ours['took'] / base['took']:.2f}; "
          f"growth {ours['growth'] / 1e6:,.0f} MB ({ours['growth'] / scale:.2f}x {scale_text}), "
          f"NumPy {base['growth'] / 1e6:,.0f} MB", flush=True)


def run_into(root, rows):
    path = build_into_table(root, rows)
    data_bytes = rows * (8 + 64 * 4 * 8)
    print(f"{rows} rows, {data_bytes / 1e9:.2f} GB of cells")
    for where, half in [("", 0), (f" WHERE TIME < {rows // 2}", rows // 2)]:
        target = os.path.join(root, "copy")
        ours = child(path, "taql", f"SELECT * INTO {target} FROM $1{where}")
        base = child(path, "numpy-into", half)
        got = tables.table(target, readonly=True)
        assert got.nrows() == (rows if not half else rows // 2), got.nrows()
        del got
        show(f"SELECT * INTO{where}", ours, base, data_bytes / (2 if half else 1), "the result")
        shutil.rmtree(target)


def run_topk(root, rows):
    path = os.path.join(root, "t")
    desc = tables.maketabdesc([tables.makescacoldesc("s", 0)])
    s = np.random.default_rng(5).integers(-2**31, 2**31 - 1, rows).astype(np.int32)
    np.save(os.path.join(root, "s.npy"), s)
    with tables.table(path, desc, nrow=rows) as t:
        for start in range(0, rows, 1_000_000):
            t.putcol("s", s[start:start + 1_000_000], start, min(1_000_000, rows - start))
    del s
    print(f"{rows} Int rows, {rows * 4 / 1e6:,.0f} MB column")
    part = child(path, "numpy-top", "s")
    full = child(path, "numpy-sort", "s")
    for query in ["SELECT s FROM $1 ORDERBY s DESC LIMIT 5", "SELECT s FROM $1 ORDERBY s LIMIT 10 OFFSET 100"]:
        ours = child(path, "taql", query)
        if "DESC" in query:
            assert ours["first"] == part["first"] == full["first"], (ours, part, full)
        show(query + " vs argpartition", ours, part, rows * 4, "the column")
        print(f"    vs a stable argsort: ratio {ours['took'] / full['took']:.2f}, "
              f"NumPy growth {full['growth'] / 1e6:,.0f} MB; the open table holds "
              f"{ours['opened'] / 1e6:,.1f} MB", flush=True)


def run_groups(root, rows):
    rng = np.random.default_rng(9)
    k = rng.integers(0, rows // 4, rows).astype(np.int32)
    w = rng.integers(0, rows * 4, rows).astype(np.int32)
    words = np.array([f"text-{i:012d}-{'x' * 8}" for i in range(rows // 2)])
    s = words[rng.integers(0, rows // 2, rows)]
    np.save(os.path.join(root, "k.npy"), k)
    np.save(os.path.join(root, "w.npy"), w)
    np.save(os.path.join(root, "s.npy"), s.astype("S"))
    path = os.path.join(root, "t")
    desc = tables.maketabdesc([tables.makescacoldesc("k", 0), tables.makescacoldesc("w", 0),
                               tables.makescacoldesc("s", "")])
    with tables.table(path, desc, nrow=rows) as t:
        for start in range(0, rows, 500_000):
            n = min(500_000, rows - start)
            t.putcol("k", k[start:start + n], start, n)
            t.putcol("w", w[start:start + n], start, n)
            t.putcol("s", list(s[start:start + n]), start, n)
    text_bytes = sum(len(w) for w in s[:100000]) / 100000 * rows
    del k, w, s, words
    print(f"{rows} rows")
    cases = [("k", "gcount()", "numpy-unique", rows * 4, "the keys (int32)"),
             ("w", "gcount()", "numpy-unique", rows * 4, "the keys (int32)"),
             ("w", "gsum(k)", "numpy-sums", rows * 4, "the keys (int32)"),
             ("w", "gmean(k)", "numpy-means", rows * 4, "the keys (int32)"),
             ("s", "gcount()", "numpy-unique", text_bytes, "the texts")]
    for col, call, numpy_what, keys_bytes, what in cases:
        ours = child(path, "taql", f"SELECT {col}, {call} FROM $1 GROUPBY {col}")
        base = child(path, numpy_what, col)
        assert ours["rows"] == base["rows"], (ours, base)
        if call == "gcount()":
            assert ours["count_sum"] == base["count_sum"] == rows, (ours, base)
        else:
            assert ours["first"] == base["first"] and ours["col0"] == base["col0"], (ours, base)
        show(f"GROUPBY {col}, {call} ({ours['rows']:,} groups)", ours, base, keys_bytes, what)
        statement, result = ours["growth_statement"], ours.get("result_bytes")
        if result is not None:
            print(f"    the statement alone: {ours['took_statement']:.2f} s, growth {statement / 1e6:,.0f} MB, "
                  f"of which the result {result / 1e6:,.0f} MB: {(statement - result) / keys_bytes:.2f}x {what} "
                  f"beside the result", flush=True)


LIMITED_CHILD = CHILD_START + r"""
resource.setrlimit(resource.RLIMIT_AS, (2 << 30, 2 << 30))
peak = [0]
done = threading.Event()
def watch():
    while not done.is_set():
        peak[0] = max(peak[0], status("RssAnon:"))
        time.sleep(0.005)
before = status("RssAnon:")
watcher = threading.Thread(target=watch)
watcher.start()
start = time.perf_counter()
try:
    if what == "taql":
        t = quorvel.tables.table(path, readonly=True)
        r = quorvel.tables.taql(arg, [t])
        got = sorted(r.getcol(r.colnames()[0]).tolist())
    else:
        def chunks():
            # The column's words: its buckets come first, full and in order.
            left = int(arg)
            with open(path + "/table.f0", "rb") as f:
                f.seek(512)
                while left > 0:
                    a = np.fromfile(f, dtype="<i4", count=min(left, 16 << 20))
                    left -= a.size
                    yield a
        if what == "where":
            got = np.concatenate([a[a > 2147483640] for a in chunks()])
        elif what == "top":
            best = np.empty(0, np.int32)
            for a in chunks():
                best = np.sort(np.concatenate([best, np.partition(a, a.size - 5)[-5:]]))[-5:]
            got = best
        elif what == "groups":
            counts = np.zeros(13, np.int64)
            for a in chunks():
                counts += np.bincount(np.fmod(a, 7) + 6, minlength=13)
            got = counts
        else:
            seen = np.zeros(1999, bool)
            for a in chunks():
                seen[np.unique(np.fmod(a, 1000)) + 999] = True
            got = np.flatnonzero(seen) - 999
        got = sorted(np.asarray(got).tolist())
finally:
    took = time.perf_counter() - start
    done.set()
    watcher.join()
print(json.dumps({"took": took, "growth": peak[0] - before, "got": got[:20], "count": len(got)}))
"""


def limited_child(path, what, arg):
    done = subprocess.run([sys.executable, "-c", LIMITED_CHILD, path, what, str(arg)], capture_output=True,
                          text=True, timeout=3600)
    if done.returncode != 0:
        raise RuntimeError(done.stderr[-2000:])
    return json.loads(done.stdout)


def run_limited(root, rows):
    path = os.path.join(root, "t")
    desc = tables.maketabdesc([tables.makescacoldesc("s", 0)])
    rng = np.random.default_rng(5)
    with tables.table(path, desc, nrow=rows) as t:
        for start in range(0, rows, 50_000_000):
            n = min(50_000_000, rows - start)
            t.putcol("s", rng.integers(-2**31, 2**31 - 1, n).astype(np.int32), start, n)
    size = os.path.getsize(os.path.join(path, "table.f0"))
    print(f"{rows:,} Int rows, a data file of {size / 1e9:.2f} GB, each side under a 2 GiB address-space limit")
    # NumPy reads the column's words where its buckets lie: a table made
    # whole with one Int column has its data buckets first, each full.
    ssm = tables.table(path).getdminfo()["*1"]["SPEC"]
    assert ssm["BUCKETSIZE"] == 4 * (ssm["BUCKETSIZE"] // 4), ssm
    cases = [("SELECT s FROM $1 WHERE s > 2147483640", "where"),
             ("SELECT s FROM $1 ORDERBY s DESC LIMIT 5", "top"),
             ("SELECT s % 7 AS m, gcount() AS c FROM $1 GROUPBY s % 7", "groups"),
             ("SELECT UNIQUE s % 1000 AS m FROM $1", "unique")]
    for statement, what in cases:
        ours = limited_child(path, "taql", statement)
        base = limited_child(path, what, rows)
        if what != "groups":
            assert ours["got"] == base["got"] and ours["count"] == base["count"], (ours, base)
        print(f"{statement}: {ours['took']:.2f} s, NumPy {base['took']:.2f} s, ratio {ours['took'] / base['took']:.2f}; "
              f"growth {ours['growth'] / 1e6:,.1f} MB, NumPy {base['growth'] / 1e6:,.1f} MB", flush=True)


def main():
    modes = {"into": (run_into, [500_000]), "topk": (run_topk, [20_000_000]), "groups": (run_groups, [4_000_000]),
             "limited": (run_limited, [320_000_000])}
    mode = sys.argv[1] if len(sys.argv) > 1 else "into"
    runner, sizes = modes[mode]
    root = sys.argv[2] if len(sys.argv) > 2 else None
    for rows in [int(a) for a in sys.argv[3:]] or sizes:
        with tempfile.TemporaryDirectory(dir=root) as tmp:
            runner(tmp, rows)
    print(f"(cores: {os.cpu_count()}, load average: {os.getloadavg()[0]:.1f})", flush=True)


if __name__ == "__main__":
    main()
