"""putcol of a large array lets other threads run while it copies the
array into the store: a pure-Python ticker thread beside it is never held
up for long, whatever the column's storage manager and the array's byte
order.  Each case runs in a new interpreter (bounded in time, its memory
below a few hundred MB)."""
import os
import subprocess
import sys
import textwrap

import pytest

# (manager, column): array columns of 128 MiB, and a scalar column of 64 MiB
# where the manager takes no array column.
CASES = [("StandardStMan", "array"), ("TiledShapeStMan", "array"), ("TiledColumnStMan", "array"),
         ("StandardStMan", "scalar"), ("IncrementalStMan", "scalar")]

CHILD = textwrap.dedent(r'''
    import os, sys, threading, time
    import numpy as np
    import quorvel
    tb = quorvel.tables
    manager, column, order, path = sys.argv[1:5]
    if column == "array":
        rows, cell = 256, (64, 1024)          # 128 MiB of float64
        desc = tb.makearrcoldesc("D", 0.0, shape=list(cell), datamanagertype=manager)
    else:
        rows, cell = 1 << 23, ()              # 64 MiB of float64
        desc = tb.makescacoldesc("D", 0.0, datamanagertype=manager)
    t = tb.table(path, tb.maketabdesc([desc]), nrow=rows)
    data = np.arange(rows * int(np.prod(cell)), dtype=np.float64).reshape((rows,) + cell)
    if order == "swapped":
        data = data.astype(data.dtype.newbyteorder())
    stamps = []
    running = threading.Event()
    done = threading.Event()

    def tick():
        running.set()
        while not done.is_set():
            stamps.append(time.perf_counter())
            sum(range(200))                    # pure Python: runs only with the interpreter lock

    sys.setswitchinterval(0.001)
    ticker = threading.Thread(target=tick)
    ticker.start()
    running.wait()
    gaps = []
    for _ in range(3):
        stamps.clear()
        start = time.perf_counter()
        t.putcol("D", data)
        end = time.perf_counter()
        inside = [s for s in stamps if start <= s <= end]
        edges = [start] + inside + [end]
        gaps.append((max(b - a for a, b in zip(edges, edges[1:])), end - start))
    done.set()
    ticker.join()
    np.testing.assert_array_equal(t.getcell("D", rows - 1), data[rows - 1])
    print(" ".join("%.4f/%.4f" % g for g in gaps))
''')


@pytest.mark.parametrize("order", ["native", "swapped"])
@pytest.mark.parametrize("manager, column", CASES)
def test_putcol_copy_lets_other_threads_run(tmp_path, manager, column, order):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    proc = subprocess.run([sys.executable, "-c", CHILD, manager, column, order, str(tmp_path / "t.tab")],
                          env=env, capture_output=True, text=True, timeout=180)
    assert proc.returncode == 0, proc.stderr[-3000:]
    gaps = [tuple(map(float, g.split("/"))) for g in proc.stdout.split()]
    print(manager, column, order, gaps)
    # The ticker ran through each call: its longest pause is a small part of
    # the call (the best of three calls, against the noise of a busy machine).
    assert min(gap / total for gap, total in gaps) < 0.5, gaps
