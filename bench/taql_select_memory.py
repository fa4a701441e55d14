"""Peak resident size of a TaQL `SELECT * FROM $1 WHERE ...` against the
bytes it selects, and its time against NumPy masking the same bytes (a
memmap of each column) and writing them with `tofile`, in the same run.

    python bench/taql_select_memory.py [directory] [rows]
    python bench/taql_select_memory.py unfixed [directory] [rows]
    python bench/taql_select_memory.py texts [directory] [rows ...]

The table: TIME and a DATA column from `makearrcoldesc("DATA", 0j,
shape=[64, 4], valuetype="complex")` (default manager), filled in chunks;
the statement selects every other row (TIME < half the rows, 2,056 bytes a
row), so 2,000,000 rows (the default) give a 2.06 GB result.  Each
statement runs in a child process of its own, whose peak resident size
(VmHWM) is read before and after it.

`unfixed`: the same with DATA from `makearrcoldesc("DATA", 0j, ndim=2,
valuetype="complex")`, a column without a fixed shape (as a
MeasurementSet's DATA often is) whose cells are all [64, 4].

`texts`: a table of k (the row number) and s, texts of 100 bytes each
written twice (rows i and i + rows/2 hold one text), made with
`makescacoldesc` (default manager) and `putcol` in chunks; the statements
order, make unique, compute on and select by the texts (see TEXT_QUERIES).
NumPy does the same on the same texts as an `S100` array memory-mapped from
a .npy file: mask, argsort, unique, char.upper.  Each result is read back
whole, a stretch at a time, and its digest compared with NumPy's.

    python bench/taql_select_memory.py repeats [directory] [rows ...]

`repeats`: the same table with each row's text one of 1,000 texts of 100
bytes at random; `SELECT UNIQUE s FROM $1` against `np.unique` on the same
texts, then again under an address-space limit (RLIMIT_AS) of 24 MiB more
than the child maps, which is less than the table.

    python bench/taql_select_memory.py numbers [directory] [rows ...]

`numbers`: a table of one Double column d (the row number, `makescacoldesc`,
default manager, `putcol` in chunks) and `SELECT d FROM $1 WHERE d % 100 ==
0`, 1 % of the rows, against NumPy's mask + nonzero + take on the same
values memory-mapped from a .npy file; growth as a share of the column's
bytes (rows x 8), then again under an address-space limit of half the
table's size.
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


def build(root, rows, fixed=True):
    path = os.path.join(root, "t")
    data = (tables.makearrcoldesc("DATA", 0j, shape=[64, 4], valuetype="complex") if fixed
            else tables.makearrcoldesc("DATA", 0j, ndim=2, valuetype="complex"))
    desc = tables.maketabdesc([tables.makescacoldesc("TIME", 0.0), data])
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


def run(root, rows, fixed=True):
    path = build(root, rows, fixed)
    half = rows // 2
    out = os.path.join(root, "out.bin")
    ours = child(path, half, out, "taql")
    base = child(path, half, out, "numpy")
    assert ours["rows"] == base["rows"]
    selected = ours["rows"] * (8 + 64 * 4 * 8)
    grown = ours["after"] - ours["before"]
    kind = "a fixed shape" if fixed else "no fixed shape, every cell [64, 4]"
    print(f"{rows} rows, {ours['rows']} selected: {selected / 1e9:.2f} GB of cells (DATA of {kind})")
    print(f"SELECT * ... WHERE: peak resident size grew by {grown / 1e9:.2f} GB, "
          f"{grown / selected:.2f}x the selected bytes")
    print(f"time: {ours['took'] * 1e3:.0f} ms, NumPy mask + tofile {base['took'] * 1e3:.0f} ms, "
          f"ratio {ours['took'] / base['took']:.2f}")
    print(f"(cores: {os.cpu_count()}, load average: {os.getloadavg()[0]:.1f})", flush=True)
    os.remove(out)


# The start of the text and number children: status(key), a field of
# /proc/self/status in bytes, and limit_room(room), an address-space limit of
# what the child maps now plus `room` bytes (none for 0).
CHILD_HEAD = r"""
import hashlib, json, os, resource, sys, time
import numpy as np
import quorvel

def status(key):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(key):
                return int(line.split()[1]) * 1024

def limit_room(room):
    if room:
        limit = status("VmSize:") + room
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
"""

TEXT_CHILD = CHILD_HEAD + r"""
path, name, what, statement = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4]
room = int(sys.argv[5]) if len(sys.argv) > 5 else 0
root = os.path.dirname(path)
t = quorvel.tables.table(path, readonly=True)
if what == "numpy":
    s = np.load(os.path.join(root, "S.npy"), mmap_mode="r")
    k = np.arange(len(s))
limit_room(room)
before = status("VmRSS:")
start = time.perf_counter()
if what == "taql":
    try:
        r = quorvel.tables.taql(statement, [t])
    except MemoryError as e:
        print(json.dumps({"error": str(e)}))
        sys.exit(0)
    if r is None:
        r = quorvel.tables.table(statement.split(" INTO ")[1].split()[0], readonly=True)
    rows = r.nrows()
else:
    if name == "where_text":
        sel = np.asarray(s)
        sel_k = np.flatnonzero(sel < b"n")
        sel = sel[sel_k]
    elif name == "unique_all":
        sel = np.asarray(s)
        sel_k = k
    else:
        sel_k = k[k % 2 == 0]
        sel = np.asarray(s)[sel_k]
    where_rows = len(sel)
    if name.startswith("orderby"):
        order = np.argsort(sel, kind="stable")
        sel, sel_k = sel[order], sel_k[order]
    elif name.startswith("unique"):
        _, first = np.unique(sel, return_index=True)
        first.sort()
        sel, sel_k = sel[first], None
    elif name == "upper":
        sel = np.char.upper(sel)
    rows = len(sel)
took = time.perf_counter() - start
grown = status("VmHWM:") - before
digest = hashlib.sha256()
ks = hashlib.sha256()
if what == "taql":
    textcol = [c for c in r.colnames() if c != "k"][0]
    for at in range(0, rows, 50000):
        n = min(50000, rows - at)
        for text in r.getcol(textcol, at, n):
            digest.update(text.encode() + b"\0")
        if "k" in r.colnames():
            ks.update(np.asarray(r.getcol("k", at, n), dtype=np.int64).tobytes())
else:
    for text in sel:
        digest.update(text + b"\0")
    if sel_k is not None:
        ks.update(np.asarray(sel_k, dtype=np.int64).tobytes())
print(json.dumps({"grown": grown, "took": took, "rows": rows, "s": digest.hexdigest(), "k": ks.hexdigest(),
                  "where_rows": rows if what == "taql" else where_rows}))
"""

# (name, statement over $1 (or the table's path for INTO), whether k is returned)
TEXT_QUERIES = [
    ("orderby", "SELECT * FROM $1 WHERE k % 2 == 0 ORDERBY s"),
    ("orderby_into", "SELECT * INTO {out} FROM {path} WHERE k % 2 == 0 ORDERBY s"),
    ("unique", "SELECT UNIQUE s FROM $1 WHERE k % 2 == 0"),
    ("upper", "SELECT k, upper(s) FROM $1 WHERE k % 2 == 0"),
    ("where_text", "SELECT * FROM $1 WHERE s < 'n'"),
]


def build_texts(root, rows, distinct=None):
    path = os.path.join(root, "t")
    desc = tables.maketabdesc([tables.makescacoldesc("k", 0), tables.makescacoldesc("s", "")])
    rng = np.random.default_rng(72)
    half = rows // 2
    letters = np.frombuffer(b"abcdefghijklmnopqrstuvwxyz", dtype=np.uint8)
    texts = letters[rng.integers(0, 26, (distinct or half, 100))].view("S100").ravel()
    which = rng.integers(0, distinct, rows) if distinct else np.arange(rows) % half
    sm = np.lib.format.open_memmap(os.path.join(root, "S.npy"), mode="w+", dtype="S100", shape=(rows,))
    with tables.table(path, desc, nrow=rows) as t:
        for start in range(0, rows, CHUNK):
            n = min(CHUNK, rows - start)
            chunk = texts[which[start:start + n]]
            t.putcol("k", np.arange(start, start + n, dtype=np.int32), start, n)
            t.putcol("s", [x.decode() for x in chunk], start, n)
            sm[start:start + n] = chunk
            t.flush()
    del sm
    return path


def text_child(path, name, what, statement, room=0):
    done = subprocess.run([sys.executable, "-c", TEXT_CHILD, path, name, what, statement, str(room)],
                          capture_output=True, text=True, timeout=1800)
    if done.returncode != 0:
        raise RuntimeError(done.stderr[-2000:])
    return json.loads(done.stdout)


def run_texts(root, rows):
    path = build_texts(root, rows)
    print(f"{rows} texts of 100 bytes ({rows * 100 / 1e6:.0f} MB)")
    for name, statement in TEXT_QUERIES:
        out = os.path.join(root, "selected")
        statement = statement.format(out=out, path=path)
        ours = text_child(path, name, "taql", statement)
        base = text_child(path, name, "numpy", statement)
        assert ours["rows"] == base["rows"], (name, ours["rows"], base["rows"])
        assert ours["s"] == base["s"], name
        if "k" in statement or "*" in statement:
            assert ours["k"] == base["k"], name
        # the texts the WHERE keeps, which UNIQUE then thins
        selected = base["where_rows"] * 100
        print(f"  {name:12s} {statement.replace(path, 't').replace(out, 'out')}")
        print(f"    {base['rows']} rows of {base['where_rows']} the WHERE keeps, {selected / 1e6:.0f} MB of texts: "
              f"peak growth {ours['grown'] / 1e6:.0f} MB "
              f"({ours['grown'] / selected:.2f}x the texts), NumPy {base['grown'] / 1e6:.0f} MB; "
              f"time {ours['took']:.2f} s, NumPy {base['took']:.2f} s, ratio {ours['took'] / base['took']:.1f}",
              flush=True)
        if os.path.exists(out):
            tables.tabledelete(out)
    print(f"(cores: {os.cpu_count()}, load average: {os.getloadavg()[0]:.1f})", flush=True)


def table_bytes(path):
    return sum(os.path.getsize(os.path.join(path, f)) for f in os.listdir(path))


def report(ours, base, scale, scale_text, limited, same_key, room_text):
    """Prints our growth and time against NumPy's, and what the run under
    the address-space limit gave (its result compared by `same_key`)."""
    print(f"    peak growth {ours['grown'] / 1e6:.1f} MB ({ours['grown'] / scale:.3f}x {scale_text}), NumPy "
          f"{base['grown'] / 1e6:.1f} MB ({base['grown'] / scale:.3f}x); time {ours['took']:.3f} s, NumPy "
          f"{base['took']:.3f} s, ratio {ours['took'] / base['took']:.2f}", flush=True)
    said = limited.get("error") or ("completed, same result" if limited[same_key] == base[same_key] else "WRONG")
    print(f"    under RLIMIT_AS of {room_text}: {said}", flush=True)


def run_repeats(root, rows):
    path = build_texts(root, rows, distinct=1000)
    statement = "SELECT UNIQUE s FROM $1"
    ours = text_child(path, "unique_all", "taql", statement)
    base = text_child(path, "unique_all", "numpy", statement)
    assert ours["rows"] == base["rows"] and ours["s"] == base["s"]
    texts = rows * 100
    print(f"{rows} texts of 100 bytes, 1000 distinct ({texts / 1e6:.0f} MB): {statement}, {ours['rows']} rows")
    room = 24 * 2**20
    limited = text_child(path, "unique_all", "taql", statement, room)
    report(ours, base, texts, "the texts", limited, "s",
           f"{room >> 20} MiB more than mapped (table {table_bytes(path) / 1e6:.0f} MB)")


NUM_CHILD = CHILD_HEAD + r"""
path, what, statement, room = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
t = quorvel.tables.table(path, readonly=True)
if what == "numpy":
    d = np.load(os.path.join(os.path.dirname(path), "D.npy"), mmap_mode="r")
limit_room(room)
before = status("VmRSS:")
start = time.perf_counter()
try:
    if what == "taql":
        sel = quorvel.tables.taql(statement, [t]).getcol("d")
    else:
        sel = d[np.nonzero(d % 100 == 0)[0]]
except MemoryError as e:
    print(json.dumps({"error": str(e)}))
    sys.exit(0)
took = time.perf_counter() - start
print(json.dumps({"grown": status("VmHWM:") - before, "took": took, "rows": len(sel),
                  "digest": hashlib.sha256(np.ascontiguousarray(sel, dtype=np.float64).tobytes()).hexdigest()}))
"""


def num_child(path, what, statement, room=0):
    done = subprocess.run([sys.executable, "-c", NUM_CHILD, path, what, statement, str(room)],
                          capture_output=True, text=True, timeout=1800)
    if done.returncode != 0:
        raise RuntimeError(done.stderr[-2000:])
    return json.loads(done.stdout)


def run_numbers(root, rows):
    path = os.path.join(root, "t")
    dm = np.lib.format.open_memmap(os.path.join(root, "D.npy"), mode="w+", dtype=np.float64, shape=(rows,))
    with tables.table(path, tables.maketabdesc([tables.makescacoldesc("d", 0.0)]), nrow=rows) as t:
        for start in range(0, rows, 20 * CHUNK):
            n = min(20 * CHUNK, rows - start)
            values = np.arange(start, start + n, dtype=np.float64)
            t.putcol("d", values, start, n)
            dm[start:start + n] = values
            t.flush()
    del dm
    statement = "SELECT d FROM $1 WHERE d % 100 == 0"
    ours = num_child(path, "taql", statement)
    base = num_child(path, "numpy", statement)
    assert ours["rows"] == base["rows"] and ours["digest"] == base["digest"]
    column = rows * 8
    print(f"{rows} rows of Double ({column / 1e6:.0f} MB): {statement}, {ours['rows']} rows")
    room = table_bytes(path) // 2
    limited = num_child(path, "taql", statement, room)
    report(ours, base, column, "rows x 8 bytes", limited, "digest",
           f"{room / 1e6:.0f} MB more than mapped (half the table)")


def main():
    for mode, runner, sizes in [("repeats", run_repeats, [300_000, 1_500_000]),
                                ("numbers", run_numbers, [8_000_000, 32_000_000])]:
        if len(sys.argv) > 1 and sys.argv[1] == mode:
            root = sys.argv[2] if len(sys.argv) > 2 else None
            for rows in [int(a) for a in sys.argv[3:]] or sizes:
                with tempfile.TemporaryDirectory(dir=root) as tmp:
                    runner(tmp, rows)
            print(f"(cores: {os.cpu_count()}, load average: {os.getloadavg()[0]:.1f})", flush=True)
            return
    if len(sys.argv) > 1 and sys.argv[1] == "texts":
        root = sys.argv[2] if len(sys.argv) > 2 else None
        for rows in [int(a) for a in sys.argv[3:]] or [300_000, 1_500_000]:
            with tempfile.TemporaryDirectory(dir=root) as tmp:
                run_texts(tmp, rows)
        return
    unfixed = len(sys.argv) > 1 and sys.argv[1] == "unfixed"
    args = sys.argv[2:] if unfixed else sys.argv[1:]
    root = args[0] if args else None
    rows = int(args[1]) if len(args) > 1 else 2_000_000
    with tempfile.TemporaryDirectory(dir=root) as tmp:
        run(tmp, rows, fixed=not unfixed)


if __name__ == "__main__":
    main()
