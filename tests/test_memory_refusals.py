"""A call refused for want of memory or address space says so, naming the
operation, the table and how much was asked for where that is known.  Each
case runs in a child process that limits its own address space (RLIMIT_AS)
to what it uses plus a little, then asks for more than that."""
import json
import os
import re
import shutil
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from memory_child import CHILD_PRELUDE
from quorvel import tables

CHILD = textwrap.dedent(r"""
    import json, os, resource, sys
    import numpy as np
    from quorvel import tables

    def vm_size():
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith("VmSize:"):
                    return int(line.split()[1]) * 1024

    path, text, n = sys.argv[1], sys.argv[2], int(sys.argv[3])
    t = tables.table(path, readonly=False)
    t.putcell("D", 0, 0.0)  # the store and its mapped files are made before the limit
    values = np.arange(n, dtype=np.float64)
    limit = vm_size() + 64 * 2**20
    _, hard = resource.getrlimit(resource.RLIMIT_AS)
    resource.setrlimit(resource.RLIMIT_AS, (limit, hard))
    out = {"limit": limit}
    for step in ("putcol", "getcol", "tablefromascii"):
        try:
            if step == "putcol":
                t.putcol("D", values)
            elif step == "getcol":
                t.getcol("D")
            else:
                tables.tablefromascii(path + ".imported", text)
            out[step] = None
        except MemoryError as e:
            out[step] = str(e)
        except RuntimeError as e:
            # The import's own flush refused: a failed flush is a RuntimeError.
            if step != "tablefromascii":
                raise
            out[step] = "flush: " + str(e)
    resource.setrlimit(resource.RLIMIT_AS, (hard, hard))
    out["imported_left"] = os.path.exists(path + ".imported")
    print(json.dumps(out))
""")


def test_memory_refusals_name_the_operation_and_the_table(tmp_path):
    n = 12_000_000  # 96 MB of doubles against 64 MB of room
    path = str(tmp_path / "t")
    tables.table(path, tables.maketabdesc([tables.makescacoldesc("D", 0.0)]), nrow=n).close()
    text = tmp_path / "a.txt"
    # A stretch of texts (a few tens of MB as str and buffered cells) does
    # not fit the room left.
    with open(text, "w") as f:
        f.write("S\nS\n")
        for _ in range(40):
            f.write("".join(f"{'w' * 30}{i}\n" for i in range(20000)))
    done = subprocess.run([sys.executable, "-c", CHILD, path, str(text), str(n)], capture_output=True, text=True,
                          timeout=300)
    assert done.returncode == 0, done.stderr[-2000:]
    out = json.loads(done.stdout)
    limits = f"the process may use {out['limit']} bytes of address space"
    assert out["putcol"] == (f"putcol on table {path}: not enough memory or address space (about {n * 8} bytes "
                             f"were asked for); {limits}")
    assert out["getcol"].startswith(f"getcol on table {path}: ") and out["getcol"].endswith(limits)
    assert "Unable to allocate" in out["getcol"]  # NumPy's own account of the size
    got = out["tablefromascii"]
    assert got is not None and got.endswith(limits), got
    # Refused where the room ran out: an allocation (named by the import or
    # its putcol) or the mapping of the new table's file in its flush.
    assert got.startswith((f"tablefromascii into table {path}.imported: not enough memory or address space",
                           f"putcol on table {path}.imported: not enough memory or address space")) or (
        got.startswith("flush: ") and f"{path}.imported/" in got and "not enough memory or address space" in got), got
    # A refused import leaves no table behind.
    assert not out["imported_left"]
    # Nothing was stored by the refused putcol.
    assert not tables.table(path, readonly=True).getcol("D").any()


LIMITED = CHILD_PRELUDE + textwrap.dedent(r"""
    what, path, room = sys.argv[1], sys.argv[2], int(sys.argv[3])
    t = tables.table(path, readonly=True) if what == "taql" else None
    limit = limit_room(room)
    try:
        if what == "taql":
            # Every row: the list of them is asked for at once.
            tables.taql("SELECT d FROM $1", [t])
        else:
            images.image(path)
        out = {"limit": limit, "error": None}
    except Exception as e:
        out = {"limit": limit, "type": type(e).__name__, "error": str(e)}
    print(json.dumps(out))
""")


def run_limited(what, path, room):
    done = subprocess.run([sys.executable, "-c", LIMITED, what, path, str(room)], capture_output=True, text=True,
                          timeout=300)
    assert done.returncode == 0, done.stderr[-2000:]
    return json.loads(done.stdout)


def test_taql_refusal_names_the_statement_the_table_and_the_amount(tmp_path):
    n = 6_000_000  # the row list alone asks for 48 MB against 24 MB of room
    path = str(tmp_path / "t")
    with tables.table(path, tables.maketabdesc([tables.makescacoldesc("k", 0), tables.makescacoldesc("d", 0.0)]),
                      nrow=n) as t:
        t.putcol("d", np.arange(n, dtype=np.float64))
    out = run_limited("taql", path, 24 * 2**20)
    assert out["type"] == "MemoryError", out
    assert out["error"] == (f"taql: SELECT on table {path}: not enough memory or address space (about {n * 8} bytes "
                            f"were asked for); the process may use {out['limit']} bytes of address space")


# Every main way in refused for want of memory names the operation, the
# table, how much it asked for and what the process may use.  The child
# limits only its soft limit, so that it can lift it again and show what
# the refused call left: a refused flush keeps its changes for the next.
STEPS = CHILD_PRELUDE + textwrap.dedent(r"""
    import os, re
    what, path, room = sys.argv[1], sys.argv[2], int(sys.argv[3])
    t = tables.table(path, readonly=what in ("sort", "into"))
    if what == "flush":
        t.putcol("d", -np.arange(t.nrows(), dtype=np.float64))
    _, hard = resource.getrlimit(resource.RLIMIT_AS)
    limit = status("VmSize:") + room
    resource.setrlimit(resource.RLIMIT_AS, (limit, hard))
    out = {"limit": limit}
    try:
        if what == "flush":
            t.flush()
        elif what == "sort":
            tables.taql("SELECT d FROM $1 ORDERBY d DESC", [t])
        elif what == "into":
            tables.taql(f"SELECT d, k INTO '{path}.into' FROM $1 WHERE k >= 0", [t])
        else:
            tables.taql("UPDATE $1 SET d = d + 1", [t])
        out.update(type=None, error=None)
    except Exception as e:
        out.update(type=type(e).__name__, error=str(e))
    resource.setrlimit(resource.RLIMIT_AS, (hard, hard))
    if what == "flush":
        t.flush()  # what the refused flush kept in memory
    print(json.dumps(out))
""")


@pytest.mark.parametrize("what, room_mib, kind, doing", [
    ("sort", 24, "MemoryError", "taql: SELECT on table {}"),
    ("into", 24, "MemoryError", "taql: SELECT on table {}"),
    ("update", 24, "MemoryError", "taql: UPDATE on table {}"),
    # A flush fails as every failed flush does (RuntimeError), named.
    ("flush", 1, "RuntimeError", "flush of {}"),    # a window of the data file cannot be mapped
    ("flush", 16, "RuntimeError", "flush of {}"),   # an allocation of the patch is refused
])
def test_refusals_name_the_operation_the_table_the_amount_and_the_limit(tmp_path, what, room_mib, kind, doing):
    n = 6_000_000  # 48 MB of doubles, a column of int beside
    path = str(tmp_path / "t")
    with tables.table(path, tables.maketabdesc([tables.makescacoldesc("k", 0), tables.makescacoldesc("d", 0.0)]),
                      nrow=n) as t:
        t.putcol("d", np.arange(n, dtype=np.float64))
    done = subprocess.run([sys.executable, "-c", STEPS, what, path, str(room_mib << 20)], capture_output=True,
                          text=True, timeout=300)
    assert done.returncode == 0, done.stderr[-2000:]
    out = json.loads(done.stdout)
    assert out["type"] == kind, out
    said = out["error"]
    assert said.startswith(doing.format(path) + ": "), said
    amount = re.search(r"\(about (\d+) bytes were asked for\)|to map (\d+) bytes of this file", said)
    assert amount is not None, said
    asked = int(amount.group(1) or amount.group(2))
    # Some bytes, never more than the whole column as values would take.
    assert 0 < asked <= 64 * n, said
    assert f"the process may use {out['limit']} bytes of address space" in said, said
    with tables.table(path) as t:
        want = -np.arange(n, dtype=np.float64) if what == "flush" else np.arange(n, dtype=np.float64)
        np.testing.assert_array_equal(t.getcol("d"), want)


@pytest.mark.parametrize("side", [4096, 8192])
def test_fits_file_larger_than_the_address_space_says_it_is_mapped_whole(tmp_path, side):
    """A FITS image is mapped whole: one too large for the room left names
    its size, which is what the mapping asked for."""
    path = str(tmp_path / "big.fits")
    cards = ["SIMPLE  =                    T", "BITPIX  =                  -32", "NAXIS   =                    2",
             f"NAXIS1  = {side:>20}", f"NAXIS2  = {side:>20}", "END"]
    size = 2880 + side * side * 4
    with open(path, "wb") as f:
        f.write("".join(c.ljust(80) for c in cards).ljust(2880).encode())
        f.truncate(size)  # sparse: no disk used
    out = run_limited("image", path, 16 * 2**20)
    assert out["error"] == (f"{path}: not enough memory or address space left to map this file whole ({size} bytes "
                            f"asked for); the process may use {out['limit']} bytes of address space"), out


# What a refusal for want of memory says lies in the error's kind, not in
# its words: a table whose path holds those words fails for another reason
# as it fails anywhere else, and a real refusal under such a path is still
# told as one.
WORDY = "not enough memory or address space left"


def damaged_table(base, op, damage):
    path = str(base / "t")
    with tables.table(path, tables.maketabdesc([tables.makescacoldesc("k", 0), tables.makescacoldesc("d", 0.0)]),
                      nrow=100) as t:
        t.putcol("d", np.arange(100.0))
    writer = None
    if op == "flush":
        writer = tables.table(path, readonly=False)
        writer.putcol("d", -np.arange(100.0))
    data = base / "t" / "table.f0"
    if damage == "truncated":
        os.truncate(data, 100)
    else:
        data.unlink()
        if damage == "directory":
            data.mkdir()
    try:
        if op == "flush":
            writer.flush()
        else:
            tables.taql(f"SELECT d FROM '{path}' WHERE k >= 0")
    except Exception as e:
        return path, type(e), str(e)
    finally:
        if writer is not None:
            # A new table in the directory takes the refused store's place,
            # so that it is not tried again at exit.
            shutil.rmtree(path)
            tables.table(path, tables.maketabdesc([tables.makescacoldesc("k", 0)]), nrow=1).close()
    return path, None, None


@pytest.mark.parametrize("damage", ["missing", "truncated", "directory"])
@pytest.mark.parametrize("op", ["flush", "select"])
def test_a_path_that_holds_the_words_is_no_memory_refusal(tmp_path, op, damage):
    (tmp_path / WORDY).mkdir()
    (tmp_path / "plain").mkdir()
    path, kind, said = damaged_table(tmp_path / WORDY, op, damage)
    plain, plain_kind, plain_said = damaged_table(tmp_path / "plain", op, damage)
    # The same failure where no path holds the words is the reference.
    assert plain_kind is RuntimeError, plain_said
    assert kind is RuntimeError, said
    assert said == plain_said.replace(plain, path)
    assert not said.startswith(("flush of", "taql:")), said


REFUSED_UNDER_WORDS = CHILD_PRELUDE + textwrap.dedent(r"""
    what, path = sys.argv[1], sys.argv[2]
    t = tables.table(path, readonly=False) if what == "flush" else None
    if t is not None:
        t.putcol("d", -np.arange(t.nrows(), dtype=np.float64))
    _, hard = resource.getrlimit(resource.RLIMIT_AS)
    limit = status("VmSize:") + (1 << 20)
    resource.setrlimit(resource.RLIMIT_AS, (limit, hard))
    try:
        if what == "flush":
            t.flush()
        elif what == "update":
            tables.taql(f"UPDATE '{path}' SET d = d + 1")
        else:
            tables.taql(f"SELECT d FROM '{path}' WHERE k >= 0")
        out = {"type": None, "error": None}
    except Exception as e:
        out = {"type": type(e).__name__, "error": str(e)}
    resource.setrlimit(resource.RLIMIT_AS, (hard, hard))
    if t is not None:
        t.putcol("d", np.arange(t.nrows(), dtype=np.float64))  # nothing left for the exit to flush
    print(json.dumps(out))
""")


@pytest.mark.parametrize("what, kind, doing", [("flush", "RuntimeError", "flush of {}"),
                                               ("select", "MemoryError", "taql: SELECT on table {}"),
                                               ("update", "MemoryError", "taql: UPDATE on table {}")])
def test_a_refused_mapping_under_a_path_that_holds_the_words_is_one(tmp_path, what, kind, doing):
    n = 2_000_000  # 24 MB of data file against 1 MiB of room
    (tmp_path / WORDY).mkdir()
    path = str(tmp_path / WORDY / "t")
    with tables.table(path, tables.maketabdesc([tables.makescacoldesc("k", 0), tables.makescacoldesc("d", 0.0)]),
                      nrow=n) as t:
        t.putcol("d", np.arange(n, dtype=np.float64))
    done = subprocess.run([sys.executable, "-c", REFUSED_UNDER_WORDS, what, path], capture_output=True, text=True,
                          timeout=300)
    assert done.returncode == 0, done.stderr[-2000:]
    out = json.loads(done.stdout)
    assert out["type"] == kind, out
    said = out["error"]
    assert said.startswith(doing.format(path) + ": "), said
    # A mapping of the data file or an allocation, whichever the room ran
    # out at first: either is told as a refusal for want of memory.
    assert re.search(rf"{re.escape(path)}/table\.f0: not enough memory or address space "
                     r"(to map \d+ bytes of this file|left to map this file whole)"
                     r"|: not enough memory or address space \(about \d+ bytes were asked for\)", said), said
    with tables.table(path) as t:
        np.testing.assert_array_equal(t.getcol("d"), np.arange(n, dtype=np.float64))
