"""A flush refused part-way because a file reached the process's file-size
limit (RLIMIT_FSIZE, "File too large") leaves every file of the table as it
was before, lengths included: nothing it appended stays behind, so that once
there is room the same handle's flush and a later writer's both succeed and
read back the model.  Each case runs in a child process with a watchdog."""
import os
import subprocess
import sys

import pytest

CHILD = r"""
import faulthandler, os, resource, signal, sys
import numpy as np
from quorvel import tables

faulthandler.dump_traceback_later(100, exit=True)  # the watchdog
path, manager, change, room = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
seed = int(sys.argv[5])
rng = np.random.default_rng(seed)
NROW = 4

if manager == "ism":
    cols = [tables.makescacoldesc("x", 0.0, datamanagertype="IncrementalStMan", datamanagergroup="ism")]
elif manager == "tsm":
    cols = [tables.makescacoldesc("x", 0.0),
            tables.makearrcoldesc("t", 0.0, shape=[32, 32], datamanagertype="TiledShapeStMan",
                                  datamanagergroup="tiled")]
else:
    cols = [tables.makescacoldesc("x", 0.0), tables.makearrcoldesc("a", 0.0, ndim=1)]
t = tables.table(path, tables.maketabdesc(cols), nrow=NROW)
model = {"x": rng.standard_normal(NROW)}
t.putcol("x", model["x"])
if manager == "tsm":
    model["t"] = rng.standard_normal((NROW, 32, 32))
    t.putcol("t", model["t"])
if manager == "ssm_no_array_file":  # the flush makes the array file
    model["a"] = {}
    manager = "ssm"
elif manager == "ssm":
    model["a"] = {r: rng.standard_normal(int(n)) for r, n in enumerate(rng.integers(1, 20, NROW))}
    for r, cell in model["a"].items():
        t.putcell("a", r, cell)
t.flush()


def files():
    # The journal goes with a rollback and comes with the next flush.
    return {f: os.path.getsize(os.path.join(path, f)) for f in sorted(os.listdir(path)) if f != "table.journal"}


def check(model):
    c = tables.table(path, readonly=True)
    assert c.nrows() == len(model["x"]), (c.nrows(), len(model["x"]))
    assert np.array_equal(c.getcol("x"), model["x"])
    if "t" in model:
        assert np.array_equal(c.getcol("t"), model["t"])
    if "a" in model:
        for r, cell in model["a"].items():
            assert np.array_equal(c.getcell("a", r), cell), r
    c.close()


def apply(t, model, change, big):
    new = {k: v.copy() for k, v in model.items()}
    n = len(model["x"])
    if change == "patch":  # a larger array cell put over a stored one
        new["a"][1] = rng.standard_normal(big // 8)
        t.putcell("a", 1, new["a"][1])
        return new
    add = big // 8 if manager in ("ism", "ssm") and change == "grow" else 1
    if manager == "tsm":
        add = big // (32 * 32 * 8)
    t.addrows(add)
    new["x"] = np.concatenate([new["x"], rng.standard_normal(add)])
    t.putcol("x", new["x"][n:], startrow=n)
    if manager == "tsm":
        new["t"] = np.concatenate([new["t"], rng.standard_normal((add, 32, 32))])
        t.putcol("t", new["t"][n:], startrow=n)
    if change == "grow_array":  # the new row's cell goes to the array file
        new["a"][n] = rng.standard_normal(big // 8)
        t.putcell("a", n, new["a"][n])
    return new


before = files()
check(model)
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
limit = max(before.values()) + room
BIG = 4 << 20  # the change needs this many bytes more than the limit leaves
resource.setrlimit(resource.RLIMIT_FSIZE, (limit, resource.RLIM_INFINITY))
changed = apply(t, model, change, BIG)
try:
    t.flush()
    raise SystemExit("the flush passed the file-size limit")
except RuntimeError as e:
    assert "File too large" in str(e), e
after = files()
assert after == before, (before, after)
check(model)  # a reader sees the table as it was
resource.setrlimit(resource.RLIMIT_FSIZE, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
t.flush()  # the same handle's changes, once there is room
t.close()
check(changed)
# A later writer appends under a limit that leaves room only for its change.
grown = files()
resource.setrlimit(resource.RLIMIT_FSIZE, (max(grown.values()) + (1 << 20), resource.RLIM_INFINITY))
t = tables.table(path, readonly=False)
changed = apply(t, changed, change, 4096)
t.flush()
t.close()
check(changed)
print("ok")
"""

CASES = [
    # manager, kind of growth, room left under the limit (0: the first append hits it)
    ("ssm", "patch", 0),  # the array file of indirect cells
    ("ssm", "patch", 1 << 20),
    ("ssm_no_array_file", "patch", 0),
    ("ssm_no_array_file", "patch", 1 << 20),
    ("ssm", "grow_array", 0),  # new bucket rows and the array file
    ("ssm", "grow_array", 1 << 20),
    ("ssm", "grow", 0),  # new buckets only
    ("ssm", "grow", 1 << 20),
    ("ism", "grow", 0),
    ("ism", "grow", 1 << 20),
    ("tsm", "grow", 0),  # the tile file lengthened
    ("tsm", "grow", 1 << 20),
]


@pytest.mark.parametrize("manager,change,room", CASES)
def test_flush_refused_at_the_size_limit_leaves_files_as_they_were(tmp_path, manager, change, room):
    seed = int.from_bytes(os.urandom(4), "little")
    print("seed", seed)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    done = subprocess.run([sys.executable, "-c", CHILD, str(tmp_path / "t.tab"), manager, change, str(room),
                           str(seed)], capture_output=True, text=True, timeout=150, env=env)
    assert done.returncode == 0 and done.stdout.strip().endswith("ok"), (done.stdout, done.stderr[-3000:])
