"""Writer throughput while seven auto-mode readers keep reading the table,
against the same writer alone.

    python bench/lock_fairness.py [directory] [--readers N] [--seconds S] [--held]

The writer changes one cell and flushes, over and over, in the default
(automatic) lock mode.  Each reader is a process of its own that reads a
column again and again: by default it opens the table read-only in the auto
mode for every read (each open takes a new read lock); with --held each
keeps one handle, opened with the auto mode and an inspection interval of
0, and reads through it (it gives its read lock up when it sees the writer
waiting, and takes a new one on its next read).  Prints both rates, the mean
time a change takes (it waits for the write lock) and a flush takes, and the
ratio of the rates.  The readers keep seven cores busy: on a machine with
other work the writer's flushes slow down for want of a core, which the
flush column shows apart from the wait for the lock, and which a third run
beside as many processes that only keep a core busy measures by itself.
"""
import argparse
import os
import subprocess
import sys
import tempfile
import time

import numpy as np

import quorvel

tables = quorvel.tables
ROWS = 10_000

READER = r'''
import sys, quorvel
tables = quorvel.tables
path, held = sys.argv[1], sys.argv[2] == "held"
if held:
    r = tables.table(path, readonly=True, lockoptions={"option": "auto", "interval": 0})
    read = lambda: r.getcol("A")
else:
    def read():
        r = tables.table(path, readonly=True, lockoptions="auto")
        r.getcol("A")
        r.close()
if sys.argv[2] == "spin":
    print("reading", flush=True)
    while True:
        pass
read()
print("reading", flush=True)
reads = 0
while True:
    read()
    reads += 1
'''


def writer_rate(t, seconds):
    """Changes (one cell and a flush each) per second, and the mean times in
    ms of the change (which waits for the write lock) and of the flush."""
    count = 0
    locking = flushing = 0.0
    start = time.perf_counter()
    while time.perf_counter() - start < seconds:
        began = time.perf_counter()
        t.putcell("A", count % ROWS, float(count))
        changed = time.perf_counter()
        t.flush()
        locking += changed - began
        flushing += time.perf_counter() - changed
        count += 1
    return count / (time.perf_counter() - start), 1e3 * locking / count, 1e3 * flushing / count


def run(root, nreaders, seconds, held):
    path = os.path.join(root, "t.tab")
    t = tables.table(path, tables.maketabdesc([tables.makescacoldesc("A", 0.0)]), nrow=ROWS)
    t.putcol("A", np.arange(ROWS, dtype=np.float64))
    t.flush()

    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))

    def beside(kind):
        """The writer's figures while `nreaders` processes of `kind` run."""
        others = [subprocess.Popen([sys.executable, "-c", READER, path, kind],
                                   env=env, stdout=subprocess.PIPE, text=True)
                  for _ in range(nreaders)]
        try:
            for other in others:
                assert other.stdout.readline().strip() == "reading"
            return writer_rate(t, seconds)
        finally:
            for other in others:
                other.kill()
                other.wait()

    alone = writer_rate(t, seconds)
    shared = beside("held" if held else "open")
    # The same number of processes that only keep a core busy and never
    # touch the table: how far the writer slows for want of a core alone.
    busy = beside("spin")
    style = "one handle each, interval 0" if held else "a new open per read"
    print(f"readers: {nreaders} ({style})")
    print(f"{'':<28} {'changes/s':>10} {'lock ms':>8} {'flush ms':>9}")
    for name, (rate, lock_ms, flush_ms) in [("writer alone", alone), ("writer with readers", shared),
                                            ("writer with busy processes", busy)]:
        print(f"{name:<28} {rate:>10.1f} {lock_ms:>8.2f} {flush_ms:>9.2f}")
    print(f"{'ratio (readers / alone)':<28} {shared[0] / alone[0]:>10.2f}")
    print(f"{'ratio (busy / alone)':<28} {busy[0] / alone[0]:>10.2f}")


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("directory", nargs="?")
    parser.add_argument("--readers", type=int, default=7)
    parser.add_argument("--seconds", type=float, default=5.0)
    parser.add_argument("--held", action="store_true")
    args = parser.parse_args()
    if args.directory:
        run(args.directory, args.readers, args.seconds, args.held)
    else:
        with tempfile.TemporaryDirectory() as root:
            run(root, args.readers, args.seconds, args.held)
