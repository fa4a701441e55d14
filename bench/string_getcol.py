"""Time getcol of a 1M-row String column (makescacoldesc's default manager,
StandardStMan) against ndarray(U).tolist() of the same texts, alternately
in one run: short texts (kept inline in the cells) and texts of 20 bytes
(kept in the string buckets).

    python bench/string_getcol.py [directory] [rounds]

Each round times quorvel and NumPy once each, one after the other; printed
are the median ratio over the rounds and its range, and the median times.
The target: at most 1.5x ndarray(U).tolist().
"""
import os
import statistics
import sys
import tempfile
import time

import numpy as np

import quorvel

tables = quorvel.tables

ROWS = 1_000_000
CASES = [
    ("short texts (inline)", lambda i: f"s{i}"),
    ("20-byte texts (string buckets)", lambda i: f"source-{i:08d}-name"),
]


def clock(fn):
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


def run(root, count):
    print(f"{'getcol of 1M texts':<34} {'ratio':>6} {'range':^13} {'ours ms':>9} {'tolist ms':>9}")
    for index, (label, text) in enumerate(CASES):
        texts = [text(i) for i in range(ROWS)]
        path = os.path.join(root, f"s{index}")
        if not os.path.exists(path):
            with tables.table(path, tables.maketabdesc([tables.makescacoldesc("S", "")]), nrow=ROWS) as w:
                w.putcol("S", texts)
        t = tables.table(path, readonly=True)
        assert t.getcol("S") == texts
        strings = np.array(texts)
        a, b = [], []
        for _ in range(count):
            a.append(clock(lambda: t.getcol("S")))
            b.append(clock(strings.tolist))
        ratios = [x / y for x, y in zip(a, b)]
        ratio = statistics.median(ratios)
        print(f"{label:<34} {ratio:>6.2f} {min(ratios):>6.2f}-{max(ratios):<6.2f} "
              f"{statistics.median(a) * 1e3:>9.1f} {statistics.median(b) * 1e3:>9.1f}"
              f"  {'ok' if ratio <= 1.5 else 'SLOW'}", flush=True)
    print(f"(cores: {os.cpu_count()}, load average: {os.getloadavg()[0]:.1f})")


def main():
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 15
    if len(sys.argv) > 1:
        os.makedirs(sys.argv[1], exist_ok=True)
        run(sys.argv[1], count)
        return
    with tempfile.TemporaryDirectory() as root:
        run(root, count)


if __name__ == "__main__":
    main()
