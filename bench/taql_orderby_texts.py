"""ORDERBY of many short texts in TaQL against NumPy's stable argsort of
the same texts, in the same run, and the memory the statement holds.

    python bench/taql_orderby_texts.py [directory] [rows]

The table (20,000,000 rows by default) has s, texts of 4 to 28 bytes made
by `makescacoldesc` on the default manager, and k, Int (the row number
modulo 1000), filled with `putcol` in chunks.  The texts come from a pool
of a quarter as many distinct ones, so that each appears about four times;
a third of the pool starts with the same 8 bytes, a few hold non-ASCII
letters.  NumPy's counterpart is `np.argsort(texts, kind="stable")` of the
column as `getcol` reads it, made a NumPy array of str (reversed per tie
run for DESC; by `np.lexsort` for two keys); for `ORDERBY k`, which
scatters the texts, NumPy's stable argsort of k and the texts taken in
that order.  Each statement is timed as
the median of five runs after a warm-up, and its result's texts and k
compared with NumPy's order.  Memory: in a child process of its own, the
peak resident growth (VmHWM) of the statement, against the texts' UTF-8
bytes.
"""
import json
import os
import subprocess
import sys
import tempfile

import numpy as np

import quorvel
from taql_array_reductions import RUNS, timed  # the median of RUNS runs after a warm-up

tables = quorvel.tables
taql = tables.taql
CHUNK = 1_000_000


def make_texts(rows, rng):
    distinct = max(1, rows // 4)
    alphabet = np.frombuffer(b"abcdefghijklmnopqrstuvwxyz0123456789_", dtype=np.uint8)
    lengths = rng.integers(4, 29, distinct)
    letters = alphabet[rng.integers(0, len(alphabet), (distinct, 28))]
    letters[: distinct // 3, :8] = np.frombuffer(b"field_00", dtype=np.uint8)
    pool = [bytes(letters[i, :lengths[i]]).decode() for i in range(distinct)]
    for i in rng.integers(0, distinct, distinct // 100):
        pool[i] = pool[i][:-2] + "\u00e9"  # two bytes of UTF-8
    picks = rng.integers(0, distinct, rows)
    return [pool[i] for i in picks]


def build(root, rows):
    path = os.path.join(root, "texts")
    rng = np.random.default_rng(2020)
    texts = make_texts(rows, rng)
    desc = tables.maketabdesc([tables.makescacoldesc("s", ""), tables.makescacoldesc("k", 0)])
    t = tables.table(path, desc, nrow=rows)
    for first in range(0, rows, CHUNK):
        n = min(CHUNK, rows - first)
        t.putcol("s", texts[first:first + n], first, n)
        t.putcol("k", (np.arange(first, first + n) % 1000).astype(np.int32), first, n)
    t.flush()
    t.close()
    return path, sum(len(s.encode()) for s in texts)


MEMORY_CHILD = r"""
import json, sys
import quorvel

def hwm(key="VmHWM:"):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(key):
                return int(line.split()[1]) * 1024

t = quorvel.tables.table(sys.argv[1], readonly=True)
before = hwm("VmRSS:")
r = quorvel.tables.taql(sys.argv[2], [t])
print(json.dumps({"grown": hwm() - before, "rows": r.nrows()}))
"""


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else None
    rows = int(sys.argv[2]) if len(sys.argv) > 2 else 20_000_000
    with tempfile.TemporaryDirectory(dir=root) as tmp:
        path, text_bytes = build(tmp, rows)
        t = tables.table(path, readonly=True)
        texts = np.array(t.getcol("s"))
        k = t.getcol("k")
        print(f"{rows} rows, {text_bytes / 1e6:.0f} MB of texts ({texts.dtype}), default manager; "
              f"median of {RUNS} runs after a warm-up")
        base, order = timed(lambda: np.argsort(texts, kind="stable"))
        # DESC keeps tied rows in their order: a stable sort of the texts'
        # ranks reversed.
        rank = np.unique(texts, return_inverse=True)[1].reshape(-1)
        desc = np.argsort(-rank, kind="stable")
        two_base, two = timed(lambda: np.lexsort((k, texts)))
        # The texts in the order of another column (k repeats every 1000
        # rows, so its order scatters the texts over the table): NumPy sorts
        # k and takes the texts in that order.
        by_k = np.argsort(k, kind="stable")
        take_base, _ = timed(lambda: texts[np.argsort(k, kind="stable")])
        cases = [("SELECT s FROM $1 ORDERBY s", order, base, "argsort"),
                 ("SELECT s, k FROM $1 ORDERBY s", order, base, "argsort"),
                 ("SELECT s, k FROM $1 ORDERBY s DESC", desc, base, "argsort"),
                 ("SELECT s, k FROM $1 ORDERBY s, k", two, two_base, "lexsort"),
                 ("SELECT s, k FROM $1 ORDERBY k", by_k, take_base, "take")]
        for statement, want, numpy_time, how in cases:
            ours, r = timed(lambda: taql(statement, [t]))
            same = np.array_equal(np.array(r.getcol("s")), texts[want])
            if "k" in r.colnames():
                same = same and np.array_equal(r.getcol("k"), k[want])
            del r
            out = json.loads(subprocess.run([sys.executable, "-c", MEMORY_CHILD, path, statement], check=True,
                                            capture_output=True, text=True).stdout)
            print(f"{statement:36s} {ours:6.2f} s, NumPy {how} {numpy_time:6.2f} s, ratio {ours / numpy_time:5.2f}; "
                  f"peak growth {out['grown'] / 1e6:6.0f} MB = {out['grown'] / text_bytes:4.2f}x the texts  "
                  f"{'same order' if same else 'ORDER DIFFERS'}", flush=True)
    print(f"(cores: {os.cpu_count()}, load average: {os.getloadavg()[0]:.1f})")


if __name__ == "__main__":
    main()
