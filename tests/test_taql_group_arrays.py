"""Group aggregates over array columns (GMIN, GMAX, GSUM, GMEAN of cells
of reals and of integers) keep one running value per group and read the
group's cells a block at a time: the answers are those of a Python model
that adds every element in row order, each cell in its order (integers
exactly), and a child process whose address space is limited to less than
the column gets them."""
import json
import math
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from memory_child import CHILD_PRELUDE
from quorvel import tables


@pytest.fixture(scope="module")
def cells(tmp_path_factory):
    rng = np.random.default_rng(3107)
    n = 600
    path = str(tmp_path_factory.mktemp("groups") / "t")
    data = {
        # Magnitudes over ten decades: the order of the additions shows in the sums.
        "A": rng.normal(size=(n, 5, 3)) * 10.0 ** rng.integers(-5, 5, (n, 5, 3)),
        "F": rng.normal(size=(n, 4)).astype(np.float32),
        "I": rng.integers(-2**31, 2**31, (n, 3)).astype(np.int32),
        "U": rng.integers(0, 2**16, (n, 2)).astype(np.uint16),
        # Past 2^53 / n: a mean of these is of the sorted doubles, a sum
        # of a few past 64 bits.
        "L": rng.integers(2**60, 2**62, (n, 2)).astype(np.int64),
    }
    data["A"][17, 2, 1] = np.nan
    data["F"][40, 0] = -np.inf
    desc = tables.maketabdesc([tables.makescacoldesc("s", 0),
                               tables.makearrcoldesc("A", 0.0, shape=[5, 3]),
                               tables.makearrcoldesc("F", 0.0, shape=[4], valuetype="float"),
                               tables.makearrcoldesc("I", 0, shape=[3]),
                               tables.makearrcoldesc("U", 0, shape=[2], valuetype="ushort"),
                               tables.makearrcoldesc("L", 0, shape=[2], valuetype="int64")])
    with tables.table(path, desc, nrow=n) as t:
        t.putcol("s", rng.integers(0, 1000, n).astype(np.int32))
        for name, values in data.items():
            t.putcol(name, values)
    return path, data


def model(stat, cells):
    if np.asarray(cells[0]).dtype.kind in "iu":
        ints = [int(x) for cell in cells for x in np.asarray(cell).ravel()]
        if stat in ("gmin", "gmax"):
            return (min if stat == "gmin" else max)(ints)
        if stat == "gsum":
            return sum(ints) if -2**63 <= sum(ints) < 2**63 else OverflowError
        if max(map(abs, ints)) < 2**53 / len(ints):
            return sum(ints) / len(ints)
        total = 0.0
        for x in sorted(float(x) for x in ints):
            total += x
        return total / len(ints)
    values = [float(x) for cell in cells for x in np.asarray(cell).ravel()]
    if stat in ("gmin", "gmax"):
        if any(math.isnan(x) for x in values):
            return math.nan
        return (min if stat == "gmin" else max)(values)
    total = -0.0
    for x in values:
        total += x
    return total if stat == "gsum" else total / len(values)


@pytest.mark.parametrize("stat", ["gmin", "gmax", "gsum", "gmean"])
@pytest.mark.parametrize("column", ["A", "F", "I", "U", "L"])
@pytest.mark.parametrize("key, where", [("s % 7", ""), ("s % 2", "WHERE s > 300"), ("s / 100", "WHERE s % 3 != 0")])
def test_group_aggregates_of_array_cells_match_the_model(cells, stat, column, key, where):
    path, data = cells
    t = tables.table(path, readonly=True)
    statement = f"SELECT {stat}({column}) AS m, gfirst(s) AS f FROM $1 {where} GROUPBY {key}"
    s = t.getcol("s")
    keep = np.ones(len(s), bool)
    if where:
        keep = eval(where.replace("WHERE ", "").replace("s", "s_"), {"s_": s})
    groups = {}
    for row in np.nonzero(keep)[0]:
        groups.setdefault(int(eval(key.replace("s", "s_").replace("/", "//"), {"s_": int(s[row])})), []).append(row)
    expected = [model(stat, [data[column][r] for r in rows]) for rows in groups.values()]
    if OverflowError in expected:
        with pytest.raises(RuntimeError, match="overflow"):
            tables.taql(statement, [t])
        return
    got = tables.taql(statement, [t])
    assert list(got.getcol("f")) == [int(s[rows[0]]) for rows in groups.values()]
    assert got.getcol("m").tolist() == expected or np.array_equal(got.getcol("m"), expected, equal_nan=True)


CHILD = CHILD_PRELUDE + textwrap.dedent(r"""
    path, room = sys.argv[1], int(sys.argv[2])
    t = tables.table(path, readonly=True)
    limit_room(room)
    r = tables.taql("SELECT gmax(A) AS x, gmean(A) AS m FROM $1 GROUPBY s % 4", [t])
    print(json.dumps({"x": r.getcol("x").tolist(), "m": r.getcol("m").tolist()}))
""")


@pytest.mark.parametrize("sample, half", [(0.0, 0.5), (0, 0)])
def test_group_aggregates_of_a_large_array_column_hold_a_block(tmp_path, sample, half):
    # 2,000 cells of [64, 128] Doubles (128 MB) or Ints (64 MB), under 40 MB of room.
    path = str(tmp_path / "t")
    n = 2000
    desc = tables.maketabdesc([tables.makescacoldesc("s", 0), tables.makearrcoldesc("A", sample, shape=[64, 128])])
    with tables.table(path, desc, nrow=n) as t:
        t.putcol("s", np.arange(n, dtype=np.int32))
        for first in range(0, n, 250):
            cells = np.full((250, 64, 128), half) + np.arange(first, first + 250)[:, None, None]
            t.putcol("A", cells.astype(type(np.asarray(sample).item())), startrow=first, nrow=250)
    done = subprocess.run([sys.executable, "-c", CHILD, path, str(40 << 20)], capture_output=True, text=True,
                          timeout=300)
    assert done.returncode == 0, done.stderr[-2000:]
    got = json.loads(done.stdout)
    rows = np.arange(n)
    assert got["x"] == [rows[rows % 4 == g].max() + half for g in range(4)]
    assert got["m"] == pytest.approx([float(rows[rows % 4 == g].mean()) + half for g in range(4)], rel=1e-12)
