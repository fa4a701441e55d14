"""A DELETE rewrites the table with the rows that stay, and a record cell
that cannot be read goes along as its stored bytes, as every other rewrite
carries it: the statement removes its rows, the damaged cell keeps exactly
the bytes it had and still fails only its own reads, at its new row.
Random sequences of DELETEs are checked against a list model after each
statement, the table reopened each time."""
import glob
import os

import numpy as np
import pytest

import quorvel
from test_record_cells import PLACEHOLDER, UNREADABLE, record_table, replace_stored_text

tables = quorvel.tables
taql = tables.taql

DAMAGED = "damaged"


def stored_bytes(path):
    """Every data file's bytes, joined."""
    return b"".join(open(f, "rb").read() for f in sorted(glob.glob(os.path.join(path, "table.f*"))))


def damaged_table(path, nrow, at, text):
    """A table of nrow rows whose record cell at row `at` holds `text` padded
    to its stored length; every other row a record naming its row.  The
    model: per row, (x, record or DAMAGED)."""
    t = record_table(path, nrow)
    for row in range(nrow):
        t.putcell("r", row, PLACEHOLDER if row == at else {"row": row, "v": np.arange(row % 3, dtype=np.int32)})
        t.putcell("x", row, row)
        t.putcell("s", row, f"text {row}")
    t.close()
    replace_stored_text(path, text)
    padded = text.ljust(len(b'Record{"p":String(') + 2 + 400 + 2)
    assert padded in stored_bytes(path)
    return [(row, DAMAGED if row == at else {"row": row, "v": list(range(row % 3))}) for row in range(nrow)], padded


def check(path, model, padded):
    t = tables.table(path)
    assert t.nrows() == len(model)
    assert list(t.getcol("x")) == [x for x, _ in model]
    assert list(t.getcol("s")) == [f"text {x}" for x, _ in model]
    for row, (_, record) in enumerate(model):
        if record == DAMAGED:
            with pytest.raises(RuntimeError, match=f"record cell of column r in row {row} cannot be read"):
                t.getcell("r", row)
        else:
            got = t.getcell("r", row)
            assert got["row"] == record["row"] and list(got["v"]) == record["v"]
    # The damaged cell's bytes, exactly as they were stored, while it stays.
    assert (padded in stored_bytes(path)) == any(record == DAMAGED for _, record in model)
    t.close()


@pytest.mark.parametrize("text", UNREADABLE, ids=range(len(UNREADABLE)))
def test_delete_beside_a_damaged_record_cell(tmp_path, text):
    path = str(tmp_path / "t")
    model, padded = damaged_table(path, 6, 2, text)
    # Rows after it, rows before it (it moves up), then the damaged row itself.
    for condition, goes in [("x == 4", lambda x: x == 4), ("x < 2", lambda x: x < 2), ("x == 5", lambda x: x == 5)]:
        taql(f"DELETE FROM '{path}' WHERE {condition}")
        model = [m for m in model if not goes(m[0])]
        check(path, model, padded)
    taql(f"DELETE FROM '{path}' WHERE x == 2")
    check(path, [m for m in model if m[0] != 2], padded)


@pytest.mark.parametrize("seed", range(4))
def test_random_deletes_keep_the_damaged_cell_as_stored(tmp_path, seed):
    rng = np.random.default_rng(seed)
    path = str(tmp_path / "t")
    # Few rows: the stored texts then share one string bucket, where the
    # damaged text's bytes lie in one piece to be compared.
    nrow = int(rng.integers(5, 15))
    model, padded = damaged_table(path, nrow, int(rng.integers(0, nrow)), UNREADABLE[int(rng.integers(len(UNREADABLE)))])
    while len(model) > 1:
        xs = [x for x, _ in model]
        gone = set(rng.choice(xs, int(rng.integers(1, max(2, len(xs) // 3))), replace=False).tolist())
        way = int(rng.integers(3))
        if way == 0:
            taql(f"DELETE FROM '{path}' WHERE x IN ({', '.join(map(str, sorted(gone)))})")
        elif way == 1:
            # By position, through the caller's handle.
            t = tables.table(path)
            rows = [i for i, (x, _) in enumerate(model) if x in gone]
            taql(f"DELETE FROM $1 WHERE ROWID() IN ({', '.join(map(str, rows))})", [t])
            t.close()
        else:
            # The largest x values, by order and limit.
            gone = set(sorted(xs)[-len(gone):])
            taql(f"DELETE FROM '{path}' ORDERBY x DESC LIMIT {len(gone)}")
        model = [m for m in model if m[0] not in gone]
        check(path, model, padded)


def update_x(model):
    return [(x + 100 if x == 1 else x, r) for x, r in model]


def insert_copy(model):
    return model + [(1, {"row": 1, "v": [0]})]


@pytest.mark.parametrize("statement, after", [
    ("UPDATE '{p}' SET x = x + 100, s = 'text 101' WHERE x == 1", update_x),
    ("INSERT INTO '{p}' SELECT * FROM '{p}' WHERE x == 1", insert_copy),
    ("ALTER TABLE '{p}' ADD COLUMN y I4", lambda model: model),
])
def test_other_rewrites_keep_the_damaged_cell_as_stored(tmp_path, statement, after):
    path = str(tmp_path / "t")
    model, padded = damaged_table(path, 5, 3, UNREADABLE[0])
    taql(statement.format(p=path))
    check(path, after(model), padded)
