"""A flush of slices written into stored cells, killed at a random moment,
leaves each cell as it was before that flush or as it is after it, for
every row at once: a child writes one plane of every row's cell and
flushes, step after step, until it is killed; the table then holds one
whole step, the one the child was at or one it had flushed."""
import random
import signal
import subprocess
import sys
import time

import numpy as np
import pytest

import quorvel

tables = quorvel.tables
SHAPE = (8, 64, 64)  # a cell, NumPy order: 256 KiB of doubles
NROW = 6

CHILD = r'''
import sys, numpy as np, quorvel
tables = quorvel.tables
t = tables.table(sys.argv[1], readonly=False)
k = int(sys.argv[2])
planes, rest = %(planes)d, %(rest)r
while True:
    k += 1
    p = k %% planes
    t.putcolslice("A", np.full([%(nrow)d, 1] + rest, float(k)), [p, 0, 0], [p] + [n - 1 for n in rest])
    t.flush()
    print("flushed", k, flush=True)
''' % {"planes": SHAPE[0], "rest": list(SHAPE[1:]), "nrow": NROW}


def state(k):
    """The cells after step k: plane p holds the last step j <= k with
    j % planes == p, or the row's first value."""
    cells = np.tile(np.arange(NROW, dtype=float)[:, None, None, None] - 1000, (1,) + SHAPE)
    for p in range(SHAPE[0]):
        last = [j for j in range(1, k + 1) if j % SHAPE[0] == p]
        if last:
            cells[:, p] = last[-1]
    return cells


def step_of(cells):
    top = cells.max()
    return 0 if top < 0 else int(top)


@pytest.mark.parametrize("manager", ["StandardStMan", "TiledShapeStMan"])
def test_killed_flush_of_slices_leaves_one_whole_step(tmp_path, manager):
    path = str(tmp_path / "t")
    desc = tables.maketabdesc([tables.makearrcoldesc("A", 0.0, shape=list(SHAPE), datamanagertype=manager)])
    t = tables.table(path, desc, nrow=NROW)
    t.putcol("A", state(0))
    t.close()
    del t
    rng = random.Random(sum(map(ord, manager)))
    k = 0
    for _ in range(6):
        child = subprocess.Popen([sys.executable, "-c", CHILD, path, str(k)], stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, text=True)
        try:
            reported = k
            # Let it flush a few steps, then kill it in the middle of one.
            for _ in range(rng.randint(1, 4)):
                line = child.stdout.readline()
                assert line.startswith("flushed"), child.stderr.read()[-2000:]
                reported = int(line.split()[1])
            time.sleep(rng.uniform(0, 0.02))
            child.send_signal(signal.SIGKILL)
            child.wait(timeout=10)
        finally:
            if child.poll() is None:
                child.kill()
                child.wait(timeout=10)
        cells = tables.table(path).getcol("A")
        k = step_of(cells)
        # The child may have flushed more steps after the last line read.
        assert k >= reported, (k, reported)
        np.testing.assert_array_equal(cells, state(k))
