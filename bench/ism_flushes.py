"""Memory and time of IncrementalStMan flushes: growth (addrows, putcol of
every column, flush), rewrite (putcol of every column of a stored table,
flush) and removal (removerows([5]), flush), on tables of Double (or Int)
columns made as users make them (maketabdesc of makescacoldesc columns given
datamanagertype="IncrementalStMan"), every value different from the one
before, as TIME, ANTENNA1 and ANTENNA2 of a MeasurementSet mostly are.

    python bench/ism_flushes.py [directory] [--rows=N,N] [--columns=C] [--type=double|int]
                                [--kinds=grow,rewrite,remove] [--room=MiB] [--before=DIR]

Each run is a child process of its own.  Peak growth is the child's VmHWM
after the operation minus its VmRSS before it, the values to write already
made (the peak is reset first, /proc/self/clear_refs); "flush" is the same
over the flush alone.  The NumPy baseline writes the same values (tofile of
each column, then fsync; for the removal np.delete of the row first) in the
same run, and for the rewrite and the removal also all or nothing, as the
flush is (a file of the old values replaced by a sibling: write, fsync,
rename, fsync of the folder, the old file's release included); times are the
best of three, the runs of each taking turns and
each started with the file system synced (so that none pays for the
writeback of another's file).  Every result is read back in full and
compared with the values written.  --rows (default 2,000,000 and
8,000,000) gives the sizes, --columns (default 1) the columns, --type
(default double) their type, --kinds (default all three) the operations
timed; --room runs
the operations once more under an address-space limit (RLIMIT_AS) that
leaves the flush that many MiB above what the child holds once its values
are put (less than the table's file) and prints how each ended; --before
names the build directory of another build of the module (the code before
a change), timed in the same run and turns.
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile

import numpy as np

MAKE = r"""
import sys
import numpy as np
import quorvel
tables = quorvel.tables
path, rows, cols, dtype = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), np.dtype(sys.argv[4])
desc = tables.maketabdesc([tables.makescacoldesc(f"C{k}", dtype.type(0).item(), datamanagertype="IncrementalStMan",
                                                 datamanagergroup="ism") for k in range(cols)])
t = tables.table(path, desc, nrow=rows)
step = 1_000_000
for k in range(cols):
    for at in range(0, rows, step):
        n = min(step, rows - at)
        t.putcol(f"C{k}", (np.arange(at, at + n) * (k + 1)).astype(dtype), startrow=at, nrow=n)
t.close()
"""

CHILD = r"""
import json, os, resource, sys, time
import numpy as np
case, path, rows, cols, limit = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
dtype = np.dtype(sys.argv[6])

def status(key):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1]) * 1024

def reset_peak():
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")

import quorvel
values = [(np.arange(rows) * (k + 1) + (0.5 if dtype.kind == "f" else 1)).astype(dtype) for k in range(cols)]
out = {}
try:
    if case.startswith("ours"):
        kind = case.split("-")[1]
        t = quorvel.tables.table(path, readonly=False, ack=False)
        reset_peak(); before = status("VmRSS"); start = time.perf_counter()
        if kind == "grow":
            t.addrows(rows)
        if kind in ("grow", "rewrite"):
            for k in range(cols):
                t.putcol(f"C{k}", values[k])
        else:
            t.removerows([5])
        if limit:
            # The room left for the flush above what the process holds now:
            # less than the table's file.
            resource.setrlimit(resource.RLIMIT_AS, (status("VmSize") + limit, resource.RLIM_INFINITY))
        out["put_time"] = time.perf_counter() - start
        flush_before = status("VmRSS"); reset_peak(); flush_start = time.perf_counter()
        t.flush()
        elapsed = time.perf_counter() - start
        out["flush_time"] = time.perf_counter() - flush_start
        out["flush_growth"] = status("VmHWM") - flush_before
        out["growth"] = max(out["flush_growth"] + flush_before, 0) - before
        t.close()
    else:
        kind = case.split("-")[1]
        replacing = case.startswith("numpyaon") and kind != "grow"
        target = path + ".new" if replacing else path
        if replacing:
            # A file of the old values, replaced all or nothing as the flush
            # replaces the table's file: the release of the old one is timed.
            with open(path, "wb") as f:
                for v in values:
                    (v - 0.5 if dtype.kind == "f" else v - 1).astype(dtype).tofile(f)
                f.flush()
                os.fsync(f.fileno())
        reset_peak(); before = status("VmRSS"); start = time.perf_counter()
        with open(target, "wb") as f:
            for v in values:
                (np.delete(v, 5) if kind == "remove" else v).tofile(f)
            f.flush()
            os.fsync(f.fileno())
        if replacing:
            os.rename(target, path)
            folder = os.open(os.path.dirname(path), os.O_RDONLY)
            os.fsync(folder)
            os.close(folder)
        elapsed = time.perf_counter() - start
        out["growth"] = status("VmHWM") - before
    out["time"] = elapsed
    out["ok"] = True
except (RuntimeError, MemoryError) as e:
    out = {"ok": False, "error": f"{type(e).__name__}: {e}"}
print(json.dumps(out), flush=True)
if limit:
    os._exit(0)  # a refused flush is not tried again at exit
"""

CHECK = r"""
import sys
import numpy as np
import quorvel
kind, path, rows, cols, dtype = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), np.dtype(sys.argv[5])
t = quorvel.tables.table(path, ack=False)
for k in range(cols):
    want = np.arange(rows) * (k + 1)
    if kind in ("grow", "rewrite"):
        want = want + (0.5 if dtype.kind == "f" else 1)
    else:
        want = np.delete(want, 5)
    want = want.astype(dtype)
    got = t.getcol(f"C{k}")
    assert got.shape == want.shape and np.array_equal(got, want), (kind, k)
print("ok")
"""


def child(code, *args, env=None):
    done = subprocess.run([sys.executable, "-c", code, *map(str, args)], capture_output=True, text=True,
                          timeout=900, env=env)
    if done.returncode != 0:
        raise RuntimeError(done.stderr[-2000:])
    return done.stdout


def run_once(case, path, table, rows, cols, dtype, limit=0, build=None):
    if os.path.exists(path):
        shutil.rmtree(path) if os.path.isdir(path) else os.remove(path)
    if case.startswith("ours"):
        shutil.copytree(table, path)
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1")
    if build:
        env["PYTHONPATH"] = os.pathsep.join([build] + [p for p in [os.environ.get("PYTHONPATH")] if p])
    os.sync()
    out = json.loads(child(CHILD, case, path, rows, cols, limit, dtype, env=env))
    if out["ok"] and case.startswith("ours"):
        child(CHECK, case.split("-")[1], path, rows, cols, dtype, env=env)
    if os.path.exists(path):
        shutil.rmtree(path) if os.path.isdir(path) else os.remove(path)
    return out


def run(cases, table, base, rows, cols, dtype, repeats=3):
    """The best of `repeats` runs of each of `cases` ((name, case, build)),
    taking turns."""
    best = {}
    for _ in range(repeats):
        for name, case, build in cases:
            if name in best and not best[name]["ok"]:
                continue
            path = os.path.join(base, "work.tab" if case.startswith("ours") else "work.bin")
            out = run_once(case, path, table, rows, cols, dtype, build=build)
            if name not in best or not out["ok"] or out["time"] < best[name]["time"]:
                best[name] = out
    return best


def main():
    args = sys.argv[1:]
    opts = {a.split("=")[0]: a.split("=")[1] for a in args if a.startswith("--") and "=" in a}
    base = tempfile.mkdtemp(dir=next((a for a in args if not a.startswith("--")), None))
    sizes = [int(x) for x in opts.get("--rows", "2000000,8000000").split(",")]
    cols = int(opts.get("--columns", "1"))
    dtype = {"double": "float64", "int": "int32"}[opts.get("--type", "double")]
    kinds = opts.get("--kinds", "grow,rewrite,remove").split(",")
    limit = int(opts.get("--room", "0")) << 20
    before = opts.get("--before")
    try:
        for rows in sizes:
            stored = os.path.join(base, f"stored{rows}.tab")
            empty = os.path.join(base, f"empty{rows}.tab")
            child(MAKE, stored, rows, cols, dtype)
            child(MAKE, empty, 0, cols, dtype)
            for kind, table in (("grow", empty), ("rewrite", stored), ("remove", stored)):
                if kind not in kinds:
                    continue
                cases = [("ours", f"ours-{kind}", None), ("numpy", f"numpy-{kind}", None)]
                if kind != "grow":
                    cases.append(("numpyaon", f"numpyaon-{kind}", None))
                if before:
                    cases.append(("before", f"ours-{kind}", before))
                got = run(cases, table, base, rows, cols, dtype)
                numpy = got["numpy"]
                mb = rows * cols * np.dtype(dtype).itemsize / 2**20
                for name in ("before", "ours"):
                    mine = got.get(name)
                    if mine is None:
                        continue
                    if not mine["ok"]:
                        print(f"{kind:8s} {rows:>10,d} rows ({name}): {mine['error']}", flush=True)
                        continue
                    print(f"{kind:8s} {rows:>10,d} rows x {cols} {opts.get('--type', 'double').title()} ({mb:.0f} MiB of values)"
                          f"{' before' if name == 'before' else ''}: "
                          f"{mine['time']:.3f} s (puts {mine['put_time']:.3f} s, flush {mine['flush_time']:.3f} s), "
                          f"NumPy {numpy['time']:.3f} s, ratio {mine['time'] / numpy['time']:.2f}; "
                          + (f"NumPy all or nothing {got['numpyaon']['time']:.3f} s, ratio "
                             f"{mine['time'] / got['numpyaon']['time']:.2f}; " if "numpyaon" in got else "")
                          + f"peak growth {mine['growth'] / 2**20:.0f} MiB "
                          f"(flush alone {mine['flush_growth'] / 2**20:.0f} MiB), NumPy {numpy['growth'] / 2**20:.0f} MiB",
                          flush=True)
                if limit:
                    limited = run_once(f"ours-{kind}", os.path.join(base, "work.tab"), table, rows, cols, dtype, limit)
                    said = "completed, read back equal" if limited["ok"] else limited["error"]
                    print(f"         with {limit >> 20} MiB of address space left: {said}", flush=True)
            shutil.rmtree(stored)
            shutil.rmtree(empty)
    finally:
        shutil.rmtree(base, ignore_errors=True)


if __name__ == "__main__":
    main()
