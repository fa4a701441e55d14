"""Texts of appended rows, flush after flush: each flush stores the new
rows' texts after the stored ones.  A random sequence of appends, with now
and then a change of a stored text or rows left at their default, against a
Python list, read back through a fresh read-only handle."""
import os
import random

import numpy as np

from quorvel import tables


def random_text(rng, bucket):
    n = rng.choice([0, 1, 8, 9, 12, rng.randrange(0, 200), rng.randrange(bucket - 20, 3 * bucket)])
    alphabet = "abcxyz é€𝄞"
    return "".join(rng.choice(alphabet) for _ in range(n))


def test_appended_texts_against_a_model(tmp_path):
    seed = int.from_bytes(os.urandom(4), "little")
    print("seed", seed)
    rng = random.Random(seed)
    path = str(tmp_path / "t")
    desc = tables.maketabdesc([tables.makescacoldesc("S", ""), tables.makescacoldesc("I", 0),
                               tables.makescacoldesc("F", "", maxlen=6)])
    t = tables.table(path, desc, nrow=0)
    model = {"S": [], "I": [], "F": []}
    bucket = 32 * (12 + 4 + 6)  # about a bucket's size: texts longer than it are continued
    for step in range(25):
        n = rng.randrange(1, 150)
        first = len(model["S"])
        t.addrows(n)
        texts = [random_text(rng, bucket) for _ in range(n)]
        short = ["".join(rng.choice("abc xyz") for _ in range(rng.randrange(7))).strip() for _ in range(n)]
        if rng.random() < 0.2:
            # Only the last rows written: the others keep the default.
            k = rng.randrange(n)
            t.putcol("S", texts[k:], startrow=first + k)
            texts[:k] = [""] * k
        else:
            t.putcol("S", texts, startrow=first)
        t.putcol("F", short, startrow=first)
        t.putcol("I", np.arange(first, first + n, dtype=np.int32), startrow=first)
        model["S"] += texts
        model["F"] += short
        model["I"] += list(range(first, first + n))
        if first > 0 and rng.random() < 0.2:
            row = rng.randrange(first)
            model["S"][row] = random_text(rng, bucket)
            t.putcell("S", row, model["S"][row])
        t.flush()
        if rng.random() < 0.3 or step == 24:
            seen = tables.table(path, readonly=True)
            assert seen.nrows() == len(model["S"]), (seed, step)
            assert seen.getcol("S") == model["S"], (seed, step)
            assert list(seen.getcol("I")) == model["I"], (seed, step)
            assert seen.getcol("F") == model["F"], (seed, step)
            seen.close()
    t.close()


def test_texts_changed_and_removed_against_a_model(tmp_path):
    """A stored text column rewritten flush after flush while some of its
    rows are changed (one by one, in ranges, by UPDATE), removed or added:
    each rewrite takes the stored texts, the changed ones over them."""
    seed = int.from_bytes(os.urandom(4), "little")
    print("seed", seed)
    rng = random.Random(seed)
    path = str(tmp_path / "t")
    desc = tables.maketabdesc([tables.makescacoldesc("S", ""), tables.makescacoldesc("I", 0)])
    bucket = 32 * (12 + 4)
    n = 3000
    model = {"S": [random_text(rng, bucket) for _ in range(n)], "I": list(range(n))}
    t = tables.table(path, desc, nrow=n)
    t.putcol("S", model["S"])
    t.putcol("I", np.arange(n, dtype=np.int32))
    t.flush()
    for step in range(20):
        for _ in range(rng.randrange(1, 4)):
            what = rng.random()
            rows = len(model["S"])
            if what < 0.3 and rows:
                for _ in range(rng.randrange(1, 50)):
                    row = rng.randrange(rows)
                    model["S"][row] = random_text(rng, bucket)
                    t.putcell("S", row, model["S"][row])
            elif what < 0.5 and rows:
                first = rng.randrange(rows)
                texts = [random_text(rng, bucket) for _ in range(rng.randrange(1, rows - first + 1))]
                t.putcol("S", texts, startrow=first)
                model["S"][first:first + len(texts)] = texts
            elif what < 0.65 and rows:
                m = rng.randrange(2, 9)
                text = random_text(rng, bucket).replace("'", "")
                tables.taql(f"UPDATE $1 SET S = '{text}' WHERE I % {m} == 1", [t])
                model["S"] = [text if i % m == 1 else x for x, i in zip(model["S"], model["I"])]
            elif what < 0.85 and rows:
                gone = sorted(rng.sample(range(rows), rng.randrange(1, min(rows, 200) + 1)))
                t.removerows(gone)
                for key in model:
                    model[key] = [x for k, x in enumerate(model[key]) if k not in set(gone)]
            else:
                k = rng.randrange(1, 100)
                first = len(model["S"])
                t.addrows(k)
                texts = [random_text(rng, bucket) for _ in range(k)]
                t.putcol("S", texts, startrow=first)
                t.putcol("I", np.arange(first + 10_000 * (step + 1), first + k + 10_000 * (step + 1), dtype=np.int32),
                         startrow=first)
                model["S"] += texts
                model["I"] += list(range(first + 10_000 * (step + 1), first + k + 10_000 * (step + 1)))
        t.flush()
        seen = tables.table(path, readonly=True)
        assert seen.getcol("S") == model["S"], (seed, step)
        assert list(seen.getcol("I")) == model["I"], (seed, step)
        seen.close()
    t.close()


def test_the_first_new_row_of_each_flush_keeps_its_text(tmp_path):
    # The first appended text of a flush is placed from a copy of the cells'
    # cursor, which must carry its own value, not the original's.
    path = str(tmp_path / "t")
    t = tables.table(path, tables.maketabdesc([tables.makescacoldesc("S", "")]), nrow=0)
    model = []
    for step in range(4):
        t.addrows(3)
        t.putcell("S", len(model), f"first{step}")
        t.putcell("S", len(model) + 1, "y" * 300)
        model += [f"first{step}", "y" * 300, ""]
        t.flush()
        assert tables.table(path, ack=False).getcol("S") == model, step
    t.close()
