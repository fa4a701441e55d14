"""AND and OR whose right side reads only the rows the left side leaves
open: random conditions over scalar and fixed-shape array columns answer
as NumPy does, on the block path and the row path, and a right side that
can fail anywhere still fails the statement where the left side decides
every row."""
import numpy as np
import pytest

from quorvel import tables

taql = tables.taql
N = 3000


@pytest.fixture(scope="module")
def data(tmp_path_factory):
    """s Int (the row), v Double >= 0, b Bool, t texts, A Float [4, 4],
    I Int [3], F Bool [5] (fixed shapes, some rows never written: zeros)."""
    rng = np.random.default_rng(4417)
    path = str(tmp_path_factory.mktemp("andor") / "t")
    desc = tables.maketabdesc([
        tables.makescacoldesc("s", 0),
        tables.makescacoldesc("v", 0.0),
        tables.makescacoldesc("b", True),
        tables.makescacoldesc("t", ""),
        tables.makearrcoldesc("A", 0.0, shape=[4, 4], valuetype="float"),
        tables.makearrcoldesc("I", 0, shape=[3]),
        tables.makearrcoldesc("F", True, shape=[5]),
    ])
    cols = {
        "s": np.arange(N, dtype=np.int32),
        "v": rng.random(N) * 10,
        "b": rng.random(N) < 0.4,
        "t": ["x" * int(k) for k in rng.integers(0, 6, N)],
        "A": (rng.random((N, 4, 4)) * 6).astype(np.float32),
        "I": rng.integers(-50, 50, (N, 3)).astype(np.int32),
        "F": rng.random((N, 5)) < 0.3,
    }
    written = N - 200  # the last rows' array cells are never written
    with tables.table(path, desc, nrow=N) as t:
        for name, values in cols.items():
            if name in ("A", "I", "F"):
                t.putcol(name, values[:written], 0, written)
            else:
                t.putcol(name, values)
        t.flush()
    for name in ("A", "I", "F"):
        cols[name][written:] = 0
    cols["tlen"] = np.array([len(x) for x in cols["t"]])
    t = tables.table(path, readonly=True)
    yield t, cols
    t.close()


def leaf(rng, c):
    """One condition as TaQL and as NumPy."""
    k = int(rng.integers(2, 9))
    r = int(rng.integers(0, k))
    x = float(rng.integers(1, 60)) / 10
    j = int(rng.integers(0, 5))
    flat = lambda name: c[name].reshape(N, -1)
    forms = [
        (f"s % {k} == {r}", c["s"] % k == r),
        (f"v > {x}", c["v"] > x),
        ("b", c["b"]),
        (f"max(A) > {x}", flat("A").max(1) > np.float32(x)),
        (f"mean(A) < {x / 2}", flat("A").astype(np.float64).mean(1) < x / 2),
        (f"min(I) >= {-j * 10}", flat("I").min(1) >= -j * 10),
        (f"mean(I) > {x - 3}", flat("I").mean(1) > x - 3),
        ("any(F)", flat("F").any(1)),
        (f"ntrue(F) >= {j}", flat("F").sum(1) >= j),
        ("nelements(A) == 16", np.ones(N, bool)),
        (f"sqrt(v) * 2.0 - s / 1000.0 < {x}", np.sqrt(c["v"]) * 2.0 - c["s"] / 1000.0 < x),
        # Not evaluated a block at a time: the whole condition goes row by row.
        (f"len(t) > {j}", c["tlen"] > j),
    ]
    return forms[int(rng.integers(0, len(forms)))]


def condition(rng, c, depth):
    if depth == 0 or rng.random() < 0.3:
        return leaf(rng, c)
    a_text, a = condition(rng, c, depth - 1)
    b_text, b = condition(rng, c, depth - 1)
    how = int(rng.integers(0, 3))
    if how == 0:
        return f"({a_text} AND {b_text})", a & b
    if how == 1:
        return f"({a_text} OR {b_text})", a | b
    return f"(NOT ({a_text}) AND {b_text})", ~a & b


@pytest.mark.parametrize("seed", range(12))
def test_random_conditions_answer_as_numpy(data, seed):
    t, c = data
    rng = np.random.default_rng(seed)
    for _ in range(8):
        text, want = condition(rng, c, 3)
        r = taql(f"SELECT s FROM $1 WHERE {text}", [t])
        got = r.getcol("s") if r.nrows() else np.array([], np.int32)
        assert np.array_equal(got, c["s"][want]), text
        # As a result item too, where the rows come from a list.
        r = taql(f"SELECT {text} AS w FROM $1 WHERE s % 3 == 1", [t])
        assert np.array_equal(r.getcol("w"), want[c["s"] % 3 == 1]), text


@pytest.mark.parametrize("statement, message", [
    # The left side decides every row: the right side still fails.
    ("SELECT s FROM $1 WHERE s < 0 AND s / 0 > 1", "division by zero"),
    ("SELECT s FROM $1 WHERE s >= 0 OR s % 0 == 1", "division by zero"),
    ("SELECT s FROM $1 WHERE s < 0 AND s * 9223372036854775807 > 0", "overflow"),
    ("SELECT s FROM $1 WHERE s < 0 AND I[9] > 0", "past the end"),
    ("SELECT s FROM $1 WHERE s < 0 AND t > 1", "cannot compare"),
    ("SELECT s FROM $1 WHERE s < 0 AND A", "truth value"),
    ("SELECT s FROM $1 WHERE len(t) < 0 AND s / 0 > 1", "division by zero"),
])
def test_a_right_side_that_can_fail_is_evaluated_everywhere(data, statement, message):
    t, _ = data
    with pytest.raises(RuntimeError, match=message):
        taql(statement, [t])
