"""Memory and time of writes that make many bytes from few values: an empty
image (images.image(path, shape=[260, 1024, 1024]), a 1 GiB raster) and
CREATE TABLE t [a double NDIM=2 SHAPE=[1000,1000]] LIMIT 300 (2.4 GB of
default cells).

    python bench/bounded_writes.py [directory] [--small]

Each case runs in a child process of its own, so that its peak resident size
(ru_maxrss) is its own; the growth of the peak over the child's start is
printed beside the bytes written.  The NumPy baseline writes the same bytes
(a zero array, tofile) and syncs the file, in the same run; times are the
best of three.  --small divides the sizes by 10.
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile

CHILD = r"""
import json, os, resource, sys, time
import numpy as np
import quorvel
case, path, size = sys.argv[1], sys.argv[2], int(sys.argv[3])
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
start = time.perf_counter()
if case == "image":
    quorvel.images.image(path, shape=[size, 1024, 1024])
elif case == "create":
    quorvel.tables.taql(f"CREATE TABLE {path} [a double NDIM=2 SHAPE=[1000,1000]] LIMIT {size}")
else:
    nbytes = int(sys.argv[4])
    with open(path, "wb") as f:
        np.zeros(nbytes, np.uint8).tofile(f)
        f.flush()
        os.fsync(f.fileno())
elapsed = time.perf_counter() - start
growth = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024 - before
print(json.dumps({"time": elapsed, "growth": growth}))
"""


def run(case, path, size, nbytes=0):
    best = None
    for _ in range(3):
        if os.path.isdir(path):
            shutil.rmtree(path)
        elif os.path.exists(path):
            os.remove(path)
        done = subprocess.run([sys.executable, "-c", CHILD, case, path, str(size), str(nbytes)],
                              capture_output=True, text=True)
        if done.returncode != 0:
            raise RuntimeError(f"{case} failed: {done.stderr[-2000:]}")
        out = json.loads(done.stdout)
        best = out if best is None or out["time"] < best["time"] else best
    return best


def main():
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    small = "--small" in sys.argv
    base = tempfile.mkdtemp(dir=args[0] if args else None)
    try:
        planes, rows = (26, 30) if small else (260, 300)
        cases = [("image", planes, planes * 1024 * 1024 * 4,
                  f"images.image(shape=[{planes}, 1024, 1024])"),
                 ("create", rows, rows * 1000 * 1000 * 8,
                  f"CREATE TABLE [1000, 1000] double LIMIT {rows}")]
        for case, size, nbytes, label in cases:
            ours = run(case, os.path.join(base, case + ".tab"), size)
            numpy = run("numpy", os.path.join(base, case + ".bin"), size, nbytes)
            print(f"{label}: {ours['time']:.2f} s, NumPy writing {nbytes / 2**20:.0f} MiB + fsync "
                  f"{numpy['time']:.2f} s, ratio {ours['time'] / numpy['time']:.2f}; peak RSS growth "
                  f"{ours['growth'] / 2**20:.0f} MiB = {100 * ours['growth'] / nbytes:.1f}% of the bytes written")
    finally:
        shutil.rmtree(base, ignore_errors=True)


if __name__ == "__main__":
    main()
