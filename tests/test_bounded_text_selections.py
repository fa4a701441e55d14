"""TaQL selections of String columns hold the selected texts once: SELECT
and SELECT ... INTO keep them in blocks as they are read a stretch of rows at
a time, and hand them to the table writer a stretch at a time.  Each case
runs in a child process that reports its peak resident growth (VmHWM after
the statement minus VmRSS before it), or that limits its own address space
(RLIMIT_AS) to less than the table; the result is then read back in full
and compared with the same selection made in Python."""
import hashlib
import json
import os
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
    r = tables.taql(statement, [t])
    out = {"growth": status("VmHWM:") - before}
    if r is not None:
        # Read back a stretch at a time: the texts as Python objects would
        # not fit the room a limited child has.
        digest = hashlib.sha256()
        out["k"] = r.getcol("k").tolist()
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
