"""Tables larger than the address space a process may use (RLIMIT_AS, as
batch systems set it) are read, written and created within it.

Each case runs in a child process that limits its own address space to what
it uses after start-up plus less than the table's size, so the table's files
cannot be mapped whole.  The sizes here are scaled down for CI; set
QV_LARGE_ADDRESS_TESTS=1 to run the same cases at the sizes users meet
(a 2.4 GB table under a 2 GB limit).
"""
import json
import os
import subprocess
import sys

import numpy as np
import pytest

import quorvel

T = quorvel.tables

LARGE = os.environ.get("QV_LARGE_ADDRESS_TESTS") == "1"
# (cells of [512, 512] doubles, limit: the child's start-up size plus this
# many MiB, or an absolute limit in GiB for the large case)
NCELL = 1200 if LARGE else 160
EXTRA_MIB = 160

CHILD_PRELUDE = r"""
import json, os, resource, sys
import numpy as np
import quorvel
T = quorvel.tables

def vm_size():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmSize:"):
                return int(line.split()[1]) * 1024
    raise RuntimeError("no VmSize")

def peak_rss():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024

large = sys.argv[2] == "1"
limit = (2 << 30) if large else vm_size() + int(sys.argv[3]) * 2**20
resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
path = sys.argv[1]
out = {}
"""

CHILD_READ_WRITE = CHILD_PRELUDE + r"""
for readonly in (True, False):
    key = "ro" if readonly else "rw"
    with T.table(path, readonly=readonly) as t:
        cell = t.getcell("a", 3)
        out[key + " cell"] = [list(cell.shape), float(cell.sum())]
        out[key + " slice"] = t.getcellslice("a", 5, [1, 2], [3, 6]).tolist()
        out[key + " colslice"] = t.getcolslice("a", [0, 0], [1, 1], startrow=2, nrow=3).tolist()
        out[key + " scalar"] = t.getcol("s").tolist()
        out[key + " fixed"] = float(t.getcell("f", 4).sum())
        # Random slices of random cells: their shapes and sums.
        rng = np.random.default_rng(int(sys.argv[4]))
        sums = []
        # Rows 15, 16, 31 and 32 lie across the first 32 MiB boundaries of the file.
        for i in range(24):
            row = [15, 16, 31, 32][i] if i < 4 else int(rng.integers(0, t.nrows()))
            blc = rng.integers(0, 512, 2)
            trc = [int(rng.integers(b, 512)) for b in blc]
            got = t.getcellslice("a", row, blc.tolist(), trc)
            sums.append([row, blc.tolist(), trc, list(got.shape), float(got.sum())])
        out[key + " random"] = sums
with T.table(path, readonly=False) as t:
    t.putcell("a", 7, np.full((512, 512), -1.5))
    t.putcell("f", 8, np.full((512, 512), 2.5))
    t.flush()
    n = t.nrows()
    t.addrows(3)
    t.putcell("a", n + 2, np.arange(512 * 512, dtype=float).reshape(512, 512))
    t.putcell("s", n + 2, 99)
    t.flush()
with T.table(path) as t:
    out["after"] = [t.nrows(), float(t.getcell("a", 7).sum()), float(t.getcell("f", 8).sum()),
                    float(t.getcell("a", t.nrows() - 1)[3, 4]), int(t.getcell("s", t.nrows() - 1))]
print(json.dumps(out))
"""


def run_child(code, *args, timeout=600):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path), OPENBLAS_NUM_THREADS="1")
    done = subprocess.run([sys.executable, "-c", code, *map(str, args)], capture_output=True, text=True,
                          timeout=timeout, env=env)
    assert done.returncode == 0, done.stderr[-3000:]
    return json.loads(done.stdout)


def cell_value(r):
    return np.full((512, 512), float(r)) + np.arange(512)[None, :]


@pytest.fixture(scope="module")
def big_table(tmp_path_factory):
    path = str(tmp_path_factory.mktemp("as") / "big.tab")
    desc = T.maketabdesc([T.makescacoldesc("s", 0), T.makearrcoldesc("a", 0.0, ndim=2),
                          T.makearrcoldesc("f", 0.0, shape=[512, 512])])
    with T.table(path, desc, nrow=NCELL, readonly=False) as t:
        for r in range(NCELL):
            t.putcell("a", r, cell_value(r))
        for r in range(10):
            t.putcell("f", r, cell_value(-r))
        t.putcol("s", np.arange(NCELL) * 3)
    return path


def test_table_larger_than_the_address_space(big_table):
    size = sum(os.path.getsize(os.path.join(big_table, f)) for f in os.listdir(big_table))
    assert size > (2.2e9 if LARGE else 300e6)
    out = run_child(CHILD_READ_WRITE, big_table, int(LARGE), EXTRA_MIB, 58)
    for key in ("ro", "rw"):
        for row, blc, trc, shape, total in out[key + " random"]:
            want = cell_value(row)[blc[0]:trc[0] + 1, blc[1]:trc[1] + 1]
            assert (shape, total) == (list(want.shape), float(want.sum()))
        assert out[key + " cell"] == [[512, 512], float(cell_value(3).sum())]
        assert out[key + " slice"] == cell_value(5)[1:4, 2:7].tolist()
        assert out[key + " colslice"] == [cell_value(r)[0:2, 0:2].tolist() for r in range(2, 5)]
        assert out[key + " scalar"] == (np.arange(NCELL) * 3).tolist()
        assert out[key + " fixed"] == float(cell_value(-4).sum())
    last = np.arange(512 * 512, dtype=float).reshape(512, 512)
    assert out["after"] == [NCELL + 3, -1.5 * 512 * 512, 2.5 * 512 * 512, float(last[3, 4]), 99]
    # The parent, without a limit, reads what the child wrote.
    with T.table(big_table) as t:
        assert t.nrows() == NCELL + 3
        np.testing.assert_array_equal(t.getcell("a", 7), np.full((512, 512), -1.5))
        np.testing.assert_array_equal(t.getcell("a", NCELL + 2), last)
        np.testing.assert_array_equal(t.getcell("a", NCELL - 1), cell_value(NCELL - 1))
        np.testing.assert_array_equal(t.getcell("f", 8), np.full((512, 512), 2.5))


CHILD_CREATE = CHILD_PRELUDE + r"""
rows = int(sys.argv[4])
before = peak_rss()
T.taql(f"CREATE TABLE {path} [a double NDIM=2 SHAPE=[1000,1000]] LIMIT {rows}")
out["rss growth"] = peak_rss() - before
with T.table(path) as t:
    out["rows"] = t.nrows()
    cells = [t.getcell("a", r) for r in (0, rows // 2, rows - 1)]
    out["cells"] = [[list(c.shape), float(abs(c).sum())] for c in cells]
print(json.dumps(out))
"""


def test_create_table_of_default_cells_within_the_address_space(tmp_path):
    # Default cells larger than the address space left are written through
    # a fixed buffer, never held.
    rows = 300 if LARGE else 40
    out = run_child(CHILD_CREATE, tmp_path / "created.tab", int(LARGE), EXTRA_MIB, rows)
    assert out["rows"] == rows
    assert out["cells"] == [[[1000, 1000], 0.0]] * 3
    cell_bytes = rows * 1000 * 1000 * 8
    assert out["rss growth"] < cell_bytes // 10, out


CHILD_IMAGE = r"""
import json, os, resource, sys, time
import numpy as np
import quorvel
shape = [int(x) for x in sys.argv[2].split(",")]
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
quorvel.images.image(sys.argv[1], shape=shape)
growth = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024 - before
im = quorvel.images.image(sys.argv[1])
data = im.getdata()
print(json.dumps({"growth": growth, "shape": list(im.shape()), "max": float(np.abs(data).max())}))
"""


def test_empty_image_is_written_through_a_fixed_buffer(tmp_path):
    # The zero raster is neither built nor read back whole when the image
    # is created and opened.
    shape = [260, 1024, 1024] if LARGE else [64, 1024, 1024]
    out = run_child(CHILD_IMAGE, tmp_path / "empty.img", ",".join(map(str, shape)))
    raster = int(np.prod(shape)) * 4
    assert out["shape"] == shape and out["max"] == 0.0
    assert out["growth"] < raster // 10, out
    assert os.path.getsize(tmp_path / "empty.img" / "table.f0_TSM1") == raster
