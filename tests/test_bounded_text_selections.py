"""TaQL selections of String columns hold the selected texts once: SELECT
and SELECT ... INTO keep them in blocks as they are read a stretch of rows at
a time, and hand them to the table writer a stretch at a time; a WHERE on
texts, an ORDERBY on texts, UNIQUE and text items computed from texts read
the column a stretch of rows at a time too and hold what they keep once.  Each case
runs in a child process that reports its peak resident growth (VmHWM after
the statement minus VmRSS before it), or that limits its own address space
(RLIMIT_AS) to less than the table; the result is then read back in full
and compared with the same selection made in Python."""
import hashlib
import json
import math
import os
import random
import re
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from memory_child import CHILD_PRELUDE
from quorvel import tables

NROW = 300_000
SEED = int(os.environ.get("QV_TEXT_SELECT_SEED", "7202"))

CHILD = CHILD_PRELUDE + textwrap.dedent(r"""
    path, statement, room = sys.argv[1], sys.argv[2], int(sys.argv[3])
    t = tables.table(path, readonly=True)
    if room:
        limit_room(room)
    before = status("VmRSS:")
    try:
        r = tables.taql(statement, [t])
    except MemoryError as e:
        print(json.dumps({"error": str(e)}))
        sys.exit(0)
    out = {"growth": status("VmHWM:") - before}
    if r is not None:
        # Read back a stretch at a time: the texts as Python objects would
        # not fit the room a limited child has.
        digest = hashlib.sha256()
        out["k"] = r.getcol("k").tolist() if "k" in r.colnames() else None
        for start in range(0, r.nrows(), 20000):
            for text in r.getcol("s", start, min(20000, r.nrows() - start)):
                digest.update(text.encode() + b"\0")
        out["s"] = digest.hexdigest()
    print(json.dumps(out))
""")


@pytest.fixture(scope="module")
def text_table(tmp_path_factory):
    """k = the row number, s = texts of 40 to 160 characters, a few of them
    beyond ASCII, all different."""
    print(f"seed {SEED}")
    rng = np.random.default_rng(SEED)
    path = str(tmp_path_factory.mktemp("texts") / "t")
    lengths = rng.integers(40, 160, NROW)
    alphabet = np.array(list("abcdefghijklmnopqrstuvwxyz0123456789 é€"))
    texts = []
    chunk = rng.integers(0, len(alphabet), int(lengths.sum()))
    at = 0
    for i, n in enumerate(lengths):
        texts.append(f"{i}:" + "".join(alphabet[chunk[at:at + n]]))
        at += n
    desc = tables.maketabdesc([tables.makescacoldesc("k", 0), tables.makescacoldesc("s", "")])
    with tables.table(path, desc, nrow=NROW) as t:
        t.putcol("k", np.arange(NROW, dtype=np.int32))
        for start in range(0, NROW, 100_000):
            t.putcol("s", texts[start:start + 100_000], start, min(100_000, NROW - start))
    return path, texts


# (condition, the rows it keeps)
CONDITIONS = [
    ("k >= 0", lambda k: True),
    ("k % 3 == 1", lambda k: k % 3 == 1),
    (f"k < {NROW // 2} AND k % 7 != 0", lambda k: k < NROW // 2 and k % 7 != 0),
]


def digest_of(texts):
    digest = hashlib.sha256()
    for text in texts:
        digest.update(text.encode() + b"\0")
    return digest.hexdigest()


def run_child(path, statement, room=0):
    done = subprocess.run([sys.executable, "-c", CHILD, path, statement, str(room)], capture_output=True,
                          text=True, timeout=300)
    assert done.returncode == 0, done.stderr[-3000:]
    return json.loads(done.stdout)


@pytest.mark.parametrize("into", [False, True])
@pytest.mark.parametrize("condition,keep", CONDITIONS)
def test_text_selection_holds_the_texts_once(text_table, tmp_path, condition, keep, into):
    path, texts = text_table
    want = [k for k in range(NROW) if keep(k)]
    if into:
        target = str(tmp_path / "selected")
        out = run_child(path, f"SELECT * INTO {target} FROM {path} WHERE {condition}")
        got = tables.table(target, readonly=True)
        got_s, got_k = got.getcol("s"), got.getcol("k").tolist()
    else:
        out = run_child(path, f"SELECT * FROM $1 WHERE {condition}")
        got_s, got_k = out["s"], out["k"]
    assert got_k == want
    if into:
        assert got_s == [texts[k] for k in want]
    else:
        assert got_s == digest_of(texts[k] for k in want)
    selected = sum(len(texts[k].encode()) for k in want)
    # The texts once, 8 bytes a row beside each, and a buffer; it was 3.4 to
    # 4.5 times the texts.
    assert out["growth"] < 1.3 * selected + 24 * 2**20, (out["growth"], selected)


@pytest.mark.parametrize("condition,keep", [CONDITIONS[1], ("k % 5 == 2", lambda k: k % 5 == 2)])
def test_text_selection_under_an_address_space_limit_below_the_table(text_table, condition, keep):
    path, texts = text_table
    table_bytes = sum(os.path.getsize(os.path.join(path, f)) for f in os.listdir(path))
    want = [k for k in range(NROW) if keep(k)]
    selected = sum(len(texts[k].encode()) for k in want)
    # Room for the result, not for the table.
    room = int(selected * 1.3) + 24 * 2**20
    assert room < table_bytes
    out = run_child(path, f"SELECT * FROM $1 WHERE {condition}", room)
    assert out["k"] == want
    assert out["s"] == digest_of(texts[k] for k in want)


def ascii_upper(text):
    return "".join(c.upper() if "a" <= c <= "z" else c for c in text)


def by_text(rows, texts, desc=False):
    return sorted(rows, key=lambda k: texts[k].encode(), reverse=desc)


# (statement over $1, the rows the WHERE keeps, the result's k (None: no k
# column) and s from those rows and the texts)
CLAUSES = [
    ("SELECT * FROM $1 WHERE k % 3 == 1 ORDERBY s DESC", lambda k, t: k % 3 == 1,
     lambda rows, texts: (by_text(rows, texts, True), [texts[k] for k in by_text(rows, texts, True)])),
    ("SELECT UNIQUE s FROM $1 WHERE k % 3 == 1", lambda k, t: k % 3 == 1,
     lambda rows, texts: (None, [texts[k] for k in rows])),
    ("SELECT k, upper(s) AS s FROM $1 WHERE k % 3 == 1", lambda k, t: k % 3 == 1,
     lambda rows, texts: (rows, [ascii_upper(texts[k]) for k in rows])),
    ("SELECT * FROM $1 WHERE s LIKE '1%' AND k % 2 == 0", lambda k, t: t.startswith("1") and k % 2 == 0,
     lambda rows, texts: (rows, [texts[k] for k in rows])),
    ("SELECT * FROM $1 WHERE len(s) > 140", lambda k, t: len(t) > 140,
     lambda rows, texts: (rows, [texts[k] for k in rows])),
]


@pytest.mark.parametrize("limited", [False, True])
@pytest.mark.parametrize("statement,keep,model", CLAUSES)
def test_text_clauses_hold_the_texts_once(text_table, statement, keep, model, limited):
    """Peak growth within 1.3 times the texts the WHERE selects and a
    buffer (it was 9 to 12 times), and the same statements complete under
    an address space smaller than the table."""
    path, texts = text_table
    rows = [k for k in range(NROW) if keep(k, texts[k])]
    selected = sum(len(texts[k].encode()) for k in rows)
    room = int(selected * 1.3) + 24 * 2**20
    if limited:
        assert room < sum(os.path.getsize(os.path.join(path, f)) for f in os.listdir(path))
    out = run_child(path, statement, room if limited else 0)
    want_k, want_s = model(rows, texts)
    assert out["k"] == want_k
    assert out["s"] == digest_of(want_s)
    if not limited:
        assert out["growth"] < room, (out["growth"], selected)


def test_text_order_into_a_table(text_table, tmp_path):
    path, texts = text_table
    target = str(tmp_path / "ordered")
    rows = [k for k in range(NROW) if k % 4 == 0]
    out = run_child(path, f"SELECT * INTO {target} FROM {path} WHERE k % 4 == 0 ORDERBY s")
    got = tables.table(target, readonly=True)
    want = by_text(rows, texts)
    assert got.getcol("k").tolist() == want
    assert got.getcol("s") == [texts[k] for k in want]
    assert out["growth"] < 1.3 * sum(len(texts[k].encode()) for k in rows) + 24 * 2**20


SMALL = 3000
POOL = ["", "a", "ab", "abc", "b", " a b ", "Zed", "zed", "é", "éa", "a\u20ac", "m", "mm", "n", "10", "9", "a%",
        "\ttab", "x y z", "aa", "aA", "B", "abcdefgh", "abcdefgh1", "abcdefgh2", "abcdefghé", "abcdefgh\u20ac",
        "abcdefgh 9", "ÿ", "\u20ac\u20ac"]


@pytest.fixture(scope="module")
def small_table(tmp_path_factory):
    """k = the row number, s = texts with many repeats (the empty text, non-
    ASCII, spaces), d = doubles with both zeros and NaNs of two payloads."""
    rng = np.random.default_rng(SEED)
    texts = [POOL[i] if i < len(POOL) else "".join(rng.choice(list("abmnz é"), int(rng.integers(0, 8))))
             for i in rng.integers(0, len(POOL) + 40, SMALL)]
    nan2 = np.frombuffer(np.uint64(0x7FF8000000000001).tobytes(), dtype=np.float64)[0]
    doubles = rng.choice(np.array([0.0, -0.0, np.nan, nan2, 1.5, -1.5]), SMALL)
    path = str(tmp_path_factory.mktemp("small") / "t")
    desc = tables.maketabdesc([tables.makescacoldesc("k", 0), tables.makescacoldesc("s", ""),
                               tables.makescacoldesc("d", 0.0)])
    with tables.table(path, desc, nrow=SMALL) as t:
        t.putcol("k", np.arange(SMALL, dtype=np.int32))
        t.putcol("s", texts)
        t.putcol("d", doubles)
    return tables.table(path, readonly=True), texts


# The model's pieces: a WHERE as (text, test of (k, s)), a key as (text,
# value of (k, s)), an item as (text, name, value of (k, s)).
WHERES = [(None, lambda k, s: True), ("k % 3 == 1", lambda k, s: k % 3 == 1),
          ("k < 0", lambda k, s: False), ("k == 17", lambda k, s: k == 17),
          ("s LIKE 'a%'", lambda k, s: s.startswith("a")), ("len(s) > 3", lambda k, s: len(s) > 3),
          ("s != ''", lambda k, s: s != ""), ("s < 'm' AND k > 100", lambda k, s: s.encode() < b"m" and k > 100)]
KEYS = [("s", lambda k, s: s.encode()), ("upper(s)", lambda k, s: ascii_upper(s).encode()),
        ("len(s)", lambda k, s: len(s)), ("k", lambda k, s: k), ("trim(s)", lambda k, s: s.strip(" \t").encode())]
ITEMS = [("k", "k", lambda k, s: k), ("s", "s", lambda k, s: s), ("upper(s) AS u", "u", lambda k, s: ascii_upper(s)),
         ("trim(s) AS t", "t", lambda k, s: s.strip(" \t")), ("k % 4 AS m", "m", lambda k, s: k % 4)]


def test_random_text_statements_match_a_model(small_table):
    t, texts = small_table
    seed = int(os.environ.get("QV_TEXT_SELECT_SEED", random.randrange(2**32)))
    print(f"seed {seed}")
    rng = random.Random(seed)
    for _ in range(90):
        where, keep = rng.choice(WHERES)
        keys = [(rng.choice(KEYS), rng.random() < 0.4) for _ in range(rng.randint(0, 2))]
        items = rng.sample(ITEMS, rng.randint(1, 3))
        unique = rng.random() < 0.3
        if rng.random() < 0.3:
            # UNIQUE over the texts alone, which drops repeats as it reads them.
            items, unique = [ITEMS[1]], True
        offset = rng.choice([None, 0, 1, 7, 2500])
        limit = rng.choice([None, 0, 1, 5, 1000])
        statement = ("SELECT " + ("UNIQUE " if unique else "") + ", ".join(i[0] for i in items) + " FROM $1"
                     + (f" WHERE {where}" if where else "")
                     + (" ORDERBY " + ", ".join(k[0][0] + (" DESC" if k[1] else "") for k in keys) if keys else "")
                     + (f" OFFSET {offset}" if offset is not None else "")
                     + (f" LIMIT {limit}" if limit is not None else ""))
        rows = [k for k in range(SMALL) if keep(k, texts[k])]
        for (_, value), desc in reversed(keys):  # ties under every key keep their order
            rows.sort(key=lambda k: value(k, texts[k]), reverse=desc)
        rows = rows[offset or 0:]
        if limit is not None:
            rows = rows[:limit]
        want = [tuple(item[2](k, texts[k]) for item in items) for k in rows]
        if unique:
            want = list(dict.fromkeys(want))
        r = tables.taql(statement, [t])
        assert r.nrows() == len(want), statement
        for place, item in enumerate(items):
            got = r.getcol(item[1]) if want else []
            got = got.tolist() if isinstance(got, np.ndarray) else got
            assert got == [row[place] for row in want], statement


@pytest.mark.parametrize("statement,message", [
    ("SELECT * FROM $1 WHERE len(s) / (k - 5) > 0", "TaQL error: WHERE: row 5: division by zero"),
    ("SELECT k FROM $1 ORDERBY upper(s) < 1", "cannot compare a text with an integer"),
    ("SELECT k, len(s) / (k - 7) AS q FROM $1 WHERE s != '' OR k == 7 ORDERBY s", "division by zero"),
])
def test_text_clauses_report_what_the_row_evaluation_reports(small_table, statement, message):
    t, _ = small_table
    with pytest.raises(RuntimeError, match=message.replace("(", r"\(").replace(")", r"\)")):
        tables.taql(statement, [t])


def test_a_key_of_texts_and_numbers_sorts_the_texts_first(small_table):
    """A key that is a text in some rows and a number in others leaves the
    texts' own sort for the value order: texts before numbers."""
    t, texts = small_table
    r = tables.taql("SELECT k FROM $1 ORDERBY iif(k % 2 == 0, s, k) DESC", [t])
    want = sorted(range(SMALL), key=lambda k: (0, texts[k].encode()) if k % 2 == 0 else (1, k), reverse=True)
    assert r.getcol("k").tolist() == want


@pytest.mark.parametrize("items", ["d", "d, s", "s, k % 5 AS m"])
def test_unique_of_typed_cells_is_unique_of_their_values(small_table, items):
    """UNIQUE over typed cells against UNIQUE over values (a list column
    beside them, made of no column of texts, takes the values' way): both zeros and NaNs of other
    payloads as their texts tell them apart or not."""
    t, _ = small_table
    typed = tables.taql(f"SELECT UNIQUE {items} FROM $1", [t])
    valued = tables.taql(f"SELECT UNIQUE {items}, str(k % 1) AS a FROM $1", [t])
    assert typed.nrows() == valued.nrows()
    for name in typed.colnames():
        a, b = typed.getcol(name), valued.getcol(name)
        if isinstance(a, np.ndarray) and a.dtype.kind == "f":
            assert np.array_equal(a.view(np.uint64), b.view(np.uint64))
        else:
            assert list(a) == list(b)


@pytest.mark.parametrize("statement,keep", [
    ("DELETE FROM $1 WHERE s LIKE 'a%' OR len(s) > 5", lambda k, s: not (s.startswith("a") or len(s) > 5)),
    ("UPDATE $1 SET k = -1 WHERE s < 'm' ORDERBY s LIMIT 40", None),
])
def test_write_statements_select_by_texts(small_table, tmp_path, statement, keep):
    _, texts = small_table
    path = str(tmp_path / "t")
    desc = tables.maketabdesc([tables.makescacoldesc("k", 0), tables.makescacoldesc("s", "")])
    with tables.table(path, desc, nrow=SMALL) as t:
        t.putcol("k", np.arange(SMALL, dtype=np.int32))
        t.putcol("s", texts)
    tables.taql(statement, [tables.table(path, readonly=False)])
    got = tables.table(path, readonly=True)
    if keep is not None:
        want = [k for k in range(SMALL) if keep(k, texts[k])]
        assert got.getcol("k").tolist() == want
        assert got.getcol("s") == [texts[k] for k in want]
    else:
        changed = sorted((k for k in range(SMALL) if texts[k].encode() < b"m"), key=lambda k: texts[k].encode())[:40]
        want = [-1 if k in set(changed) else k for k in range(SMALL)]
        assert got.getcol("k").tolist() == want


@pytest.mark.parametrize("statement,model", [
    ("SELECT k, s FROM $1 ORDERBY s DESC", lambda ks, texts: sorted(ks, key=lambda k: texts[k].encode(), reverse=True)),
    ("SELECT UNIQUE s, k % 2 AS k FROM $1 ORDERBY k DESC", None),
    ("SELECT k, s FROM $1 WHERE len(s) > 2", lambda ks, texts: [k for k in ks if len(texts[k]) > 2]),
])
def test_texts_larger_than_a_block_and_empty_ones(tmp_path, statement, model):
    """Texts past the 4 MiB a block holds, beside empty ones and ones on
    either side of what a slot holds in place, read back whole after an
    order, a selection and UNIQUE."""
    big = "x" * (4 * 2**20 + 1)
    # (8 bytes are the most a cell's slot holds in place; 9 go to the string buckets)
    texts = ["", big, "b", big + "y", "", "ab", big, "é" * 3, "", big + "y", "12345678", "123456789", "é" * 4] * 2
    path = str(tmp_path / "t")
    desc = tables.maketabdesc([tables.makescacoldesc("k", 0), tables.makescacoldesc("s", "")])
    with tables.table(path, desc, nrow=len(texts)) as t:
        t.putcol("k", np.arange(len(texts), dtype=np.int32))
        t.putcol("s", texts)
    r = tables.taql(statement, [tables.table(path, readonly=True)])
    ks = list(range(len(texts)))
    if model is None:
        rows = list(dict.fromkeys((texts[k], k % 2) for k in reversed(ks)))
        assert list(zip(r.getcol("s"), r.getcol("k").tolist())) == rows
    else:
        want = model(ks, texts)
        assert r.getcol("k").tolist() == want
        assert r.getcol("s") == [texts[k] for k in want]


# The room each statement is given: less than its texts (the WHERE of
# CLAUSES[3] keeps about 5.5 MB of them).
@pytest.mark.parametrize("statement, room", [(CLAUSES[0][0], 6 * 2**20), (CLAUSES[1][0], 6 * 2**20),
                                             (CLAUSES[3][0], 2 * 2**20)])
def test_text_clauses_refuse_naming_the_table_when_the_room_is_too_small(text_table, statement, room):
    path, _ = text_table
    out = run_child(path, statement, room)
    assert "error" in out, out
    assert re.fullmatch(rf"taql: SELECT on table {re.escape(path)}: not enough memory or address space"
                        r"( \(about \d+ bytes were asked for\))?; the process may use \d+ bytes of address space",
                        out["error"]), out["error"]


NREP = 400_000
DISTINCT = 400


@pytest.fixture(scope="module")
def repeated_table(tmp_path_factory):
    """k = the row number, s = one of 400 texts of 100 characters, at random."""
    rng = np.random.default_rng(SEED)
    letters = np.frombuffer(b"abcdefghijklmnopqrstuvwxyz", dtype=np.uint8)
    pool = [bytes(row).decode() for row in letters[rng.integers(0, 26, (DISTINCT, 100))]]
    texts = [pool[i] for i in rng.integers(0, DISTINCT, NREP)]
    path = str(tmp_path_factory.mktemp("repeated") / "t")
    desc = tables.maketabdesc([tables.makescacoldesc("k", 0), tables.makescacoldesc("s", "")])
    with tables.table(path, desc, nrow=NREP) as t:
        t.putcol("k", np.arange(NREP, dtype=np.int32))
        for start in range(0, NREP, 100_000):
            t.putcol("s", texts[start:start + 100_000], start, 100_000)
    return path, texts


@pytest.mark.parametrize("limited", [False, True])
@pytest.mark.parametrize("order", ["", " ORDERBY k DESC"])
def test_unique_texts_hold_the_distinct_texts(repeated_table, order, limited):
    """SELECT UNIQUE over a text column of many repeats holds the distinct
    texts and a buffer, not the texts of every row the WHERE keeps (it held
    1.1 times those), in file order and in another; and completes in an
    address space smaller than the table."""
    path, texts = repeated_table
    rows = [k for k in range(NREP) if k % 4 != 0]
    if order:
        rows.reverse()
    want = list(dict.fromkeys(texts[k] for k in rows))
    kept = sum(len(texts[k]) for k in rows)
    room = 24 * 2**20
    if limited:
        assert room < sum(os.path.getsize(os.path.join(path, f)) for f in os.listdir(path))
    out = run_child(path, f"SELECT UNIQUE s FROM $1 WHERE k % 4 != 0{order}", room if limited else 0)
    assert out["s"] == digest_of(want)
    if not limited:
        # The rows the WHERE keeps at 8 bytes each, a piece of texts read and
        # the file's pages; holding every kept text took +43 MB here.
        assert out["growth"] < 0.12 * kept + 24 * 2**20, (out["growth"], kept)


@pytest.mark.parametrize("where", ["", " WHERE k % 4 != 0"])
def test_grouping_by_texts_holds_them_once(repeated_table, where):
    """A text column that several clauses name is read whole once with its
    texts held once, in blocks (a table value per cell and the value made
    of it held about five times the texts: +199 MB for these 40 MB)."""
    path, texts = repeated_table
    rows = [k for k in range(NREP) if not where or k % 4 != 0]
    groups = {}
    for k in rows:
        groups[texts[k]] = groups.get(texts[k], 0) + 1
    out = run_child(path, f"SELECT s, GCOUNT() AS k FROM $1{where} GROUPBY s")
    assert out["s"] == digest_of(list(groups))
    assert out["k"] == list(groups.values())
    whole = sum(len(t) for t in texts)
    assert out["growth"] < 1.3 * whole + 24 * 2**20, (out["growth"], whole)


NNUM = 16_000_000

NUM_CHILD = CHILD_PRELUDE + textwrap.dedent(r"""
    path, statement = sys.argv[1], sys.argv[2]
    t = tables.table(path, readonly=True)
    before = status("VmRSS:")
    r = tables.taql(statement, [t])
    print(json.dumps({"growth": status("VmHWM:") - before, "d": r.getcol("d").tolist()}))
""")


@pytest.fixture(scope="module")
def numeric_table(tmp_path_factory):
    """One Double column d, the row number."""
    path = str(tmp_path_factory.mktemp("numbers") / "t")
    with tables.table(path, tables.maketabdesc([tables.makescacoldesc("d", 0.0)]), nrow=NNUM) as t:
        for start in range(0, NNUM, 4_000_000):
            t.putcol("d", np.arange(start, start + 4_000_000, dtype=np.float64), start, 4_000_000)
    return path


# A column that one clause alone names is read by it at the rows it needs; a
# column that several clauses name is read whole once and shared by them.
@pytest.mark.parametrize("statement,want,bound", [
    ("SELECT ROWID() AS d FROM $1 WHERE d % 100 == 0", np.arange(0, NNUM, 100), 0.75),
    ("SELECT ROWID() AS d FROM $1 WHERE d % 100 == 0 ORDERBY ROWID() DESC LIMIT 1000",
     np.arange(0, NNUM, 100)[::-1][:1000], 0.75),
    ("SELECT d FROM $1 LIMIT 3 OFFSET 7", np.arange(7, 10), 0.75),
    ("SELECT d FROM $1 WHERE d % 100 == 0 ORDERBY d DESC LIMIT 1000", np.arange(0, NNUM, 100)[::-1][:1000], 1.75),
    ("SELECT d * 2 AS d FROM $1 WHERE d < 0", np.arange(0), 1.75),
])
def test_a_few_rows_of_a_large_numeric_table_hold_those_rows(numeric_table, statement, want, bound):
    """A selection of 1 % of the rows (a cut of three, none) holds the rows
    it keeps and a window of the file, not the columns or a list of every
    row (it held 1.6 times the column's bytes); a column named by the
    result, the condition and the order is read whole once, not once a
    clause (the column, its pages and the kept rows)."""
    done = subprocess.run([sys.executable, "-c", NUM_CHILD, numeric_table, statement], capture_output=True,
                          text=True, timeout=300)
    assert done.returncode == 0, done.stderr[-3000:]
    out = json.loads(done.stdout)
    assert out["d"] == want.tolist()
    assert out["growth"] < bound * NNUM * 8, out["growth"]


# Many rows whose texts share long beginnings, so that the sort deals large
# buckets byte by byte past what they share: two thirds start with one
# 12-byte text (alone, or with a short tail), beside empty texts, texts of
# one byte and texts beyond ASCII; k has ties of its own.
LARGE = 150_000
TAILS = ["", "a", "b", "ab", "\u00e9", "\u20ac", "a\u00e9", " ", "zz"]


@pytest.fixture(scope="module")
def shared_start_table(tmp_path_factory):
    rng = np.random.default_rng(SEED + 1)
    kinds = rng.integers(0, 6, LARGE)
    tails = rng.integers(0, len(TAILS), (LARGE, 2))
    texts = []
    for kind, (x, y) in zip(kinds, tails):
        if kind < 4:
            texts.append("obs/field_00" + TAILS[x] + (TAILS[y] if kind == 0 else ""))
        elif kind == 4:
            texts.append(TAILS[x][:1])
        else:
            texts.append(TAILS[x] + TAILS[y] + "obs")
    path = str(tmp_path_factory.mktemp("shared") / "t")
    desc = tables.maketabdesc([tables.makescacoldesc("k", 0), tables.makescacoldesc("s", "")])
    with tables.table(path, desc, nrow=LARGE) as t:
        t.putcol("k", (np.arange(LARGE) % 7).astype(np.int32))
        t.putcol("s", texts)
    return tables.table(path, readonly=True), texts


# (ORDERBY keys as (name, DESC), WHERE, OFFSET, LIMIT)
LARGE_ORDERS = [
    ([("s", False)], None, None, None),
    ([("s", True)], None, None, None),
    ([("s", False), ("k", True)], None, None, None),
    ([("s", True), ("k", False)], "k != 3", None, None),
    ([("s", False)], "k % 2 == 0", 17, 40_000),
    ([("s", True), ("k", True)], None, 100, None),
]


@pytest.mark.parametrize("keys,where,offset,limit", LARGE_ORDERS)
def test_orders_of_many_texts_sharing_their_start(shared_start_table, keys, where, offset, limit):
    t, texts = shared_start_table
    statement = ("SELECT k, s, rowid() AS r FROM $1" + (f" WHERE {where}" if where else "")
                 + " ORDERBY " + ", ".join(name + (" DESC" if desc else "") for name, desc in keys)
                 + (f" OFFSET {offset}" if offset is not None else "")
                 + (f" LIMIT {limit}" if limit is not None else ""))
    ks = [r % 7 for r in range(LARGE)]
    rows = [r for r in range(LARGE) if where is None or eval(where, {"k": ks[r]})]
    for name, desc in reversed(keys):  # ties under every key keep their order
        rows.sort(key=(lambda r: texts[r].encode()) if name == "s" else (lambda r: ks[r]), reverse=desc)
    rows = rows[offset or 0:]
    if limit is not None:
        rows = rows[:limit]
    r = tables.taql(statement, [t])
    assert r.getcol("r").tolist() == rows, statement
    assert r.getcol("s") == [texts[k] for k in rows], statement
    assert r.getcol("k").tolist() == [ks[k] for k in rows], statement


# Every row sorted by texts, the result made from the sorted texts and
# columns of numbers taken in their order (no row listed), cut.
SORTED_TEXTS = [
    ("s", "s", None, None),
    ("s", "s DESC", 5, 17),
    ("s", "s, k DESC", None, 30_000),
    ("s", "s DESC, k", LARGE - 3, None),
    ("s", "s", LARGE + 5, None),
    ("s", "s DESC", None, 0),
    ("k, s", "s DESC, k", 11, 40_000),
    ("s, k", "s", None, None),
    ("k, s", "s", LARGE + 1, None),
]


@pytest.mark.parametrize("items,order,offset,limit", SORTED_TEXTS)
def test_every_row_sorted_by_texts(shared_start_table, items, order, offset, limit):
    t, texts = shared_start_table
    statement = (f"SELECT {items} FROM $1 ORDERBY {order}" + (f" OFFSET {offset}" if offset is not None else "")
                 + (f" LIMIT {limit}" if limit is not None else ""))
    ks = [r % 7 for r in range(LARGE)]
    rows = list(range(LARGE))
    for key in reversed(order.split(", ")):
        name, _, way = key.partition(" ")
        rows.sort(key=(lambda r: texts[r].encode()) if name == "s" else (lambda r: ks[r]), reverse=way == "DESC")
    rows = rows[offset or 0:]
    if limit is not None:
        rows = rows[:limit]
    r = tables.taql(statement, [t])
    assert r.nrows() == len(rows), statement
    assert r.colnames() == items.split(", ")
    if rows:
        assert r.getcol("s") == [texts[k] for k in rows], statement
        if "k" in items:
            assert r.getcol("k").tolist() == [ks[k] for k in rows], statement


@pytest.mark.parametrize("with_ism", [False, True])
def test_every_row_sorted_by_texts_takes_numbers_of_every_width(tmp_path, with_ism):
    """Columns of 1 and 2 bytes a cell taken in the order of the sorted
    texts, and columns of 8 and 16, or all together, which would hold more
    so and list the rows; a column of IncrementalStMan, which the raw fill
    does not read, lists them too: the same answers."""
    rng = np.random.default_rng(SEED + 7)
    n = 5000
    pool = ["", "a", "ab", "b", "obs/x", "obs/xy", "\u00e9t\u00e9"]
    texts = [pool[i] for i in rng.integers(0, len(pool), n)]
    cols = {"b": rng.random(n) < 0.5, "u": rng.integers(0, 256, n).astype(np.uint8),
            "h": rng.integers(-300, 300, n).astype(np.int16), "d": rng.normal(size=n),
            "c": rng.normal(size=n) + 1j * rng.normal(size=n), "L": rng.integers(-2**62, 2**62, n)}
    samples = {"b": True, "u": np.uint8(0), "h": np.int16(0), "d": 0.0, "c": 0j, "L": np.int64(0)}
    descs = [tables.makescacoldesc("s", "")] + [tables.makescacoldesc(k, v) for k, v in samples.items()]
    if with_ism:
        cols["m"] = rng.integers(0, 9, n).astype(np.int32)
        descs.append(tables.makescacoldesc("m", 0, datamanagertype="IncrementalStMan"))
    path = str(tmp_path / "t")
    with tables.table(path, tables.maketabdesc(descs), nrow=n) as t:
        t.putcol("s", texts)
        for name, values in cols.items():
            t.putcol(name, values)
    rows = sorted(range(n), key=lambda r: int(cols["h"][r]))
    rows.sort(key=lambda r: texts[r].encode(), reverse=True)
    rows = rows[3:3 + 4000]
    t = tables.table(path)
    for names in [[name] for name in cols] + [list(cols)]:
        r = tables.taql(f"SELECT {', '.join(names)}, s FROM $1 ORDERBY s DESC, h OFFSET 3 LIMIT 4000", [t])
        assert r.getcol("s") == [texts[k] for k in rows]
        for name in names:
            assert np.array_equal(r.getcol(name), cols[name][rows]), name


SHORT_ROWS = 1_000_000


@pytest.fixture(scope="module")
def short_text_table(tmp_path_factory):
    """k = the row number, s = texts of 4 to 20 bytes, each about twice."""
    rng = np.random.default_rng(SEED + 2)
    letters = np.frombuffer(b"abcdefghijklmnopqrstuvwxyz_", dtype=np.uint8)
    lengths = rng.integers(4, 21, SHORT_ROWS // 2)
    chars = letters[rng.integers(0, len(letters), (SHORT_ROWS // 2, 20))]
    pool = [bytes(chars[i, :lengths[i]]).decode() for i in range(SHORT_ROWS // 2)]
    texts = [pool[i] for i in rng.integers(0, len(pool), SHORT_ROWS)]
    path = str(tmp_path_factory.mktemp("short") / "t")
    desc = tables.maketabdesc([tables.makescacoldesc("k", 0), tables.makescacoldesc("s", "")])
    with tables.table(path, desc, nrow=SHORT_ROWS) as t:
        t.putcol("k", np.arange(SHORT_ROWS, dtype=np.int32))
        t.putcol("s", texts)
    return path, texts


@pytest.mark.parametrize("statement,desc", [("SELECT s FROM $1 ORDERBY s", False),
                                            ("SELECT s FROM $1 ORDERBY s DESC", True)])
def test_order_of_every_short_text_holds_little_beside_them(short_text_table, statement, desc):
    """The sort of every row by short texts holds the texts, 4 bytes a text
    where each lies and 4 its place in the order, and a buffer: the result
    is those texts in that order, and no list of the rows is made (it held
    3.4 times the texts here once, with a second list of positions to merge
    into and a second list of rows to put in order, and then 8 bytes a row
    more than this bound for a list of every row)."""
    path, texts = short_text_table
    out = run_child(path, statement)
    assert out["s"] == digest_of(sorted(texts, key=str.encode, reverse=desc))
    text_bytes = sum(map(len, texts))
    assert out["growth"] < text_bytes + 8 * SHORT_ROWS + 8 * 2**20, (out["growth"], text_bytes)


@pytest.mark.parametrize("desc", [False, True])
def test_order_of_texts_each_the_start_of_the_next(tmp_path, desc):
    """Texts of one letter repeated 1 to 200 times, most of them the
    longest: each deal of the sort's large bucket parts only the shortest
    from the rest, many deals one inside another."""
    rng = np.random.default_rng(SEED + 3)
    lengths = np.where(rng.random(70_000) < 0.9, 200, rng.integers(1, 200, 70_000))
    texts = ["a" * int(n) for n in lengths]
    path = str(tmp_path / "t")
    with tables.table(path, tables.maketabdesc([tables.makescacoldesc("s", "")]), nrow=len(texts)) as t:
        t.putcol("s", texts)
    r = tables.taql("SELECT rowid() AS r FROM $1 ORDERBY s" + (" DESC" if desc else ""), [tables.table(path)])
    assert r.getcol("r").tolist() == sorted(range(len(texts)), key=lambda k: lengths[k], reverse=desc)
