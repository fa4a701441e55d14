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
from test_ctrl_c_at_wait_start import run_watched

CHILD = r'''
import os, random, sys, threading, time
import quorvel
tb = quorvel.tables
tmp, rounds, seed = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
rng = random.Random(seed)
desc = tb.maketabdesc([tb.makescacoldesc("A", 0), tb.makescacoldesc("B", 0)])
tally = {"ok": 0, "refused": 0}
ways = ["tabledelete", "DROPTABLE", "rename"]
for rnd in range(rounds):
    path = os.path.join(tmp, "t%d.tab" % (rnd % 3))
    tb.table(path, desc, nrow=4).close()
    way = ways[rnd % len(ways)]
    stop = threading.Event()
    done = {"update": 0, "insert": 0, "put": 0}
    refusals = []
    lock = threading.Lock()

    def keep_writing(kind, write):
        while not stop.is_set():
            try:
                write()
            except RuntimeError as e:
                with lock:
                    refusals.append(str(e))
            else:
                with lock:
                    done[kind] += 1

    def put():
        t = tb.table(path, readonly=False)
        t.putcell("B", 0, t.getcell("B", 0) + 1)
        t.flush()
        t.close()

    writes = [("update", lambda: tb.taql("UPDATE %s SET A = A + 1" % path)),
              ("update", lambda: tb.taql("UPDATE %s SET A = A + 1" % path)),
              ("insert", lambda: tb.taql("INSERT INTO %s (B) SELECT B FROM %s LIMIT 1" % (path, path))),
              ("put", put)]
    workers = [threading.Thread(target=keep_writing, args=w) for w in writes]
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
print("rounds", rounds, "writes", tally["ok"], "refused", tally["refused"], "nothing left at the path")
print("OK", flush=True)
'''

ROUNDS = 60


def test_deletes_and_renames_racing_writers_leave_nothing_at_the_path(tmp_path):
    seed, lines = run_watched(CHILD, tmp_path, ROUNDS, hang="a writer or a delete hangs")
    print("seed", seed, lines[-2])
