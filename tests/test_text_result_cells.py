"""The texts of a TaQL result are written as they were read, whatever their
lengths: empty, short enough to lie in their cell (8 bytes or fewer), just
past that, as long as or longer than the blocks the result holds them in,
and longer than a string bucket of the table the result is written to.
The result is read back and compared with the same selection made in
Python, ordered by the texts' UTF-8 bytes as TaQL orders them."""
import json
import os
import random
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from memory_child import CHILD_PRELUDE
from quorvel import tables

SEED = int(os.environ.get("QV_TEXT_RESULT_SEED", "7310"))
NROW = 5000
LENGTHS = [0, 1, 7, 8, 9, 16, 255, 256, 4095, 65535, 65536, 70000, 300_000]


@pytest.fixture(scope="module")
def texts_table(tmp_path_factory):
    rng = random.Random(SEED)
    print(f"seed {SEED}")
    pool = []
    for n in LENGTHS:
        for _ in range(3):
            letters = "".join(rng.choice("ab\u00e9") for _ in range(min(n, 64)))
            text = (letters * (n // max(len(letters), 1) + 1))[:n]
            pool.append(text)
    # Mostly short texts, each of the pool's several times, in random rows.
    texts = [rng.choice(pool) if rng.random() < 0.2 else "".join(rng.choice("abc") for _ in range(rng.randrange(12)))
             for _ in range(NROW)]
    path = str(tmp_path_factory.mktemp("texts") / "t")
    # r: a random order of the rows, which ORDERBY r gives the texts in.
    shuffled = np.random.default_rng(SEED).permutation(NROW).astype(np.int32)
    desc = tables.maketabdesc([tables.makescacoldesc("s", ""), tables.makescacoldesc("k", 0),
                               tables.makescacoldesc("r", 0)])
    with tables.table(path, desc, nrow=NROW) as t:
        t.putcol("s", texts)
        t.putcol("k", np.arange(NROW, dtype=np.int32))
        t.putcol("r", shuffled)
    return path, texts


@pytest.mark.parametrize("statement, rows", [
    ("SELECT s, k FROM $1", lambda t: list(range(NROW))),
    ("SELECT s, k FROM $1 WHERE k % 3 == 0", lambda t: list(range(0, NROW, 3))),
    ("SELECT s, k FROM $1 ORDERBY s", lambda t: sorted(range(NROW), key=lambda r: (t[r].encode(), r))),
    ("SELECT s, k FROM $1 ORDERBY s DESC, k", lambda t: sorted(range(NROW), key=lambda r: (t[r].encode(), -r),
                                                               reverse=True)),
    ("SELECT s, k FROM $1 ORDERBY k DESC", lambda t: list(range(NROW - 1, -1, -1))),
    ("SELECT s, k FROM $1 ORDERBY r", lambda t: np.argsort(np.random.default_rng(SEED).permutation(NROW)).tolist()),
    ("SELECT s, k FROM $1 WHERE k % 5 != 2 ORDERBY r DESC",
     lambda t: [r for r in np.argsort(np.random.default_rng(SEED).permutation(NROW))[::-1].tolist() if r % 5 != 2]),
    ("SELECT s, k FROM $1 WHERE len(s) > 8 ORDERBY s LIMIT 300 OFFSET 10",
     lambda t: sorted((r for r in range(NROW) if len(t[r]) > 8), key=lambda r: (t[r].encode(), r))[10:310]),
])
def test_result_texts_read_back_as_selected(texts_table, statement, rows, tmp_path):
    path, texts = texts_table
    want = rows(texts)
    src = tables.table(path, readonly=True)
    r = tables.taql(statement, [src])
    assert r.getcol("k").tolist() == want
    assert r.getcol("s") == [texts[i] for i in want]
    # Written to a table of its own and opened again.
    target = str(tmp_path / "copy")
    tables.taql(statement.replace(" FROM $1", f" INTO {target} FROM $1"), [src])
    with tables.table(target, readonly=True) as t:
        assert t.getcol("k").tolist() == want
        assert t.getcol("s") == [texts[i] for i in want]


@pytest.mark.parametrize("desc", ["", " DESC"])
def test_numbers_beside_sorted_texts_come_in_their_order(tmp_path, desc):
    """An Int column beside the texts a result is sorted by is taken in the
    texts' order a piece of the column at a time: here in two pieces."""
    n = 1_200_000
    rng = np.random.default_rng(SEED)
    letters = np.frombuffer(b"abcdefgh", dtype=np.uint8)
    lengths = rng.integers(0, 7, n)
    raw = letters[rng.integers(0, len(letters), (n, 6))]
    texts = [bytes(raw[i, :lengths[i]]).decode() for i in range(n)]
    k = rng.permutation(n).astype(np.int32)
    path = str(tmp_path / "t")
    desc_ = tables.maketabdesc([tables.makescacoldesc("s", ""), tables.makescacoldesc("k", 0)])
    with tables.table(path, desc_, nrow=n) as t:
        t.putcol("s", texts)
        t.putcol("k", k)
    assert 4 * n > 4 << 20
    as_array = np.array(texts)
    if desc:  # ties keep their row order
        order = np.argsort(-np.unique(as_array, return_inverse=True)[1].reshape(-1), kind="stable")
    else:
        order = np.argsort(as_array, kind="stable")
    r = tables.taql(f"SELECT s, k FROM $1 ORDERBY s{desc}", [tables.table(path, readonly=True)])
    assert np.array_equal(r.getcol("k"), k[order])
    assert r.getcol("s", n - 1000, 1000) == [texts[i] for i in order[-1000:]]


RETAINED_CHILD = CHILD_PRELUDE + textwrap.dedent(r"""
    import gc
    t = tables.table(sys.argv[1], readonly=True)
    before = status("VmRSS:")
    r = tables.taql("SELECT s FROM $1 ORDERBY s", [t])
    rows = r.nrows()
    del r
    gc.collect()
    print(json.dumps({"rows": rows, "kept": status("VmRSS:") - before}))
""")


def test_sorted_texts_go_back_to_the_system(tmp_path):
    """The texts a sort held are given back to the system with the result,
    not kept by the process (blocks of 64 KiB lent by the heap stayed
    resident: 88 MB after sorting 80 MB of texts)."""
    n = 2_000_000
    rng = np.random.default_rng(SEED)
    letters = np.frombuffer(b"abcdefghijklmnop", dtype=np.uint8)
    raw = letters[rng.integers(0, len(letters), (n, 28))]
    lengths = rng.integers(4, 29, n)
    texts = [bytes(raw[i, :lengths[i]]).decode() for i in range(n)]
    path = str(tmp_path / "t")
    with tables.table(path, tables.maketabdesc([tables.makescacoldesc("s", "")]), nrow=n) as t:
        t.putcol("s", texts)
    done = subprocess.run([sys.executable, "-c", RETAINED_CHILD, path], capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr[-2000:]
    out = json.loads(done.stdout)
    assert out["rows"] == n
    assert out["kept"] < 0.25 * int(lengths.sum()), out
