"""A flush refused part-way because a file reached the process's file-size
limit (RLIMIT_FSIZE, "File too large") leaves every file of the table as it
was before, lengths included: nothing it appended stays behind, so that once
there is room the same handle's flush and a later writer's both succeed and
read back the model.  Each case runs in a child process with a watchdog."""
import os
import shutil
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


# ---------------------------------------------------------------------------
# Which file a refusal names.  A write the flush's journal held back is done
# later, for another operation (another file's write, the replacement of
# table.dat, the commit); its failure names the file it wrote, never the
# file of the operation it was done for.

NAMED_CHILD = r"""
import faulthandler, os, resource, signal, sys
import numpy as np
from quorvel import tables

faulthandler.dump_traceback_later(100, exit=True)  # the watchdog
path, manager, change = sys.argv[1], sys.argv[2], sys.argv[3]
NROW = 64  # 8 KiB a cell: the tile file's last cells lie past the limit below
cols = [tables.makescacoldesc("x", 0.0),
        tables.makearrcoldesc("t", 0.0, shape=[32, 32], datamanagertype=manager, datamanagergroup="tiled")]
t = tables.table(path, tables.maketabdesc(cols), nrow=NROW)
t.putcol("t", np.ones((NROW, 32, 32)))
t.flush()
tile = [f for f in os.listdir(path) if "_TSM" in f]
assert len(tile) == 1, os.listdir(path)
before = {f: open(os.path.join(path, f), "rb").read() for f in os.listdir(path) if f != "table.journal"}
limit = 100_000
assert os.path.getsize(os.path.join(path, tile[0])) > limit
assert all(len(b) < limit for f, b in before.items() if f != tile[0])
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
resource.setrlimit(resource.RLIMIT_FSIZE, (limit, resource.RLIM_INFINITY))
t.putcell("t", NROW - 1, np.full((32, 32), 2.0))  # in place, past the limit
if change == "keyword":  # table.dat replaced after the tile file's step
    t.putkeyword("k", 1)
elif change == "scalar":  # another manager's file patched as well
    t.putcell("x", 0, 3.0)
elif change == "rows":  # the tile file grown, table.dat and table.lock's record patched
    t.addrows(1)
try:
    t.flush()
    raise SystemExit("the flush passed the file-size limit")
except RuntimeError as e:
    want = f"storage error: {os.path.join(path, tile[0])}: File too large"
    assert str(e) == want, (str(e), want)
after = {f: open(os.path.join(path, f), "rb").read() for f in os.listdir(path) if f != "table.journal"}
assert after == before, sorted(f for f in before if after.get(f) != before[f])
resource.setrlimit(resource.RLIMIT_FSIZE, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
t.flush()
t.close()
c = tables.table(path, readonly=True)
assert np.array_equal(c.getcell("t", NROW - 1), np.full((32, 32), 2.0))
print("ok")
"""


@pytest.mark.parametrize("change", ["cell", "keyword", "scalar", "rows"])
@pytest.mark.parametrize("manager", ["TiledShapeStMan", "TiledColumnStMan"])
def test_a_refused_tiled_flush_names_the_tile_file(tmp_path, manager, change):
    # Before, the write of the tile file, held back by the journal, was told
    # as a failure of table.journal (at the commit) or of table.dat (when
    # its replacement did the held write).
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    done = subprocess.run([sys.executable, "-c", NAMED_CHILD, str(tmp_path / "t.tab"), manager, change],
                          capture_output=True, text=True, timeout=150, env=env)
    assert done.returncode == 0 and done.stdout.strip().endswith("ok"), (done.stdout, done.stderr[-3000:])


ALTER_CHILD = r"""
import faulthandler, os, re, resource, signal, sys
import numpy as np
from quorvel import tables

faulthandler.dump_traceback_later(100, exit=True)  # the watchdog
path, statement, room = sys.argv[1], sys.argv[2], sys.argv[3]
NROW = 1000
cols = [tables.makescacoldesc("x", 0.0), tables.makearrcoldesc("a", 0.0, shape=[16])]
t = tables.table(path, tables.maketabdesc(cols), nrow=NROW)
t.putcol("a", np.arange(NROW * 16.0).reshape(NROW, 16))
t.close()
before = {f: open(os.path.join(path, f), "rb").read() for f in os.listdir(path) if f != "table.journal"}
if room == "full disk":
    # The disk filled up to 64 KiB: room for the new column's defaults (the
    # statement's own check passes), none for the rewritten files.
    fill = os.path.join(os.path.dirname(path), "fill")
    fd = os.open(fill, os.O_WRONLY | os.O_CREAT)
    try:
        while True:
            os.write(fd, bytes(1 << 16))
    except OSError:
        pass
    os.ftruncate(fd, max(0, os.fstat(fd).st_size - (1 << 16)))
    os.close(fd)
    text = "No space left on device"
else:
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    resource.setrlimit(resource.RLIMIT_FSIZE, (16384, resource.RLIM_INFINITY))
    text = "File too large"
try:
    tables.taql(statement.format(t=path))
    raise SystemExit("the statement passed")
except RuntimeError as e:
    # The table and the file whose write failed, one of the files the
    # rewrite makes (it names the data file, not the name it is staged under).
    assert re.fullmatch(re.escape(path) + r"/table\.f\d+i?: " + text, str(e)), str(e)
    named = os.path.basename(str(e).split(":")[0])
    assert named not in before, named
    assert not os.path.exists(os.path.join(path, named)), named
after = {f: open(os.path.join(path, f), "rb").read() for f in os.listdir(path) if f != "table.journal"}
assert after == before, sorted(set(before) ^ set(after))
print("ok")
"""


@pytest.mark.parametrize("room", ["full disk", "size limit"])
@pytest.mark.parametrize("statement", ["ALTER TABLE {t} ADD COLUMN y R8", "ALTER TABLE {t} DROP COLUMN x"])
def test_a_refused_alter_names_the_table_and_the_file(tmp_path, statement, room):
    # Before, ALTER TABLE said only "No space left on device".
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    args = [sys.executable, "-c", ALTER_CHILD, str(tmp_path / "disk" / "t.tab"), statement, room]
    (tmp_path / "disk").mkdir()
    if room == "full disk":
        # A small file system of its own, mounted where only the child sees it.
        if os.geteuid() != 0 or shutil.which("unshare") is None:
            pytest.skip("a small file system needs root and unshare")
        script = f'mount -t tmpfs -o size=2m tmpfs {tmp_path / "disk"} && exec "$@"'
        args = ["unshare", "-m", "sh", "-c", script, "sh"] + args
    done = subprocess.run(args, capture_output=True, text=True, timeout=150, env=env)
    if room == "full disk" and done.returncode != 0 and "mount" in done.stderr:
        pytest.skip(f"no small file system here: {done.stderr.strip()}")
    assert done.returncode == 0 and done.stdout.strip().endswith("ok"), (done.stdout, done.stderr[-3000:])
