"""The reductions of a group's cells gathered by GAGGR answer as the G
aggregates do: ANY, ALL, NTRUE, NFALSE, SUM, MIN, MAX, MEAN, MEDIAN and
NELEMENTS take every element of every cell (the elements of a list of
lists), so ALL(GAGGR(FLAG)) is GALL(FLAG).  Checked over random groups of
array, scalar and complex columns against NumPy over the stacked cells."""
import math

import numpy as np
import pytest

import quorvel

tables = quorvel.tables
taql = tables.taql


def make_table(path, rng, n, shape):
    cols = [
        tables.makescacoldesc("K", 0),
        tables.makearrcoldesc("FLAG", False, shape=list(shape)),
        tables.makearrcoldesc("D", 0.0, shape=list(shape)),
        tables.makearrcoldesc("I", 0, shape=list(shape)),
        tables.makearrcoldesc("C", 0j, shape=list(shape)),
        tables.makescacoldesc("B", False),
        tables.makescacoldesc("S", 0j),
    ]
    t = tables.table(path, tables.maketabdesc(cols), nrow=n)
    # Some cells mostly true, some all true, so that groups with one False come.
    p_true = rng.choice([0.05, 0.5, 0.97, 1.0], n).reshape((n,) + (1,) * len(shape))
    data = {
        "K": rng.integers(0, 5, n),
        "FLAG": rng.random((n, *shape)) < p_true,
        "D": rng.normal(0, 5, (n, *shape)).round(2),
        "I": rng.integers(-50, 50, (n, *shape)),
        "C": (rng.integers(-1, 2, (n, *shape)) * rng.random((n, *shape))
              + 1j * rng.integers(-1, 2, (n, *shape)) * (rng.random((n, *shape)) < 0.3)),
        "B": rng.random(n) < 0.8,
        "S": rng.integers(0, 2, n) * (1 + 0j) * rng.integers(0, 2, n),
    }
    for name, value in data.items():
        t.putcol(name, value)
    t.flush()
    return t, data


def groups_of(keys):
    out = {}
    for i, k in enumerate(keys):
        out.setdefault(int(k), []).append(i)
    return list(out.values())


TRUTH = [("ANY", np.any), ("ALL", np.all), ("NTRUE", np.count_nonzero),
         ("NFALSE", lambda a: a.size - np.count_nonzero(a))]


@pytest.mark.parametrize("shape", [(3,), (2, 2)])
@pytest.mark.parametrize("seed", range(3))
def test_truth_of_gathered_cells_is_the_group_truth(tmp_path, seed, shape):
    rng = np.random.default_rng(seed)
    n = int(rng.integers(4, 60))
    t, data = make_table(str(tmp_path / "t"), rng, n, shape)
    groups = groups_of(data["K"])
    items = ", ".join(f"{f}(GAGGR({c})) AS a{f}{c}, G{f}({c}) AS g{f}{c}"
                      for f, _ in TRUTH for c in ("FLAG", "D", "I", "C", "B", "S"))
    res = taql(f"SELECT {items} FROM $1 GROUPBY K", [t])
    for g, rows in enumerate(groups):
        for f, model in TRUTH:
            for c in ("FLAG", "D", "I", "C", "B", "S"):
                want = model(data[c][rows] != 0)
                assert res.getcell(f"a{f}{c}", g) == want == res.getcell(f"g{f}{c}", g), (f, c, rows)
    t.close()


NUMERIC = [("SUM", np.sum), ("MIN", np.min), ("MAX", np.max), ("MEAN", np.mean), ("MEDIAN", np.median),
           ("SUMSQR", lambda a: np.sum(a * a)), ("VARIANCE", np.var)]


@pytest.mark.parametrize("seed", range(3))
def test_statistics_of_gathered_cells_are_the_group_statistics(tmp_path, seed):
    rng = np.random.default_rng(10 + seed)
    n = int(rng.integers(4, 60))
    t, data = make_table(str(tmp_path / "t"), rng, n, (2, 3))
    groups = groups_of(data["K"])
    items = ", ".join(f"{f}(GAGGR({c})) AS a{f}{c}, G{f}({c}) AS g{f}{c}" for f, _ in NUMERIC for c in ("D", "I"))
    items += ", NELEMENTS(GAGGR(D)) AS nD, NELEMENTS(GAGGR(C)) AS nC, NELEMENTS(GAGGR(S)) AS nS, GCOUNT() AS rows"
    res = taql(f"SELECT {items} FROM $1 GROUPBY K", [t])
    for g, rows in enumerate(groups):
        for f, model in NUMERIC:
            for c in ("D", "I"):
                want = model(data[c][rows])
                got = res.getcell(f"a{f}{c}", g)
                aggregate = res.getcell(f"g{f}{c}", g)
                if c == "I" and f in ("SUM", "MIN", "MAX", "SUMSQR"):
                    assert type(got) is type(aggregate) is int and got == aggregate == want, (f, c)
                else:
                    # Sums of reals may differ in the last bits with the order of their terms.
                    assert math.isclose(got, aggregate, rel_tol=1e-13, abs_tol=1e-13), (f, c, got, aggregate)
                assert math.isclose(got, want, rel_tol=1e-12, abs_tol=1e-12), (f, c, got, want)
        assert res.getcell("nD", g) == data["D"][rows].size == res.getcell("rows", g) * 6
        assert res.getcell("nC", g) == data["C"][rows].size
        assert res.getcell("nS", g) == len(rows)
    t.close()


@pytest.mark.parametrize("expr, want", [
    ("ALL(ARRAY(ARRAY(1, 1), ARRAY(1, 0)))", False), ("ANY(ARRAY(ARRAY(0, 0), ARRAY(0, 1)))", True),
    ("NTRUE(ARRAY(ARRAY(0, 1), ARRAY(1)))", 2), ("NFALSE(ARRAY(ARRAY(0, 1), ARRAY(1), 0))", 2),
    ("SUM(ARRAY(ARRAY(1, 2), 3))", 6), ("MAX(ARRAY(ARRAY(1, 7), ARRAY(3)))", 7),
    ("NELEMENTS(ARRAY(ARRAY(1, 2), ARRAY(3)))", 3),
])
def test_lists_of_lists_count_their_elements(tmp_path, expr, want):
    t = tables.table(str(tmp_path / "t"), tables.maketabdesc([tables.makescacoldesc("x", 0)]), nrow=1)
    assert taql(f"SELECT {expr} AS v FROM $1", [t]).getcell("v", 0) == want
    t.close()


@pytest.mark.parametrize("item", ["SUM(GAGGR(C))", "GSUM(C)", "MEAN(GAGGR(S))", "GMEAN(S)", "MEDIAN(GAGGR(C))",
                                  "FRACTILE(GAGGR(S), 0.5)", "GMAX(S)"])
def test_statistics_of_complex_values_are_refused(tmp_path, item):
    # A pair is one complex number: its parts are never summed as two numbers.
    t, _ = make_table(str(tmp_path / "t"), np.random.default_rng(5), 6, (2,))
    t.putcell("S", 0, 1 + 2j)
    t.putcell("C", 0, np.array([1 + 2j, 3 - 4j]))
    t.flush()
    with pytest.raises(RuntimeError, match=r"on non-number \[-?[0-9]"):
        taql(f"SELECT {item} FROM $1 GROUPBY K", [t])
    with pytest.raises(RuntimeError, match=r"SUM on non-number \[1\.0, 2\.0\]"):
        taql("SELECT SUM(S) FROM $1", [t])
    t.close()
