"""The per-cell statistics of TaQL (MIN, MAX, SUM, MEAN, ANY, ALL, NTRUE,
NFALSE, NELEMENTS) over array cells of every manager, in result items and
WHERE, checked cell by cell against a NumPy model of the statistic (the
IEEE total order, sums over the sorted elements, a NaN of either sign
making MIN and MAX NaN), with NaN, inf, signed zeros, cells of differing
shapes, empty cells and cells never written; LIKE, ILIKE and ~ over texts
against Python's re; and a statement over a few rows of a large array
column under an address-space limit smaller than the column."""
import math
import os
import re
import struct
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import quorvel
from memory_child import CHILD_PRELUDE
from test_taql_array_selections import write_tiled_shapes
from tiled_cell_tables import make_tiled_cell_table

tables = quorvel.tables
taql = tables.taql

NROW = 300
# (column, valuetype, shape or None for a shape per cell, manager keywords)
ARRAYS = [
    ("DS", "double", (6,), {}),
    ("FV", "float", None, {}),
    ("ID", "int", (5,), {"options": 5}),
    ("DC", "double", (2, 4), {"datamanagertype": "TiledColumnStMan", "datamanagergroup": "TC"}),
    ("FT", "float", None, {"datamanagertype": "TiledShapeStMan", "datamanagergroup": "TS"}),
    ("BS", "boolean", (7,), {}),
    ("BT", "boolean", None, {"datamanagertype": "TiledShapeStMan", "datamanagergroup": "TB"}),
]
DTYPES = {"double": np.float64, "float": np.float32, "int": np.int32, "boolean": np.bool_}
SPECIALS = [np.nan, -np.nan, np.inf, -np.inf, 0.0, -0.0, 1e300, 1e-300]
STATS = ["MIN", "MAX", "SUM", "MEAN", "ANY", "ALL", "NTRUE", "NFALSE", "NELEMENTS"]


def random_cell(rng, vt, shape):
    if vt == "boolean":
        return rng.random(shape) < rng.random()
    if vt == "int":
        return rng.integers(-1000, 1000, shape).astype(np.int32)
    kind = rng.integers(0, 3)
    if kind == 0:  # values on a coarse grid: sums exact in any order
        cell = rng.integers(-50, 50, shape) * 0.25
    else:
        cell = rng.standard_normal(shape) * 10.0 ** rng.integers(-3, 4)
    cell = cell.astype(DTYPES[vt])
    if rng.random() < 0.15 and cell.size:
        cell.flat[rng.integers(0, cell.size)] = rng.choice(SPECIALS if vt == "double" else SPECIALS[:6])
    return cell


def put_or_leave(t, name, row, cell, shape, never_written):
    """Puts `cell` at `row`, or leaves the row never written; the cell the
    row then holds for the model: zeros of a fixed shape, else no element."""
    if never_written:
        return np.zeros(shape if shape else (0,), cell.dtype)
    t.putcell(name, row, cell)
    return cell


@pytest.fixture(scope="module")
def table(tmp_path_factory):
    rng = np.random.default_rng(81)
    path = str(tmp_path_factory.mktemp("cellred") / "t")
    cols = [tables.makescacoldesc("K", 0), tables.makescacoldesc("S", "")]
    for name, vt, shape, dm in ARRAYS:
        zero = False if vt == "boolean" else 0
        kw = {"shape": list(shape)} if shape else {"ndim": 1}
        cols.append(tables.makearrcoldesc(name, zero, valuetype=vt, **kw, **dm))
    t = tables.table(path, tables.maketabdesc(cols), nrow=NROW)
    t.putcol("K", np.arange(NROW, dtype=np.int32))
    cells = {}
    for name, vt, shape, dm in ARRAYS:
        column = []
        tiled_var = shape is None and "datamanagertype" in dm
        for row in range(NROW):
            unwritten = not tiled_var and row % 23 == 7
            if shape is None:
                n = int(rng.integers(0, 40)) if not tiled_var else 17  # a tiled column holds one shape
                cell = random_cell(rng, vt, (n,))
            else:
                cell = random_cell(rng, vt, shape)
            column.append(put_or_leave(t, name, row, cell, shape, unwritten))
        cells[name] = column
    t.flush()
    t.close()
    return tables.table(path, readonly=True), cells


def total_key(x):
    bits = struct.unpack("<Q", struct.pack("<d", float(x)))[0]
    return bits ^ 0xFFFFFFFFFFFFFFFF if bits >> 63 else bits | (1 << 63)


def model(stat, cell):
    """The statistic of one cell as the language defines it."""
    flat = cell.ravel()
    if stat == "NELEMENTS":
        return flat.size
    if stat in ("ANY", "ALL", "NTRUE", "NFALSE"):
        ntrue = int(np.count_nonzero(flat))  # NaN is true
        return {"ANY": ntrue > 0, "ALL": flat.size > 0 and ntrue == flat.size, "NTRUE": ntrue,
                "NFALSE": flat.size - ntrue}[stat]
    if flat.dtype.kind in "biu":
        ints = [int(v) for v in flat]
        if not ints:
            return 0.0 if stat == "MEAN" else 0
        return {"MIN": min(ints), "MAX": max(ints), "SUM": sum(ints), "MEAN": sum(ints) / len(ints)}[stat]
    xs = sorted((float(v) for v in flat), key=total_key)
    if not xs:
        return 0.0 if stat == "MEAN" else 0
    if stat in ("MIN", "MAX"):
        lo, hi = xs[0], xs[-1]
        if stat == "MIN":
            return hi if math.isnan(hi) and math.copysign(1, hi) > 0 else lo
        return lo if math.isnan(lo) and math.copysign(1, lo) < 0 else hi
    s = -0.0
    for x in xs:
        s += x
    return s if stat == "SUM" else s / len(xs)


def same(got, want):
    if isinstance(want, float) and math.isnan(want):
        return isinstance(got, float) and math.isnan(got)
    if type(want) is bool or type(got) in (bool, np.bool_):
        return bool(got) == want and type(want) is bool
    if isinstance(want, float):
        return isinstance(got, float) and struct.pack("<d", got) == struct.pack("<d", want)
    if isinstance(got, float):  # the Int 0 of an empty cell in a column of reals, read back as one array
        return want == 0 and got == 0.0
    return int(got) == want


COLUMNS = [a[0] for a in ARRAYS]


@pytest.mark.parametrize("seed", range(4))
def test_random_reductions_against_the_model(table, seed):
    t, cells = table
    rng = np.random.default_rng(seed)
    for _ in range(30):
        name = COLUMNS[rng.integers(len(COLUMNS))]
        vt = next(a[1] for a in ARRAYS if a[0] == name)
        stats = STATS if vt != "boolean" else ["ANY", "ALL", "NTRUE", "NFALSE", "NELEMENTS", "SUM"]
        stat = stats[rng.integers(len(stats))]
        m, r = int(rng.choice([1, 3, 10])), int(rng.integers(0, 3))
        keep = [row for row in range(NROW) if row % m == r % m]
        want = [model(stat, cells[name][row]) for row in keep]
        got = taql(f"SELECT {stat.lower()}({name}) AS v FROM $1 WHERE K % {m} == {r % m}", [t]).getcol("v")
        assert len(got) == len(want)
        for row, g, w in zip(keep, got, want):
            g = g.item() if hasattr(g, "item") else g
            assert same(g, w), (stat, name, row, g, w, cells[name][row])
        # The same statistic as a condition: the rows it keeps.
        finite = [w for w in want if isinstance(w, (int, float)) and not (isinstance(w, float) and math.isnan(w))]
        threshold = float(np.median(finite)) if finite else 0.0
        rows = taql(f"SELECT K FROM $1 WHERE K % {m} == {r % m} AND {stat}({name}) > {threshold!r}",
                    [t]).getcol("K")
        expect = [row for row, w in zip(keep, want) if float(w) > threshold]  # NaN is not above
        assert list(rows) == expect, (stat, name, threshold)


def test_reduction_of_a_reduction(table):
    t, cells = table
    got = taql("SELECT sum(ntrue(BS)) AS v, mean(ntrue(BT)) AS w, any(ntrue(BS)) AS a FROM $1 WHERE K % 5 == 0",
               [t])
    assert list(got.getcol("v")) == [int(np.count_nonzero(cells["BS"][row])) for row in range(0, NROW, 5)]
    assert list(got.getcol("w")) == [float(np.count_nonzero(cells["BT"][row])) for row in range(0, NROW, 5)]
    assert list(got.getcol("a")) == [bool(np.count_nonzero(cells["BS"][row])) for row in range(0, NROW, 5)]


# Lengths about the counting's steps (16 bytes, runs of 255 of them): cells
# all true, all false, or all true but one, where a count that wrapped or
# lost a tail would show; UChar cells count every byte not zero as true.
LONG_LENGTHS = [0, 1, 15, 16, 17, 4079, 4080, 4081, 8161, 9000]


@pytest.mark.parametrize("valuetype, dtype, true", [("boolean", np.bool_, True), ("uchar", np.uint8, 200)])
def test_truth_counts_of_long_cells(tmp_path, valuetype, dtype, true):
    rng = np.random.default_rng(len(valuetype))
    cells = []
    for n in LONG_LENGTHS:
        for fill in ("true", "false", "one off"):
            cell = np.full(n, true if fill != "false" else 0, dtype)
            if fill == "one off" and n:
                cell[rng.integers(n)] = 0
            cells.append(cell)
    path = str(tmp_path / "t")
    t = tables.table(path, tables.maketabdesc([tables.makearrcoldesc("L", dtype(0).item(), ndim=1,
                                                                     valuetype=valuetype)]), nrow=len(cells) + 1)
    for row, cell in enumerate(cells):
        t.putcell("L", row, cell)  # the last row never written
    cells.append(np.zeros(0, dtype))
    for stat in ("ANY", "ALL", "NTRUE", "NFALSE"):
        want = [model(stat, cell) for cell in cells]
        got = taql(f"SELECT {stat.lower()}(L) AS v FROM $1", [t]).getcol("v")
        assert [g.item() if hasattr(g, "item") else g for g in got] == want, stat
        rows = taql(f"SELECT rowid() AS r FROM $1 WHERE {stat}(L) > 0", [t]).getcol("r")
        assert list(rows) == [k for k, w in enumerate(want) if w > 0], stat
    t.close()


# ---------------------------------------------------------------------------
# LIKE, ILIKE and ~ against Python's re

ALPHABET = ["a", "b", "c", "A", "é", "%", "_", "."]


def like_to_re(pattern):
    out, i = [], 0
    while i < len(pattern):
        c = pattern[i]
        if c == "%":
            out.append(".*")
        elif c == "_":
            out.append(".")
        elif c == "\\" and i + 1 < len(pattern):
            i += 1
            out.append(re.escape(pattern[i]))
        else:
            out.append(re.escape(c))
        i += 1
    return "".join(out)


def random_text(rng):
    return "".join(rng.choice(ALPHABET[:5], size=int(rng.integers(0, 7))))


def random_like(rng):
    shape = rng.integers(0, 5)
    lit = "".join(rng.choice(ALPHABET[:5], size=int(rng.integers(0, 3))))
    if shape == 0:
        return lit                    # exact
    if shape == 1:
        return lit + "%"              # prefix
    if shape == 2:
        return "%" + lit              # suffix
    if shape == 3:
        return "%" + lit + "%"        # contains
    return "".join(rng.choice(["a", "b", "é", "%", "_", "\\%"], size=int(rng.integers(1, 6))))


def random_regex(rng):
    atoms = ["a", "b", "é", ".", "[ab]", "a*", "b+", "c?"]
    body = "".join(rng.choice(atoms, size=int(rng.integers(1, 4))))
    return ("^" if rng.random() < 0.3 else "") + body + ("$" if rng.random() < 0.2 else "")


@pytest.fixture(scope="module")
def texts(tmp_path_factory):
    rng = np.random.default_rng(7)
    path = str(tmp_path_factory.mktemp("likes") / "t")
    t = tables.table(path, tables.maketabdesc([tables.makescacoldesc("K", 0), tables.makescacoldesc("S", "")]),
                     nrow=2000)
    words = [random_text(rng) for _ in range(2000)]
    t.putcol("K", np.arange(2000, dtype=np.int32))
    t.putcol("S", words)
    t.flush()
    t.close()
    return tables.table(path, readonly=True), words


@pytest.mark.parametrize("seed", range(3))
def test_random_patterns_against_re(texts, seed):
    t, words = texts
    rng = np.random.default_rng(100 + seed)
    for _ in range(25):
        kind = rng.integers(0, 4)
        m = int(rng.choice([1, 4]))
        where = f"K % {m} == 0"
        keep = [k for k in range(len(words)) if k % m == 0]
        if kind == 0:
            p = random_like(rng)
            rx = re.compile(like_to_re(p), re.S)
            cond, test = f"S LIKE '{p}'", lambda w: rx.fullmatch(w) is not None
        elif kind == 1:
            p = random_like(rng)
            rx = re.compile(like_to_re(p.lower()), re.S)
            cond, test = f"S NOT ILIKE '{p}'", lambda w: rx.fullmatch(w.lower()) is None
        elif kind == 2:
            p = random_regex(rng)
            rx = re.compile(p, re.S)
            cond, test = f"S ~ '{p}'", lambda w: rx.search(w) is not None
        else:
            p = random_like(rng).replace("%", "*").replace("_", "?").replace("\\*", "a")
            rx = re.compile("".join(".*" if c == "*" else "." if c == "?" else re.escape(c) for c in p), re.S)
            cond, test = f"S ~ pattern('{p}')", lambda w: rx.fullmatch(w) is not None
        got = taql(f"SELECT K FROM $1 WHERE {where} AND {cond}", [t]).getcol("K")
        assert list(got) == [k for k in keep if test(words[k])], cond
        flags = taql(f"SELECT {cond} AS v FROM $1 WHERE {where}", [t]).getcol("v")
        assert [bool(v) for v in flags] == [test(words[k]) for k in keep], cond


# ---------------------------------------------------------------------------
# A few rows of a large column under an address-space limit

MANAGERS = {
    "standard": {"shape": [8192]},
    "shapes": {"ndim": 1},
    "direct": {"shape": [8192], "options": 5},
    "tiledcolumn": {"shape": [8192], "datamanagertype": "TiledColumnStMan", "datamanagergroup": "T"},
    "tiledshape": {"ndim": 1, "datamanagertype": "TiledShapeStMan", "datamanagergroup": "T"},
    "tiledcell": None,  # made by hand: this module reads that manager and never writes it
}
BIG_ROWS = 1200  # 8192 doubles a cell: 75 MiB a column, 1 % of rows kept


@pytest.mark.parametrize("manager", sorted(MANAGERS))
def test_few_rows_of_a_large_column_under_a_limit(tmp_path, manager):
    path = str(tmp_path / "t")
    dm = MANAGERS[manager]
    rng = np.random.default_rng(3)
    if dm is None:
        make_tiled_cell_table(path, rng.integers(-8, 8, (BIG_ROWS, 8192)) * 0.5)
    else:
        group = {"datamanagergroup": dm["datamanagergroup"] + "F"} if "datamanagergroup" in dm else {}
        t = tables.table(path, tables.maketabdesc([tables.makearrcoldesc("A", 0.0, **dm),
                                                   tables.makearrcoldesc("F", False, **{**dm, **group})]),
                         nrow=BIG_ROWS)
        for first in range(0, BIG_ROWS, 100):
            t.putcol("A", rng.integers(-8, 8, (100, 8192)) * 0.5, startrow=first, nrow=100)
            t.putcol("F", rng.random((100, 8192)) < 0.3, startrow=first, nrow=100)
        t.flush()
        t.close()
    script = CHILD_PRELUDE + textwrap.dedent(r"""
        t = tables.table(sys.argv[1], readonly=True)
        kept = np.arange(0, int(sys.argv[2]), 100)
        a = np.stack([t.getcell("A", int(r)) for r in kept])
        flags = "F" in t.colnames()
        if flags:
            f = np.stack([t.getcell("F", int(r)) for r in kept])
        limit_room(48 << 20)   # the column is 75 MiB
        before = status("VmHWM:")
        r = tables.taql("SELECT nelements(A) AS n, sum(A) AS s, max(A) AS m, mean(A) AS e "
                        "FROM $1 WHERE rowid() % 100 == 0", [t])
        assert list(r.getcol("n")) == [a.shape[1]] * len(kept)
        assert np.array_equal(r.getcol("s"), a.sum(axis=1))   # halves: exact in any order
        assert np.array_equal(r.getcol("m"), a.max(axis=1))
        assert np.array_equal(r.getcol("e"), a.sum(axis=1) / a.shape[1])
        rows = tables.taql("SELECT rowid() AS k FROM $1 WHERE rowid() % 100 == 0 AND min(A) > -4", [t]).getcol("k")
        assert list(rows) == [int(k) for k, m in zip(kept, a.min(axis=1)) if m > -4]
        if flags:
            r = tables.taql("SELECT sum(ntrue(F)) AS c, all(F) AS l FROM $1 WHERE rowid() % 100 == 0", [t])
            assert np.array_equal(r.getcol("c"), np.count_nonzero(f, axis=1))
            assert not any(r.getcol("l"))
        # CALC evaluates row 0 alone, and reads the columns at that row
        c = tables.taql("CALC max(A), sum(A) FROM $1", [t])
        assert c.getcol("col0")[0] == a[0].max() and c.getcol("col1")[0] == a[0].sum()
        print(status("VmHWM:") - before)
    """)
    out = subprocess.run([sys.executable, "-c", script, path, str(BIG_ROWS)], capture_output=True, text=True,
                         timeout=120)
    assert out.returncode == 0, out.stderr[-2000:]
    assert int(out.stdout.split()[-1]) < 40 << 20  # a few blocks, not the 75 MiB column


def test_small_cells_far_apart_hold_a_fixed_buffer(tmp_path):
    """1 KiB cells of two columns side by side in one file, 1 % of rows
    kept: what the system maps around each read is given back as the
    blocks go, so the peak grows by a fixed buffer, not by the file."""
    path = str(tmp_path / "t")
    rows = 120_000
    t = tables.table(path, tables.maketabdesc([tables.makearrcoldesc("A", 0.0, shape=[128]),
                                               tables.makearrcoldesc("F", False, shape=[128])]), nrow=rows)
    rng = np.random.default_rng(4)
    for first in range(0, rows, 10_000):
        t.putcol("A", rng.integers(-8, 8, (10_000, 128)) * 0.5, first, 10_000)
        t.putcol("F", rng.random((10_000, 128)) < 0.5, first, 10_000)
    t.flush()
    t.close()
    script = CHILD_PRELUDE + textwrap.dedent(r"""
        t = tables.table(sys.argv[1], readonly=True)
        before = status("VmHWM:")
        r = tables.taql("SELECT sum(A) AS s, sum(ntrue(F)) AS c FROM $1 WHERE rowid() % 100 == 0", [t])
        grown = status("VmHWM:") - before
        kept = range(0, t.nrows(), 100)   # read after: their pages are not the statement's
        a = np.stack([t.getcell("A", r) for r in kept])
        f = np.stack([t.getcell("F", r) for r in kept])
        assert np.array_equal(r.getcol("s"), a.sum(axis=1))
        assert np.array_equal(r.getcol("c"), np.count_nonzero(f, axis=1))
        print(grown)
    """)
    out = subprocess.run([sys.executable, "-c", script, path], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr[-2000:]
    assert int(out.stdout.split()[-1]) < 48 << 20  # the file is 125 MB


# Bool cells on every manager that keeps them as bits, counted where they are
# stored: lengths off the byte and word steps, cells one after another from
# any bit (Direct cells inline in the buckets, tiled cells in one tile),
# shapes per cell, empty and never-written cells; many rows, and WHERE
# keeping scattered rows, so that a stretch read holds cells of many rows.
BOOL_ROWS = 1500
BOOL_ARRAYS = [
    ("SI", (13,), {}),
    ("SD", (5, 3), {"options": 5}),
    ("SL", (67,), {"options": 5}),
    ("SV", None, {}),
    ("TC", (3, 29), {"datamanagertype": "TiledColumnStMan", "datamanagergroup": "BTC"}),
    ("TS", (130,), {"datamanagertype": "TiledShapeStMan", "datamanagergroup": "BTS"}),
    ("TV", None, {"datamanagertype": "TiledShapeStMan", "datamanagergroup": "BTV"}),
]
VARYING_LENGTHS = [0, 1, 7, 8, 9, 63, 64, 65, 200, 255, 256, 257, 300]


@pytest.fixture(scope="module")
def bool_table(tmp_path_factory):
    rng = np.random.default_rng(8181)
    path = str(tmp_path_factory.mktemp("boolred") / "t")
    cols = [tables.makescacoldesc("K", 0), tables.makescacoldesc("R", 0.0)]
    for name, shape, dm in BOOL_ARRAYS:
        kw = {"shape": list(shape)} if shape else {"ndim": 1}
        cols.append(tables.makearrcoldesc(name, False, valuetype="boolean", **kw, **dm))
    t = tables.table(path, tables.maketabdesc(cols), nrow=BOOL_ROWS)
    t.putcol("K", np.arange(BOOL_ROWS, dtype=np.int32))
    t.putcol("R", rng.random(BOOL_ROWS))
    cells = {}
    for name, shape, dm in BOOL_ARRAYS:
        column = []
        for row in range(BOOL_ROWS):
            # The tiled column without a fixed shape holds cells of one shape.
            cell_shape = shape or ((77,) if name == "TV" else (int(rng.choice(VARYING_LENGTHS)),))
            density = rng.choice([0.0, 1.0, rng.random()])
            cell = rng.random(cell_shape) < density
            column.append(put_or_leave(t, name, row, cell, shape, row % 97 == 11 and name != "TV"))
        cells[name] = column
    t.flush()
    t.close()
    return tables.table(path, readonly=True), cells


def numpy_truths(cells, rows):
    """ANY, ALL, NTRUE and NFALSE of the cells at `rows`, by NumPy."""
    ntrue = np.array([np.count_nonzero(cells[row]) for row in rows], dtype=np.int64)
    size = np.array([cells[row].size for row in rows], dtype=np.int64)
    return {"ANY": ntrue > 0, "ALL": (size > 0) & (ntrue == size), "NTRUE": ntrue, "NFALSE": size - ntrue}


@pytest.mark.parametrize("seed", range(3))
def test_random_bool_counts_against_numpy(bool_table, seed):
    t, cells = bool_table
    r_col = t.getcol("R")
    every = np.arange(BOOL_ROWS)
    rng = np.random.default_rng(100 + seed)
    for _ in range(25):
        name = BOOL_ARRAYS[rng.integers(len(BOOL_ARRAYS))][0]
        stat = ["ANY", "ALL", "NTRUE", "NFALSE"][rng.integers(4)]
        how = rng.integers(3)
        if how == 0:
            where, keep = "", every
        elif how == 1:
            m, r = int(rng.choice([2, 7, 50])), int(rng.integers(0, 7))
            where, keep = f"WHERE K % {m} == {r % m}", every[every % m == r % m]
        else:
            x = float(rng.choice([0.01, 0.2, 0.7]))
            where, keep = f"WHERE R < {x!r}", np.nonzero(r_col < x)[0]
        want = numpy_truths(cells[name], keep)
        got = taql(f"SELECT {stat.lower()}({name}) AS v, ntrue({name}) AS n FROM $1 {where}", [t])
        assert np.array_equal(np.asarray(got.getcol("v")), want[stat]), (stat, name, where)
        assert np.array_equal(np.asarray(got.getcol("n")), want["NTRUE"]), (name, where)
        # As a condition, beside another that keeps scattered rows.
        threshold = int(np.median(want["NTRUE"])) if len(keep) else 0
        cond = f"{stat}({name})" if stat in ("ANY", "ALL") else f"{stat}({name}) > {threshold}"
        rows = taql(f"SELECT K FROM $1 WHERE {'R < 0.5 AND ' if how == 2 else ''}{cond}", [t]).getcol("K")
        base = every if how != 2 else np.nonzero(r_col < 0.5)[0]
        truth = numpy_truths(cells[name], base)[stat]
        assert list(rows) == list(base[truth > (0 if stat in ("ANY", "ALL") else threshold)]), (stat, name, threshold)


# Cells put but not yet flushed, and rows never written (first among the
# rows read or later), counted as the cell reads give them.
@pytest.mark.parametrize("dm, unwritten", [
    ({"shape": [9, 11]}, [0, 6]),
    ({"shape": [70], "options": 5}, [0, 6]),
    ({"ndim": 1}, [0, 6]),
    ({"shape": [3, 43], "datamanagertype": "TiledColumnStMan", "datamanagergroup": "T"}, [0, 6]),
    ({"ndim": 2, "datamanagertype": "TiledShapeStMan", "datamanagergroup": "T"}, [0, 6]),
])
def test_bool_counts_of_pending_and_unwritten_cells(tmp_path, dm, unwritten):
    rng = np.random.default_rng(7)
    shape = tuple(dm["shape"]) if "shape" in dm else ((129,) if dm["ndim"] == 1 else (5, 13))
    t = tables.table(str(tmp_path / "t"), tables.maketabdesc([tables.makearrcoldesc("F", False, **dm)]), nrow=40)
    for row in range(40):
        if row not in unwritten:
            t.putcell("F", row, rng.random(shape) < 0.5)
    t.flush()
    for row in (3, 17, 18):
        t.putcell("F", row, np.full(shape, row != 17))  # pending: all true, all false
    stored = [np.asarray(t.getcell("F", row)) for row in range(40)]
    for stat in ("ANY", "ALL", "NTRUE", "NFALSE"):
        for where, rows in (("", range(40)), ("WHERE rowid() % 3 == 0", range(0, 40, 3))):
            got = taql(f"SELECT {stat.lower()}(F) AS v FROM $1 {where}", [t]).getcol("v")
            assert np.array_equal(np.asarray(got), numpy_truths(stored, list(rows))[stat]), (stat, where)
    assert stored[3].all() and not stored[17].any()


# Bool cells of differing shapes are counted from their bits without a
# block sized for them; where the bits cannot be counted (cells cut over
# several tiles, as other writers leave them) the cells are read as values,
# which must then come in blocks of their own size: 96 MiB as values here.
@pytest.mark.parametrize("cut", [False, True])
def test_truth_counts_read_as_values_hold_a_block(tmp_path, cut):
    path = str(tmp_path / "t")
    rows, size = 384, 1 << 18
    rng = np.random.default_rng(5)
    cells = [rng.random(size) < p ** 8 for p in rng.random(rows)]
    cells[7][:] = True
    t = tables.table(path, tables.maketabdesc([tables.makearrcoldesc(
        "F", False, ndim=1, datamanagertype="TiledShapeStMan", datamanagergroup="G")]), nrow=rows)
    if cut:
        t.putcol("F", np.zeros((rows, 4), bool))
        seq = t.getdminfo()["*1"]["SEQNR"]
        t.close()
        write_tiled_shapes(path, seq, "bool", rows, [((size,), [size // 4, 1], cells)], [(rows - 1, 0, rows - 1)])
    else:
        t.putcol("F", np.stack(cells))
        t.close()
    script = CHILD_PRELUDE + textwrap.dedent(r"""
        t = tables.table(sys.argv[1], readonly=True)
        want = np.array([np.count_nonzero(t.getcell("F", r)) for r in range(t.nrows())])
        limit_room(48 << 20)
        before = status("VmHWM:")
        got = tables.taql("SELECT ntrue(F) AS n, all(F) AS a FROM $1", [t])
        assert np.array_equal(got.getcol("n"), want)
        assert np.array_equal(got.getcol("a"), want == (1 << 18))
        rows = tables.taql("SELECT rowid() AS r FROM $1 WHERE any(F)", [t]).getcol("r")
        assert np.array_equal(rows, np.nonzero(want)[0])
        print(status("VmHWM:") - before)
    """)
    out = subprocess.run([sys.executable, "-c", script, path], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr[-2000:]
    assert int(out.stdout.split()[-1]) < 24 << 20  # blocks of cells, not the 96 MiB column
    # The counts match the cells as written, not only as read back.
    assert [int(c.sum()) for c in cells[:9]] == list(tables.taql(
        "SELECT ntrue(F) AS n FROM $1 LIMIT 9", [tables.table(path, readonly=True)]).getcol("n"))


COUNT_DAMAGED = textwrap.dedent(r"""
    import sys
    from quorvel import tables
    for q in ("SELECT ntrue(F) AS v FROM $1", "SELECT rowid() AS r FROM $1 WHERE any(F)",
              "SELECT all(F) AS v FROM $1 WHERE rowid() % 3 == 1"):
        try:
            tables.taql(q, [tables.table(sys.argv[1], readonly=True)]).nrows()
        except Exception as e:  # a refusal is an answer; a crash or a hang is not
            print(type(e).__name__, str(e)[:60].replace(" ", "_"))
""")


# Damaged files under the counts of stored bits: bytes of the array file's
# records (axis counts, axis lengths, bits) and of the buckets (references,
# inline bits) overwritten at random; each statement answers or refuses, in
# a child process bounded in time, and never crashes.
@pytest.mark.parametrize("dm, damaged", [({"ndim": 1}, "table.f0i"), ({"shape": [45]}, "table.f0i"),
                                         ({"shape": [45], "options": 5}, "table.f0")])
def test_bool_counts_of_damaged_files_answer_or_refuse(tmp_path, dm, damaged):
    rng = np.random.default_rng(len(damaged) + len(dm))
    path = str(tmp_path / "t")
    t = tables.table(path, tables.maketabdesc([tables.makearrcoldesc("F", False, **dm)]), nrow=300)
    for row in range(300):
        t.putcell("F", row, rng.random(int(rng.integers(1, 90)) if "ndim" in dm else 45) < 0.5)
    t.flush()
    t.close()
    target = os.path.join(path, damaged)
    original = open(target, "rb").read()
    for trial in range(10):
        data = bytearray(original)
        for at in rng.integers(0, len(data), 3):
            data[at] = int(rng.choice([0, 0xff, rng.integers(0, 256)]))
        with open(target, "wb") as f:
            f.write(data)
        out = subprocess.run([sys.executable, "-c", COUNT_DAMAGED, path], capture_output=True, text=True,
                             timeout=60)
        assert out.returncode == 0, (trial, out.returncode, out.stderr[-2000:])


# ---------------------------------------------------------------------------
# SUM and MEAN of many cells of one length, sorted side by side

# Lengths about the powers of two the cells are sorted in, and past the
# longest cell sorted so.
SUM_LENGTHS = [1, 2, 3, 5, 8, 63, 64, 65, 255, 256, 257]
SUM_ROWS = 203  # not a whole number of cells sorted at once


def sum_cell(rng, n):
    """Values whose sum hangs on their order (magnitudes far apart, both
    signs), and now and then the zeros of both signs, infinities or NaNs
    of either sign and payload among them, or a cell of zeros alone."""
    kind = rng.integers(0, 6)
    if kind == 0:
        return rng.choice([0.0, -0.0], n)
    if kind == 1:
        return np.full(n, -0.0)
    cell = rng.standard_normal(n) * 10.0 ** rng.integers(-20, 20, n)
    if kind >= 4:
        pick = rng.integers(0, n, int(rng.integers(1, 3)))
        nans = np.frombuffer(np.array([0x7FF8000000000001, 0xFFF8000000000002], np.uint64).tobytes(), np.float64)
        cell[pick] = rng.choice(np.r_[np.inf, -np.inf, -0.0, 0.0, nans] if kind == 4 else np.r_[np.inf, -np.inf])
    return cell


@pytest.mark.parametrize("n", SUM_LENGTHS)
@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_sums_of_many_cells_of_one_length(tmp_path, dtype, n):
    rng = np.random.default_rng(n * 3 + (dtype == np.float32))
    cells = np.stack([sum_cell(rng, n) for _ in range(SUM_ROWS)]).astype(dtype)
    t = tables.table(str(tmp_path / "t"), tables.maketabdesc([tables.makearrcoldesc("A", dtype(0).item(),
                                                                                    shape=[n])]), nrow=SUM_ROWS)
    t.putcol("A", cells)
    for where, rows in (("", range(SUM_ROWS)), ("WHERE rowid() % 3 != 1", [r for r in range(SUM_ROWS) if r % 3 != 1])):
        got = taql(f"SELECT sum(A) AS s, mean(A) AS m FROM $1 {where}", [t])
        for stat, col in (("SUM", "s"), ("MEAN", "m")):
            values = got.getcol(col)
            for row, g in zip(rows, values):
                assert same(float(g), model(stat, cells[row])), (stat, row, g, cells[row])
            assert len(values) == len(rows)
