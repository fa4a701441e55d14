"""Copies beside a writer in another process that flushes without pause.

The writer sets every row of A and B to its round number in one putcol each
and flushes, as fast as it can.  Every copy must succeed, and hold a state
the writer committed: each call whole (A all one round, B all one round),
B of A's round or, where the writer let go of its lock for a waiting
process between its two calls (which commits what it has), of the round
before.  A copy that keeps being
spoilt by the writer's flushes waits for the table's lock, which the writer
lets go for a waiting process.
"""
import json
import os
import subprocess
import sys
import time

import numpy as np
import pytest

import quorvel

tb = quorvel.tables

ROWS = 2000

WRITER = r"""
import sys, time
import numpy as np
import quorvel
tb = quorvel.tables
path, seconds = sys.argv[1], float(sys.argv[2])
t = tb.table(path, readonly=False)
n = 0
end = time.monotonic() + seconds
print("writing", flush=True)
while time.monotonic() < end:
    n += 1
    t.putcol("A", np.full((ROWS, 64, 4), n, np.float64))
    t.putcol("B", np.full(ROWS, n, np.int64))
    t.flush()
t.close()
print("rounds", n, flush=True)
""".replace("ROWS", str(ROWS))


def make(path):
    desc = tb.maketabdesc([tb.makearrcoldesc("A", 0.0, shape=[64, 4]), tb.makescacoldesc("B", 0)])
    t = tb.table(str(path), desc, nrow=ROWS)
    t.putcol("A", np.zeros((ROWS, 64, 4)))
    t.close()


@pytest.mark.parametrize("deep", [False, True], ids=["shallow", "deep"])
def test_every_copy_beside_a_writer_flushing_without_pause_succeeds_whole(tmp_path, deep):
    src = tmp_path / "src"
    make(src)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    writer = subprocess.Popen([sys.executable, "-c", WRITER, str(src), "60"], env=env, text=True,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    times, rounds = [], []
    try:
        assert writer.stdout.readline().strip() == "writing"
        time.sleep(0.3)
        for k in range(12):
            q = tmp_path / f"copy{k}"
            began = time.monotonic()
            tb.tablecopy(str(src), str(q), deep=deep)
            times.append(time.monotonic() - began)
            c = tb.table(str(q))
            a, b = c.getcol("A"), c.getcol("B")
            c.close()
            assert (a == a[0, 0, 0]).all() and (b == b[0]).all() and a[0, 0, 0] - b[0] in (0, 1), (
                k, np.unique(a), np.unique(b))
            rounds.append(int(b[0]))
            tb.tabledelete(str(q))
        assert writer.poll() is None, writer.communicate()  # the writer was at work throughout
    finally:
        writer.kill()
        writer.communicate()
    # Copies follow the writer's commits, never go back.
    assert rounds == sorted(rounds) and rounds[-1] > 0, rounds
    # Each waits at most for the writer's next release of its lock.
    assert max(times) < 5.0, times
    print("copy times: median %.3f s, worst %.3f s" % (float(np.median(times)), max(times)))
