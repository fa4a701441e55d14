"""Corrupt table files: one changed count or a file that is not a regular
file ends in a clean error, quickly, with little memory, and no file of the
table grows."""
import json
import os
import re
import struct
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import quorvel

tables = quorvel.tables
NROW = 3

# Runs one operation on the table at argv[1] under an address-space limit a
# little above what the interpreter already uses: an allocation sized from a
# corrupt count (gigabytes) fails there instead of succeeding.
CHILD = textwrap.dedent("""
    import json, resource, sys, time
    import numpy as np
    import quorvel
    table = quorvel.tables.table
    path = sys.argv[1]
    with open("/proc/self/status") as f:
        vm = next(int(l.split()[1]) * 1024 for l in f if l.startswith("VmSize:"))
    limit = vm + (512 << 20)
    resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    rss = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    start = time.monotonic()
    try:
        exec(sys.argv[2])
        error, message = None, None
    except Exception as e:
        error, message = type(e).__name__, str(e)
    seconds = time.monotonic() - start
    grown_mb = (resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - rss) / 1024
    print(json.dumps({"error": error, "message": message, "seconds": seconds,
                      "grown_mb": grown_mb}))
""")

READ = "t = table(path, readonly=True); t.getcol('A'); t.getcol('S')"
APPEND = "t = table(path); t.addrows(1); t.flush()"


def run_child(path, operation):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    done = subprocess.run([sys.executable, "-c", CHILD, str(path), operation], env=env,
                          capture_output=True, text=True, timeout=30)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout.splitlines()[-1])


def sizes(path):
    return {name: os.lstat(path / name).st_size for name in os.listdir(path)}


@pytest.fixture
def made(tmp_path):
    """A 3-row table: an Int column A, a String column S and a Double array
    column U of shape [3], all StandardStMan."""
    path = tmp_path / "t.tab"
    desc = tables.maketabdesc([tables.makescacoldesc("A", 0), tables.makescacoldesc("S", ""),
                               tables.makearrcoldesc("U", 0.0, shape=[3])])
    with tables.table(str(path), desc, nrow=NROW) as t:
        t.putcol("A", np.arange(NROW, dtype=np.int32))
        t.putcol("S", ["a", "b", "c"])
        t.putcol("U", np.ones((NROW, 3)))
    return path


# Byte patches, at offsets that follow from the file layouts.

def bump_sync_rows(path):
    """The row count of table.lock's sync record gets 0x80 as its high byte."""
    lock = bytearray((path / "table.lock").read_bytes())
    # u32 blob length at 260; the blob: magic, object length, "sync" string,
    # version, then the row count.
    blob = 264
    assert lock[blob + 8:blob + 16] == b"\0\0\0\4sync"
    assert struct.unpack_from(">II", lock, blob + 16) == (1, NROW)
    lock[blob + 20] = 0x80
    (path / "table.lock").write_bytes(lock)
    return f"storage error: {path}: row count {0x80000000 + NROW} exceeds the {NROW} rows held by table.f0"


def bump_dat_rows(path):
    """Without a table.lock, table.dat's own row count gets 0x80 as its high byte."""
    os.remove(path / "table.lock")
    dat = bytearray((path / "table.dat").read_bytes())
    # Magic, object length, "Table" string, version 2, then the u32 row count.
    assert dat[8:17] == b"\0\0\0\5Table"
    assert struct.unpack_from(">II", dat, 17) == (2, NROW)
    dat[21] = 0x80
    (path / "table.dat").write_bytes(dat)
    return f"storage error: {path}: row count {0x80000000 + NROW} exceeds the {NROW} rows held by table.f0"


def huge_bucket_count(path):
    """The StandardStMan header claims 0x40000003 buckets."""
    data = bytearray((path / "table.f0").read_bytes())
    # Little-endian header: magic, object length, "StandardStMan", version 3,
    # endian byte, bucket size, bucket count.
    name = len("StandardStMan")
    assert data[8:12 + name] == struct.pack("<I", name) + b"StandardStMan"
    at = 12 + name + 4 + 1
    bucket_size, count = struct.unpack_from("<II", data, at)
    assert 512 + count * bucket_size <= len(data)
    struct.pack_into("<I", data, at + 4, 0x40000003)
    (path / "table.f0").write_bytes(data)
    return (f"storage error: {path / 'table.f0'}: the header's {0x40000003} buckets of "
            f"{bucket_size} bytes exceed the file's {len(data)} bytes: it is cut short or damaged")


def after_column_strings(dat, class_name, name):
    """Where a column description's u32 data type starts: after its class
    name, a u32, and the name, comment, data-manager type and group."""
    at = dat.index(class_name) - 4
    at += 4 + struct.unpack_from(">I", dat, at)[0] + 4
    strings = []
    for _ in range(4):
        n = struct.unpack_from(">I", dat, at)[0]
        strings.append(bytes(dat[at + 4:at + 4 + n]))
        at += 4 + n
    assert strings[0] == name and strings[2] == b"StandardStMan"
    return at


def huge_maxlen(path):
    """Column S's maxlen in table.dat becomes 0x7FFFFFFF."""
    dat = bytearray((path / "table.dat").read_bytes())
    # u32 data type, option and ndim, then maxlen.
    at = after_column_strings(dat, b"ScalarColumnDesc<String", b"S") + 12
    assert struct.unpack_from(">i", dat, at)[0] == 0
    struct.pack_into(">i", dat, at, 0x7FFFFFFF)
    (path / "table.dat").write_bytes(dat)
    return re.compile(re.escape(f"storage error: {path}: maxlen {0x7FFFFFFF} of column S exceeds the ")
                      + r"\d+" + re.escape(" bytes a cell of table.f0 can hold"))


def big_fixed_shape(path):
    """Column U's fixed shape in its description becomes [0x800003]; the
    column set keeps [3]."""
    dat = bytearray((path / "table.dat").read_bytes())
    # u32 data type, option and ndim, then the shape as an "IPosition"
    # object: u32 length, "IPosition", u32 version, u32 count, the axes.
    at = after_column_strings(dat, b"ArrayColumnDesc<double", b"U") + 12
    assert dat[at + 4:at + 17] == b"\0\0\0\x09IPosition"
    at += 17 + 4
    assert struct.unpack_from(">Ii", dat, at) == (1, 3)
    dat[at + 5] = 0x80
    (path / "table.dat").write_bytes(dat)
    return (f"storage error: {path}: column U has the fixed shape [{0x800003}] in its "
            "description but [3] in the column set")


def replaced(name, make):
    """The file `name` replaced by what `make(path)` puts there."""
    def patch(path):
        os.remove(path / name)
        make(path / name)
        if name == "table.dat":
            return f"{path / name}: not a regular file"
        return f"storage error: {path / name}: not a regular file"
    return patch


def to_dev_zero(path):
    os.symlink("/dev/zero", path)


@pytest.mark.parametrize("patch, operation", [
    (bump_sync_rows, READ),
    (bump_sync_rows, APPEND),
    (bump_dat_rows, READ),
    (huge_bucket_count, APPEND),
    (huge_maxlen, READ),
    (huge_maxlen, APPEND),
    (big_fixed_shape, APPEND),
    (replaced("table.dat", os.mkfifo), READ),
    (replaced("table.f0", os.mkfifo), READ),
    (replaced("table.f0", to_dev_zero), READ),
    (replaced("table.dat", to_dev_zero), READ),
], ids=["sync-rows-read", "sync-rows-append", "dat-rows-read", "bucket-count-append", "maxlen-read",
        "maxlen-append", "fixed-shape-append", "fifo-table.dat", "fifo-data-file", "dev-zero-data-file",
        "dev-zero-table.dat"])
def test_corrupt_file_ends_in_a_clean_error(made, patch, operation):
    expected = patch(made)
    before = sizes(made)
    got = run_child(made, operation)
    assert got["error"] == "RuntimeError"
    if isinstance(expected, str):
        assert got["message"] == expected
    else:
        assert expected.fullmatch(got["message"]), got["message"]
    assert got["seconds"] < 1
    assert got["grown_mb"] < 100
    assert sizes(made) == before


@pytest.mark.parametrize("column", [
    tables.makescacoldesc("A", 0, datamanagertype="IncrementalStMan"),
    tables.makearrcoldesc("A", 0.0, shape=[2], datamanagertype="TiledColumnStMan"),
], ids=["IncrementalStMan", "TiledColumnStMan"])
def test_sync_rows_past_every_manager_are_refused(tmp_path, column):
    """The row count is held against each manager's own record of its rows."""
    path = tmp_path / "t.tab"
    desc = tables.maketabdesc([column])
    tables.table(str(path), desc, nrow=NROW, _dminfo=tables.makedminfo(desc)).close()
    expected = bump_sync_rows(path)
    before = sizes(path)
    got = run_child(path, "table(path, readonly=True).getcol('A')")
    assert (got["error"], got["message"]) == ("RuntimeError", expected)
    assert got["seconds"] < 1 and got["grown_mb"] < 100
    assert sizes(path) == before


def test_lock_file_on_dev_zero_reads_as_no_sync_record(made):
    """A table.lock that is no regular file holds no row count: table.dat's is used."""
    os.remove(made / "table.lock")
    to_dev_zero(made / "table.lock")
    got = run_child(made, "assert table(path, readonly=True).getcol('A').tolist() == [0, 1, 2]")
    assert got["error"] is None, got["message"]
    assert got["seconds"] < 1 and got["grown_mb"] < 100


@pytest.mark.parametrize("manager", ["StandardStMan", "IncrementalStMan"])
def test_rewrite_failure_names_the_table_path(tmp_path, manager):
    # The rewrite after removerows reads the stored files through the
    # flush's own handle on the directory; a bad data file found there is
    # reported at the path the user gave, and the flush keeps the removal.
    path = str(tmp_path / "t.tab")
    desc = tables.maketabdesc([tables.makescacoldesc("x", 0.0, datamanagertype=manager)])
    values = np.arange(1000.0)
    with tables.table(path, desc, nrow=values.size) as t:
        t.putcol("x", values)
    data = os.path.join(path, "table.f0")
    t = tables.table(path, readonly=False)
    try:
        t.removerows([3, 5])
        os.rename(data, data + ".kept")
        os.mkdir(data)
        with pytest.raises(RuntimeError) as raised:
            t.flush()
        message = str(raised.value)
        assert os.path.join(path, "table.f0") in message
        assert "/proc/" not in message
        os.rmdir(data)
        os.rename(data + ".kept", data)
        t.flush()
    finally:
        t.close()
    with tables.table(path) as t:
        np.testing.assert_array_equal(t.getcol("x"), np.delete(values, [3, 5]))
