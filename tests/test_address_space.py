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
EXTRA_MIB = 300

# What every child starts with: its imports and vm_size().
CHILD_START = r"""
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
"""

CHILD_PRELUDE = CHILD_START + r"""
def peak_rss():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024

large = sys.argv[2] == "1"
limit = (2 << 30) if large else vm_size() + int(sys.argv[3]) * 2**20
resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
path = sys.argv[1]
out = {}
"""

CHILD_READ_WRITE = CHILD_PRELUDE + r"""
COLUMNS = sys.argv[5].split(",")
NROW0 = int(sys.argv[6])
for readonly in (True, False):
    key = "ro" if readonly else "rw"
    with T.table(path, readonly=readonly) as t:
        cell = t.getcell("a", 3)
        out[key + " cell"] = [list(cell.shape), float(cell.sum())]
        out[key + " slice"] = t.getcellslice("a", 5, [1, 2], [3, 6]).tolist()
        out[key + " colslice"] = t.getcolslice("a", [0, 0], [1, 1], startrow=2, nrow=3).tolist()
        out[key + " scalar"] = t.getcol("s").tolist()
        out[key + " fixed"] = float(t.getcell("f", 4).sum())
        rng = np.random.default_rng(int(sys.argv[4]))
        for col in COLUMNS:
            cell = t.getcell(col, 3)
            out[key + col + " cell"] = [list(cell.shape), float(cell.sum())]
            out[key + col + " slice"] = t.getcellslice(col, 5, [1, 2], [3, 6]).tolist()
            out[key + col + " colslice"] = t.getcolslice(col, [0, 0], [1, 1], startrow=2, nrow=3).tolist()
            # Random slices of random cells: their shapes and sums.  Rows 15,
            # 16, 31 and 32 lie across the first 32 MiB boundaries of a file.
            sums = []
            for i in range(24):
                row = [15, 16, 31, 32][i] if i < 4 else int(rng.integers(0, t.nrows()))
                blc = rng.integers(0, 512, 2)
                trc = [int(rng.integers(b, 512)) for b in blc]
                got = t.getcellslice(col, row, blc.tolist(), trc)
                sums.append([row, blc.tolist(), trc, list(got.shape), float(got.sum())])
            out[key + col + " random"] = sums
            out[key + col + " getcol"] = float(t.getcol(col, startrow=NROW0 - 3, nrow=3).sum())
        picked = T.taql(f"SELECT s, d, t FROM {path} WHERE s % 75 == 0")
        out[key + " taql"] = [picked.getcol("s").tolist(),
                              [float(picked.getcol(c).sum()) for c in ("d", "t")]]
        del picked
with T.table(path, readonly=False) as t:
    for col in COLUMNS:
        t.putcell(col, 7, np.full((512, 512), -1.5))
    t.putcell("f", 8, np.full((512, 512), 2.5))
    t.flush()
    n = t.nrows()
    t.addrows(3)
    for col in COLUMNS:
        t.putcell(col, n + 2, np.arange(512 * 512, dtype=float).reshape(512, 512))
    t.putcell("s", n + 2, 99)
    t.flush()
with T.table(path) as t:
    last = t.nrows() - 1
    out["after"] = [t.nrows(), float(t.getcell("f", 8).sum()), int(t.getcell("s", last))]
    out["after cells"] = [[float(t.getcell(col, 7).sum()), float(t.getcell(col, last)[3, 4])] for col in COLUMNS]
print(json.dumps(out))
"""


def run_child(code, *args, timeout=600):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path), OPENBLAS_NUM_THREADS="1")
    done = subprocess.run([sys.executable, "-c", code, *map(str, args)], capture_output=True, text=True,
                          timeout=timeout, env=env)
    assert done.returncode == 0, done.stderr[-3000:]
    return json.loads(done.stdout)


# The array columns of the large table, each in another kind of file, and
# the offset of their values: "a" in the array file of a StandardStMan,
# "d" (stored direct) in its data file, "t" in a tile file of a
# TiledShapeStMan.
COLUMNS = {"a": 0.0, "d": 1000.0, "t": -1000.0}


def cell_value(r, col="a"):
    return np.full((512, 512), float(r) + COLUMNS[col]) + np.arange(512)[None, :]


@pytest.fixture(scope="module")
def big_table(tmp_path_factory):
    path = str(tmp_path_factory.mktemp("as") / "big.tab")
    desc = T.maketabdesc([T.makescacoldesc("s", 0), T.makearrcoldesc("a", 0.0, ndim=2),
                          T.makearrcoldesc("f", 0.0, shape=[512, 512]),
                          T.makearrcoldesc("d", 0.0, shape=[512, 512], options=5),
                          T.makearrcoldesc("t", 0.0, shape=[512, 512], datamanagertype="TiledShapeStMan",
                                           datamanagergroup="tiled")])
    with T.table(path, desc, nrow=NCELL, readonly=False) as t:
        for r in range(NCELL):
            for col in COLUMNS:
                t.putcell(col, r, cell_value(r, col))
        for r in range(10):
            t.putcell("f", r, cell_value(-r))
        t.putcol("s", np.arange(NCELL) * 3)
    return path


def test_table_larger_than_the_address_space(big_table):
    files = [os.path.join(big_table, f) for f in os.listdir(big_table)]
    # Each kind of file is larger than the child may map.
    assert min(max(os.path.getsize(f) for f in files if f.endswith(end)) for end in ("f0", "f0i", "_TSM1")) > (
        2.2e9 if LARGE else 300e6)
    out = run_child(CHILD_READ_WRITE, big_table, int(LARGE), EXTRA_MIB, 58, ",".join(COLUMNS), NCELL)
    for key in ("ro", "rw"):
        for col in COLUMNS:
            for row, blc, trc, shape, total in out[key + col + " random"]:
                want = cell_value(row, col)[blc[0]:trc[0] + 1, blc[1]:trc[1] + 1]
                assert (shape, total) == (list(want.shape), float(want.sum()))
            assert out[key + col + " cell"] == [[512, 512], float(cell_value(3, col).sum())]
            assert out[key + col + " slice"] == cell_value(5, col)[1:4, 2:7].tolist()
            assert out[key + col + " colslice"] == [cell_value(r, col)[0:2, 0:2].tolist() for r in range(2, 5)]
            assert out[key + col + " getcol"] == float(sum(cell_value(r, col).sum() for r in range(NCELL - 3, NCELL)))
        rows = [r for r in range(NCELL) if r * 3 % 75 == 0]
        assert out[key + " taql"] == [[r * 3 for r in rows],
                                      [float(sum(cell_value(r, c).sum() for r in rows)) for c in ("d", "t")]]
        assert out[key + " scalar"] == (np.arange(NCELL) * 3).tolist()
        assert out[key + " fixed"] == float(cell_value(-4).sum())
    last = np.arange(512 * 512, dtype=float).reshape(512, 512)
    assert out["after"] == [NCELL + 3, 2.5 * 512 * 512, 99]
    assert out["after cells"] == [[-1.5 * 512 * 512, float(last[3, 4])]] * len(COLUMNS)
    # The parent, without a limit, reads what the child wrote.
    with T.table(big_table) as t:
        assert t.nrows() == NCELL + 3
        for col in COLUMNS:
            np.testing.assert_array_equal(t.getcell(col, 7), np.full((512, 512), -1.5))
            np.testing.assert_array_equal(t.getcell(col, NCELL + 2), last)
            np.testing.assert_array_equal(t.getcell(col, NCELL - 1), cell_value(NCELL - 1, col))
        np.testing.assert_array_equal(t.getcell("f", 8), np.full((512, 512), 2.5))


# An IncrementalStMan column whose value changes on every row: its file
# takes more than a quarter of the child's limit.
ISM_ROWS = 24_000_000 if LARGE else 8_000_000


def ism_value(rows):
    return rows * (0.5 + 0.25j)


@pytest.fixture(scope="module")
def ism_table(tmp_path_factory):
    path = str(tmp_path_factory.mktemp("ism") / "ism.tab")
    desc = T.maketabdesc([T.makescacoldesc("c", 0j, datamanagertype="IncrementalStMan", datamanagergroup="ism")])
    with T.table(path, desc, nrow=ISM_ROWS, readonly=False) as t:
        t.putcol("c", ism_value(np.arange(ISM_ROWS)))
    return path


CHILD_ISM = CHILD_PRELUDE + r"""
rows = int(sys.argv[4])
for readonly in (True, False):
    key = "ro" if readonly else "rw"
    with T.table(path, readonly=readonly) as t:
        out[key + " cells"] = [list(t.getcell("c", r)) for r in (0, rows // 2, rows - 1)]
        part = t.getcol("c", startrow=rows - 100_000, nrow=100_000)
        out[key + " getcol"] = [float(part.real.sum()), float(part.imag.sum())]
        picked = T.taql(f"SELECT c FROM {path} WHERE real(c) % 500000 == 0").getcol("c")
        out[key + " taql"] = picked.real.tolist()
with T.table(path, readonly=False) as t:
    t.putcell("c", 5, -1 + 0j)
    t.flush()
    t.addrows(2)
    t.putcell("c", rows + 1, 7 + 7j)
    t.flush()
with T.table(path) as t:
    out["after"] = [t.nrows(), t.getcell("c", 5)[0], t.getcell("c", 6)[0], t.getcell("c", rows + 1)[1]]
print(json.dumps(out))
"""


def test_incremental_file_larger_than_the_address_space(ism_table):
    # More than a quarter of the 2 GiB limit (of the child's limit when scaled down).
    assert os.path.getsize(os.path.join(ism_table, "table.f0")) > (2 ** 29 if LARGE else 180e6)
    out = run_child(CHILD_ISM, ism_table, int(LARGE), EXTRA_MIB, ISM_ROWS)
    want = ism_value(np.arange(ISM_ROWS))
    for key in ("ro", "rw"):
        assert out[key + " cells"] == [[want[r].real, want[r].imag] for r in (0, ISM_ROWS // 2, ISM_ROWS - 1)]
        assert out[key + " getcol"] == [float(want[-100_000:].real.sum()), float(want[-100_000:].imag.sum())]
        assert out[key + " taql"] == want.real[want.real % 500000 == 0].tolist()
    assert out["after"] == [ISM_ROWS + 2, -1.0, want[6].real, 7.0]


# A StandardStMan file of small buckets, so that its index spans many
# buckets: grown again and again by a process that reads it in windows, the
# index pieces it leaves in place keep their links.
GROW_ROWS = 27_000_000

CHILD_GROW = CHILD_PRELUDE + r"""
out["windowed"] = os.path.getsize(os.path.join(path, "table.f0")) > limit / 4
with T.table(path, readonly=False) as t:
    for k in range(3):
        n = t.nrows()
        t.addrows(5)
        t.putcell("x", n + 4, -1.0 - k)
        t.flush()
print(json.dumps(out))
"""


def test_growing_a_file_of_many_index_buckets_read_in_windows(tmp_path):
    path = str(tmp_path / "grow.tab")
    desc = T.maketabdesc([T.makescacoldesc("x", 0.0)])
    dminfo = T.makedminfo(desc)
    for group in dminfo.values():
        group["SPEC"] = {"BUCKETSIZE": 256}
    with T.table(path, desc, nrow=GROW_ROWS, _dminfo=dminfo, readonly=False) as t:
        t.putcol("x", np.arange(GROW_ROWS, dtype=float))
    assert run_child(CHILD_GROW, path, 0, EXTRA_MIB) == {"windowed": True}
    want = np.concatenate([np.arange(GROW_ROWS, dtype=float), np.tile([0, 0, 0, 0, 0.0], 3)])
    want[GROW_ROWS + 4::5] = [-1.0, -2.0, -3.0]
    with T.table(path) as t:
        assert t.getdminfo()["*1"]["SPEC"]["IndexLength"] > 100 * 256
        np.testing.assert_array_equal(t.getcol("x"), want)


# Long scalar columns of a StandardStMan whose buckets straddle the ends of
# the windows: read in windows, a bucket's cells are viewed at once as from
# a file mapped whole.
LONG_ROWS = 6_000_000
# Texts kept in their slots and in string buckets.
LONG_TEXTS = ["", "a", "eight888", "nine99999", "a text of twenty-two c"]

CHILD_LONG_SCALARS = CHILD_PRELUDE + r"""
import time
picks = [0, 81, 82, 12345, LONG - 1]
with T.table(path) as t:
    took = []
    for _ in range(3):
        sums = [0, 0.0, 0, 0]
        got = [[], [], [], []]
        start = time.process_time()
        for first in range(0, LONG, 250_000):
            for k, c in enumerate(("i", "d", "b", "t")):
                part = t.getcol(c, first, 250_000)
                sums[k] += part.sum(dtype=np.int64 if k != 1 else np.float64) if k < 3 else sum(map(len, part))
                got[k] += [part[p - first] for p in picks if first <= p < first + 250_000]
        took.append(time.process_time() - start)
    out["took"] = min(took)
    out["sums"] = [int(sums[0]), float(sums[1]), int(sums[2]), int(sums[3])]
    out["picks"] = [[v.item() if hasattr(v, "item") else str(v) for v in g] for g in got]
    out["taql"] = int(T.taql("SELECT i FROM $1 WHERE b AND d > 2.9e6", [t]).getcol("i").astype(np.int64).sum())
print(json.dumps(out))
""".replace("LONG", str(LONG_ROWS))


def test_long_scalar_columns_read_in_windows_as_mapped_whole(tmp_path):
    path = str(tmp_path / "long.tab")
    n = LONG_ROWS
    desc = T.maketabdesc([T.makescacoldesc("i", 0), T.makescacoldesc("d", 0.0), T.makescacoldesc("b", False),
                          T.makescacoldesc("t", "")])
    dminfo = T.makedminfo(desc)
    for group in dminfo.values():
        group["SPEC"] = {"BUCKETSIZE": 1000}  # 16 MiB windows end inside buckets
    i = (np.arange(n, dtype=np.int64) * 7919 % 100_003).astype(np.int32)
    d = np.arange(n, dtype=float) * 0.5
    b = (np.arange(n) % 3) == 1
    texts = np.array(LONG_TEXTS, dtype=object)[np.arange(n) % len(LONG_TEXTS)]
    with T.table(path, desc, nrow=n, _dminfo=dminfo, readonly=False) as t:
        t.putcol("i", i)
        t.putcol("d", d)
        t.putcol("b", b)
        t.putcol("t", list(texts))
    whole = run_child(CHILD_LONG_SCALARS, path, 0, 100_000)
    # Less room than the file: it is read in windows.
    windowed = run_child(CHILD_LONG_SCALARS, path, 0, 100)
    want_sums = [int(i.sum()), float(d.sum()), int(b.sum()), sum(len(x) for x in LONG_TEXTS) * (n // len(LONG_TEXTS))]
    picks = [0, 81, 82, 12345, n - 1]
    want_picks = [i[picks].tolist(), d[picks].tolist(), b[picks].tolist(), texts[picks].tolist()]
    keep = b & (d > 2.9e6)
    for out in (whole, windowed):
        assert out["sums"] == want_sums
        assert out["picks"] == want_picks
        assert out["taql"] == int(i[keep].astype(np.int64).sum())
    # Cell by cell, the windowed read took 78x the whole mapping's (the
    # numbers) and 2.4x (the texts).
    assert windowed["took"] < 4 * whole["took"] + 0.05, (windowed["took"], whole["took"])


# Tiled images made as users make them: a large one (the whole raster
# larger than the limit) and one whose raster fits the limit but whose
# file takes more than a quarter of it, for images.getdata.
IMAGE_SHAPES = ([600, 1024, 1024], [150, 1024, 1024]) if LARGE else ([80, 1024, 1024], [64, 1024, 1024])


def raster(shape):
    out = np.empty(shape, dtype=np.float32)
    plane = np.arange(shape[1])[:, None] * 3 + np.arange(shape[2])[None, :]
    for z in range(shape[0]):
        out[z] = (plane + z * 7) % 1021
    return out


@pytest.fixture(scope="module")
def big_images(tmp_path_factory):
    paths = []
    for k, shape in enumerate(IMAGE_SHAPES):
        path = str(tmp_path_factory.mktemp("im") / f"im{k}.img")
        quorvel.images.image(path, shape=shape).putdata(raster(shape))
        paths.append(path)
    return paths


CHILD_IMAGE_READS = CHILD_PRELUDE.replace("limit = ", "limit = int(sys.argv[3]) if sys.argv[3] != '0' else ") + r"""
rng = np.random.default_rng(int(sys.argv[4]))
shape = [int(n) for n in sys.argv[5].split(",")]
data = quorvel.images.image(sys.argv[6]).getdata()
pick = rng.integers(0, data.size, 64)
out["getdata"] = [list(data.shape), float(data.sum(dtype=np.float64)), pick.tolist(), data.ravel()[pick].tolist()]
del data
for readonly in (True, False):
    key = "ro" if readonly else "rw"
    with T.table(path, readonly=readonly) as t:
        boxes = []
        for i in range(16):
            blc = [int(rng.integers(0, n)) for n in shape]
            trc = [int(rng.integers(b, min(n, b + 300))) for b, n in zip(blc, shape)]
            if i == 0:
                blc, trc = [5, 0, 0], [5, shape[1] - 1, shape[2] - 1]  # one plane
            elif i == 1:
                blc, trc = [0, 7, 0], [shape[0] - 1, 7, shape[2] - 1]  # a strip through every plane
            got = t.getcellslice("map", 0, blc, trc)
            boxes.append([blc, trc, list(got.shape), float(got.sum(dtype=np.float64))])
        out[key + " boxes"] = boxes
        out[key + " colslice"] = t.getcolslice("map", [1, 2, 3], [2, 3, 5]).tolist()
# A slice put goes through the whole cell: only a raster that fits the
# address space is written here (the large table's tiled column is written
# at full size).
if not large:
    with T.table(path, readonly=False) as t:
        t.putcolslice("map", np.full((1, 3, 4, 5), -2.0, dtype=np.float32), [4, 100, 200], [6, 103, 204])
        t.flush()
with T.table(path) as t:
    out["after"] = t.getcellslice("map", 0, [3, 99, 199], [7, 104, 205]).tolist()
print(json.dumps(out))
"""


def test_tiled_images_larger_than_the_address_space(big_images):
    big, medium = big_images
    big_shape, medium_shape = IMAGE_SHAPES
    tile_bytes = [os.path.getsize(os.path.join(p, "table.f0_TSM1")) for p in big_images]
    assert tile_bytes[0] > (2.2e9 if LARGE else 300e6)
    # The medium raster fits the limit, its file is more than a quarter of it.
    limit = 0 if LARGE else tile_bytes[1] * 4 - (16 << 20)
    out = run_child(CHILD_IMAGE_READS, big, int(LARGE), limit, 59, ",".join(map(str, big_shape)), medium)
    want = raster(medium_shape)
    shape, total, pick, values = out["getdata"]
    assert (shape, total) == (medium_shape, float(want.sum(dtype=np.float64)))
    assert values == want.ravel()[pick].tolist()
    ref = raster(big_shape)
    for key in ("ro", "rw"):
        for blc, trc, got_shape, got_sum in out[key + " boxes"]:
            box = ref[tuple(slice(b, e + 1) for b, e in zip(blc, trc))]
            assert (got_shape, got_sum) == (list(box.shape), float(box.sum(dtype=np.float64)))
        assert out[key + " colslice"] == ref[None, 1:3, 2:4, 3:6].tolist()
    if not LARGE:
        ref[4:7, 100:104, 200:205] = -2.0
    assert out["after"] == ref[3:8, 99:105, 199:206].tolist()
    # The parent, without a limit, reads the raster the child left (plane
    # by plane, so that no whole-raster temporary is made beside the two).
    got = quorvel.images.image(big).getdata()
    assert all(np.array_equal(got[z], ref[z]) for z in range(big_shape[0]))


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


CHILD_SHARED_MAPPING = CHILD_START + r"""
path = sys.argv[1]
out = {}
first = T.table(path, readonly=False)
first.getcol("v", 0, 1)
before = vm_size()
second = T.table(path)
out["second"] = float(second.getcol("v").sum())
out["second_growth"] = vm_size() - before
before = vm_size()
T.taql("UPDATE $1 SET v = -v WHERE s == 7", [first])
out["update_growth"] = vm_size() - before
out["v7"] = float(T.table(path).getcell("v", 7))
# The file grows: a reader of its new length maps it anew and sees it all.
first.addrows(200_000)
first.putcol("v", np.full(200_000, 2.0), 1_000_000, 200_000)
first.flush()
third = T.table(path)
out["third"] = [third.nrows(), float(third.getcol("v", 1_000_000, 200_000).sum())]
print(json.dumps(out))
"""


def test_a_file_opened_again_shares_its_mapping(tmp_path):
    # A second handle and a write statement's fresh open of an unchanged
    # file take no second file's worth of address space, which under a
    # limit left them too little room to run.
    path = str(tmp_path / "t")
    n = 1_000_000
    desc = T.maketabdesc([T.makescacoldesc("s", 0), T.makescacoldesc("v", 0.0)])
    with T.table(path, desc, nrow=n) as t:
        t.putcol("s", np.arange(n, dtype=np.int32))
        t.putcol("v", np.arange(n, dtype=np.float64))
    file_bytes = os.path.getsize(os.path.join(path, "table.f0"))
    done = subprocess.run([sys.executable, "-c", CHILD_SHARED_MAPPING, path], capture_output=True, text=True,
                          timeout=300)
    assert done.returncode == 0, done.stderr[-3000:]
    out = json.loads(done.stdout.strip().splitlines()[-1])
    assert out["second"] == float(np.arange(n).sum())
    assert out["second_growth"] < file_bytes // 4, out
    assert out["update_growth"] < file_bytes // 4, out
    assert out["v7"] == -7.0
    assert out["third"] == [n + 200_000, 400_000.0]
