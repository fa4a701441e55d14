"""A table deleted or renamed while statements and writers of the process
are at work on it stays deleted: nothing makes its directory again (not
even one holding only table.lock).  Only a creation makes a directory.

Each round, threads write the table by path (UPDATE, INSERT) and through
a writable handle (of another column), while the main thread deletes it (tabledelete or
DROPTABLE) or renames it away.  Against a model of the disk: afterwards
nothing is at the path; a renamed table holds every change that reported
success (each UPDATE adds 1 to every cell) and none other; a refused
statement or write names the table.  Runs in a child process under a
watchdog.
"""
import os
import subprocess
import sys

import pytest

CHILD = r'''
import os, random, sys, threading, time
import quorvel
tb = quorvel.tables
tmp, rounds, seed = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
rng = random.Random(seed)
desc = tb.maketabdesc([tb.makescacoldesc("A", 0), tb.makescacoldesc("B", 0)])
tally = {"ok": 0, "refused": 0, "left": 0}
ways = ["tabledelete", "DROPTABLE", "rename"]
for rnd in range(rounds):
    path = os.path.join(tmp, "t%d.tab" % (rnd % 3))
    tb.table(path, desc, nrow=4).close()
    way = ways[rnd % len(ways)]
    stop = threading.Event()
    done = {"update": 0, "insert": 0, "put": 0}
    refusals = []
    lock = threading.Lock()

    def refused(e):
        with lock:
            refusals.append(str(e))

    def update():
        while not stop.is_set():
            try:
                tb.taql("UPDATE %s SET A = A + 1" % path)
            except RuntimeError as e:
                refused(e)
            else:
                with lock:
                    done["update"] += 1

    def insert():
        while not stop.is_set():
            try:
                tb.taql("INSERT INTO %s (B) SELECT B FROM %s LIMIT 1" % (path, path))
            except RuntimeError as e:
                refused(e)
            else:
                with lock:
                    done["insert"] += 1

    def put():
        while not stop.is_set():
            try:
                t = tb.table(path, readonly=False)
                t.putcell("B", 0, t.getcell("B", 0) + 1)
                t.flush()
                t.close()
            except RuntimeError as e:
                refused(e)
            else:
                with lock:
                    done["put"] += 1

    workers = [threading.Thread(target=f) for f in (update, update, insert, put)]
    for w in workers:
        w.start()
    time.sleep(rng.uniform(0.005, 0.05))
    moved = path + ".moved"
    if way == "tabledelete":
        tb.tabledelete(path)
    elif way == "DROPTABLE":
        tb.taql("DROPTABLE %s" % path)
    else:
        os.rename(path, moved)
    time.sleep(rng.uniform(0.0, 0.05))  # the writers go on meeting the table's absence
    stop.set()
    for w in workers:
        w.join(30)
        assert not w.is_alive(), "a writer hangs"
    if os.path.lexists(path):
        tally["left"] += 1
        raise AssertionError("round %d (%s): %s left at the path: %s" % (rnd, way, path, os.listdir(path)))
    for text in refusals:
        assert path in text, (rnd, way, text)
    if way == "rename":
        moved_table = tb.table(moved, readonly=True)
        cells = list(moved_table.getcol("A"))
        # Every UPDATE that reported success is in the table, in each of the
        # rows made with it, and no other; so is every row an INSERT added.
        assert cells[:4] == [done["update"]] * 4, (rnd, done, cells[:8])
        assert moved_table.nrows() == 4 + done["insert"], (rnd, done, moved_table.nrows())
        del moved_table
        tb.tabledelete(moved)
    tally["ok"] += sum(done.values())
    tally["refused"] += len(refusals)
print("rounds", rounds, "writes", tally["ok"], "refused", tally["refused"], "left", tally["left"])
print("OK", flush=True)
'''

ROUNDS = 60


def test_deletes_and_renames_racing_writers_leave_nothing_at_the_path(tmp_path):
    seed = int.from_bytes(os.urandom(4), "little")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    proc = subprocess.Popen([sys.executable, "-c", CHILD, str(tmp_path), str(ROUNDS), str(seed)], env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        out, err = proc.communicate(timeout=60)  # the watchdog
    except subprocess.TimeoutExpired:
        proc.kill()
        out, err = proc.communicate()
        pytest.fail(f"seed {seed}: a writer or a delete hangs; {err[-2000:]}")
    print("seed", seed, out.strip())
    assert proc.returncode == 0 and out.strip().endswith("OK"), (seed, err[-3000:])
