"""A writer that does not take the table's lock for its changes (nolock, and
the user modes without a lock() call) cannot see another writer's flush in
time: when its flush finds that another writer changed the table since it
read it, the flush is refused, the other writer's rows stay, and the refused
handle keeps its own changes."""
import os
import subprocess
import sys
import textwrap

import pytest

import quorvel

tables = quorvel.tables

CHANGED = ("another writer changed the table since this handle read it; the changes buffered "
           "here are kept, not written (they could overwrite that writer's): reopen the table "
           "in a new process and make them again")

# The other writer: appends a row with a value and flushes, in a process of
# its own.
OTHER = """
import sys, quorvel
t = quorvel.tables.table(sys.argv[1], readonly=False)
t.addrows(1)
t.putcell("A", t.nrows() - 1, 555)
t.flush()
"""

WRITER = """
import subprocess, sys, quorvel
path, mode, other = sys.argv[1], sys.argv[2], sys.argv[3]
t = quorvel.tables.table(path, readonly=False, lockoptions=mode)
print("read", t.getcol("A").tolist(), flush=True)
subprocess.run([sys.executable, "-c", other, path], check=True)
n = t.nrows()
t.addrows(1)
t.putcell("A", n, 777)
t.putcell("A", 0, -1)
for attempt in range(2):
    try:
        t.flush()
        print("flushed", flush=True)
    except RuntimeError as e:
        print("refused", e, flush=True)
print("kept", t.getcol("A").tolist(), flush=True)
"""


@pytest.mark.parametrize("mode", ["nolock", "user", "usernoread"])
def test_flush_after_another_writer_appended(tmp_path, mode):
    path = tmp_path / "t.tab"
    t = tables.table(str(path), tables.maketabdesc([tables.makescacoldesc("A", 0)]), nrow=4)
    t.putcol("A", [1, 2, 3, 4])
    t.close()
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(WRITER), str(path), mode,
                           textwrap.dedent(OTHER)], env=env, text=True, capture_output=True,
                          timeout=120)
    lines = done.stdout.splitlines()
    assert done.returncode == 0, done.stderr
    assert lines[0] == "read [1, 2, 3, 4]"
    on_disk = list(tables.table(str(path), readonly=True, lockoptions="nolock").getcol("A"))
    message = f"storage error: {path}: {CHANGED}"
    # Refused at every flush, its own changes kept in the handle.
    assert lines[1:] == [f"refused {message}", f"refused {message}", "kept [-1, 2, 3, 4, 777]"]
    # The other writer's row is on disk, untouched by the refused one.
    assert on_disk == [1, 2, 3, 4, 555]
    assert done.stderr == (f"quorvel: buffered changes of {path} could not be written at exit: "
                           f"{message}\n")
