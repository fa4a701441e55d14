"""Set quorvel.run_benchmark()'s three times beside the same operations done
with NumPy alone on 20000 rows, in one run.

    python bench/run_benchmark.py [runs]

NumPy counterparts: "putcol" = np.ones + np.save of the column; "getcol" =
np.load of a column; "taql WHERE+ORDERBY" = np.load of both columns, the
mask TIME > 10000, a stable argsort of the kept TIME and np.save of both
result columns.  Each side runs `runs` times (default 5); the medians are
printed with their ratio.
"""
import os
import statistics
import sys
import tempfile
import time

import numpy as np

import quorvel

N = 20000
OPS = ["putcol", "getcol", "taql WHERE+ORDERBY"]


def quorvel_times():
    """One run_benchmark(), its report read back from file descriptor 1."""
    with tempfile.TemporaryFile() as out:
        sys.stdout.flush()
        saved = os.dup(1)
        os.dup2(out.fileno(), 1)
        try:
            quorvel.run_benchmark()
        finally:
            os.dup2(saved, 1)
            os.close(saved)
        out.seek(0)
        text = out.read().decode()
    times = {}
    for line in text.splitlines():
        label = line[:22].rstrip()
        if label in OPS:
            times[label] = float(line[23:34])
    return [times[op] for op in OPS]


def numpy_times(directory):
    t_path = os.path.join(directory, "TIME.npy")
    w_path = os.path.join(directory, "WEIGHT.npy")
    np.save(t_path, np.arange(N, dtype=np.float64))
    np.save(w_path, np.ones(N))

    def putcol():
        np.save(w_path, np.ones(N))

    def getcol():
        np.load(t_path)

    def where_orderby():
        t, w = np.load(t_path), np.load(w_path)
        mask = t > N // 2
        kept_t, kept_w = t[mask], w[mask]
        order = np.argsort(kept_t, kind="stable")
        np.save(os.path.join(directory, "R_TIME.npy"), kept_t[order])
        np.save(os.path.join(directory, "R_WEIGHT.npy"), kept_w[order])

    result = []
    for fn in (putcol, getcol, where_orderby):
        start = time.perf_counter()
        fn()
        result.append((time.perf_counter() - start) * 1000.0)
    return result


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    ours, theirs = [], []
    with tempfile.TemporaryDirectory() as directory:
        for _ in range(runs):
            ours.append(quorvel_times())
            theirs.append(numpy_times(directory))
    print(f"{'op':<22} {'quorvel ms':>11} {'numpy ms':>11} {'ratio':>8}   (median of {runs})")
    for i, op in enumerate(OPS):
        q = statistics.median(r[i] for r in ours)
        n = statistics.median(r[i] for r in theirs)
        print(f"{op:<22} {q:>11.3f} {n:>11.3f} {q / max(n, 1e-6):>8.2f}")


if __name__ == "__main__":
    main()
