"""Image copies (saveas, tofits) and ASCII imports in bounded memory: each
runs in a child process that reports the growth of its peak resident size
(VmHWM after minus VmRSS before) while it copies data several times larger
than the bound."""
import json
import subprocess
import sys
import textwrap

import numpy as np
import pytest
from astropy.io import fits

from quorvel import images, tables

CHILD = textwrap.dedent(r"""
    import json, sys, time
    import numpy as np
    from quorvel import images, tables

    def status(key):
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith(key):
                    return int(line.split()[1]) * 1024

    step, src, dst = sys.argv[1], sys.argv[2], sys.argv[3]
    if step == "image":
        shape = json.loads(sys.argv[4])
        plane = np.arange(shape[-2] * shape[-1], dtype=np.float32).reshape(shape[-2:])
        data = np.empty(shape, np.float32)
        data[...] = plane
        data += np.arange(shape[0], dtype=np.float32).reshape([shape[0]] + [1] * (len(shape) - 1))
        images.image(src, shape=shape).putdata(data)
        sys.exit(0)
    if step == "table-image":
        # An image table whose raster column is of another type than Float,
        # or holds cells of any shape: the keywords of a new image, the
        # raster written as a cell.
        import os
        shape, dtype, fixed, *manager = json.loads(sys.argv[4])
        images.image(dst, shape=[1] * len(shape))
        keywords = {k: v for k, v in tables.table(dst).getkeywords().items() if k != "logtable"}
        valuetype = {"int16": "short", "complex128": "dcomplex"}.get(dtype, np.dtype(dtype).name.rstrip("0123456789"))
        col = tables.makearrcoldesc("map", np.dtype(dtype).type(0), valuetype=valuetype,
                                    datamanagertype=manager[0] if manager else "TiledShapeStMan",
                                    **({"shape": shape} if fixed else {"ndim": len(shape)}))
        t = tables.table(src, tables.maketabdesc([col]), nrow=1)
        t.putkeywords(keywords)
        t.putcell("map", 0, (np.arange(int(np.prod(shape))) % 1000003 - 500000).astype(dtype).reshape(shape))
        t.close()
        with open(os.path.join(src, "table.info"), "w") as f:
            f.write("Type = Image\nSubType = \n\n")
        sys.exit(0)
    if step == "text":
        rows = 20000
        r = np.arange(rows)
        block = "".join(f"{i} {i / 7!r} {i % 1000 / 8} {i * 3} {i * 3} {-i / 3!r}\n" for i in r.tolist())
        with open(src, "w") as f:
            f.write("I D R L X\nI D R I X\n")
            for _ in range(int(sys.argv[4])):
                f.write(block)
        sys.exit(0)
    if step == "texts":
        # Texts of 4 to 40 bytes, most of them in string buckets, alone or
        # between numbers.
        rows = 20000
        alone = sys.argv[5] == "S"
        block = "".join(f"{'t' * (i % 37)}{i}\n" if alone else f"{i} {'t' * (i % 37)}{i} {i / 7!r}\n"
                        for i in range(rows))
        with open(src, "w") as f:
            f.write("S\nS\n" if alone else "I S D\nI S D\n")
            for _ in range(int(sys.argv[4])):
                f.write(block)
        sys.exit(0)
    opened = images.image(src) if step != "ascii" else None
    if len(sys.argv) > 4 and step in ("saveas", "tofits"):
        # An address-space limit that leaves room for less than the raster.
        import resource
        hard = resource.getrlimit(resource.RLIMIT_AS)[1]
        resource.setrlimit(resource.RLIMIT_AS, (status("VmSize:") + int(sys.argv[4]), hard))
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")  # the peak so far (an open that read the raster) is not the copy's
    before = status("VmRSS:")
    start = time.perf_counter()
    error = None
    try:
        if step == "saveas":
            opened.saveas(dst)
        elif step == "tofits":
            opened.tofits(dst)
        else:
            tables.tablefromascii(dst, src).close()
    except RuntimeError as e:
        error = str(e)
    print(json.dumps({"growth": status("VmHWM:") - before, "seconds": time.perf_counter() - start,
                      "error": error}))
""")

MB = 1 << 20


def run(*args, refused=False):
    done = subprocess.run([sys.executable, "-c", CHILD, *map(str, args)], capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr[-2000:]
    got = json.loads(done.stdout) if done.stdout else None
    if got is not None:
        assert (got["error"] is not None) == refused, got["error"]
    return got


def test_image_copies_stay_within_a_memory_bound(tmp_path):
    # 96 MiB of pixels; holding the raster once would pass the bound.
    shape = [6, 2048, 2048]
    src, table_copy, fits_copy = tmp_path / "a.im", tmp_path / "b.im", tmp_path / "a.fits"
    run("image", src, "-", json.dumps(shape))
    for step, frm, to in [("saveas", src, table_copy), ("tofits", src, fits_copy),
                          ("tofits", fits_copy, tmp_path / "b.fits"), ("saveas", fits_copy, tmp_path / "c.im")]:
        growth = run(step, frm, to)["growth"]
        assert growth < 48 * MB, (step, frm.name, growth)
    want_plane = np.arange(2048 * 2048, dtype=np.float32).reshape(2048, 2048)
    for copy in (table_copy, tmp_path / "c.im"):
        got = images.image(str(copy)).getdata()
        for k in (0, 5):
            assert np.array_equal(got[k], want_plane + k), (copy.name, k)
    for copy in (fits_copy, tmp_path / "b.fits"):
        with fits.open(copy) as hdul:
            assert hdul[0].header["BITPIX"] == -32 and np.array_equal(hdul[0].data[5], want_plane + 5)


def test_image_copies_pass_under_an_address_space_limit_below_the_raster(tmp_path):
    # 96 MiB of pixels, each copy given 64 MiB of address space beyond what
    # the process holds when it starts copying.
    shape = [6, 2048, 2048]
    src, table_copy, fits_copy = tmp_path / "a.im", tmp_path / "b.im", tmp_path / "a.fits"
    run("image", src, "-", json.dumps(shape))
    room = 64 * MB
    for step, frm, to in [("tofits", src, fits_copy), ("saveas", src, table_copy),
                          ("tofits", fits_copy, tmp_path / "b.fits")]:
        run(step, frm, to, room)
    want = np.arange(2048 * 2048, dtype=np.float32).reshape(2048, 2048)
    got = images.image(str(table_copy)).getdata()
    assert all(np.array_equal(got[k], want + k) for k in range(6))
    for copy in (fits_copy, tmp_path / "b.fits"):
        with fits.open(copy) as hdul:
            assert all(np.array_equal(hdul[0].data[k], want + k) for k in range(6)), copy.name


def imported_within(tmp_path, min_text, bound, kind, *args):
    """Writes a text file of `kind` in a child, imports it in another and
    checks the import's peak growth against `bound`; the table made."""
    text, out = tmp_path / "a.txt", tmp_path / "t"
    run(kind, text, "-", *args)
    assert text.stat().st_size > min_text
    growth = run("ascii", text, out)["growth"]
    assert growth < bound, growth
    return tables.table(str(out), readonly=True)


def test_ascii_import_stays_within_a_memory_bound(tmp_path):
    # About 65 MB of text; holding it once would pass the bound.
    repeats, rows = 60, 20000
    t = imported_within(tmp_path, 60e6, 48 * MB, "text", repeats)
    assert t.nrows() == rows * repeats
    for start in (0, rows * 13 + 5, rows * repeats - 3):
        i = np.arange(start, start + 3) % rows
        assert np.array_equal(t.getcol("I", start, 3), i)
        assert np.array_equal(t.getcol("D", start, 3), i / 7)
        assert np.array_equal(t.getcol("R", start, 3), (i % 1000 / 8).astype(np.float32))
        assert np.array_equal(t.getcol("L", start, 3), i * 3)
        assert np.array_equal(t.getcol("X", start, 3), i * 3 - 1j * (i / 3))


# Rasters the copy converts on the way (integers to Float) or reads box by
# box from cells that may differ in shape: a few hundred MB each.
@pytest.mark.parametrize("dtype, fixed", [("int32", True), ("float32", False), ("int16", False)],
                         ids=["int-fixed", "float-any-shape", "short-any-shape"])
def test_saveas_of_other_rasters_stays_within_a_memory_bound(tmp_path, dtype, fixed):
    shape = [4, 4096, 4096]
    src, dst = tmp_path / "a.im", tmp_path / "b.im"
    run("table-image", src, tmp_path / "keywords.im", json.dumps([shape, dtype, fixed]))
    assert images.image(str(src)).getdata().dtype == np.dtype(dtype)
    growth = run("saveas", src, dst)["growth"]
    assert growth < 64 * MB, growth
    got = images.image(str(dst)).getdata()
    assert got.dtype == np.float32 and got.shape == tuple(shape)
    want = (np.arange(got.size) % 1000003 - 500000).astype(dtype).astype(np.float32).reshape(shape)
    assert np.array_equal(got, want)
    if dtype == "float32":  # FITS takes the real rasters only
        growth = run("tofits", src, tmp_path / "a.fits")["growth"]
        assert growth < 64 * MB, growth
        with fits.open(tmp_path / "a.fits") as hdul:
            assert hdul[0].header["BITPIX"] == -32 and np.array_equal(hdul[0].data, want)


@pytest.mark.parametrize("dtype, name, manager", [("complex64", "Complex", "TiledShapeStMan"),
                                                  ("complex128", "DComplex", "TiledShapeStMan"),
                                                  ("complex64", "Complex", "StandardStMan")])
def test_saveas_of_a_complex_raster_is_refused_before_it_is_read(tmp_path, dtype, name, manager):
    # 256 MB of complex pixels, which the new image's Float cannot hold: the
    # copy is refused without reading them, and the image table already at
    # the target is left as it was.
    shape = [2 * 8 // np.dtype(dtype).itemsize, 4096, 4096]
    src, dst = tmp_path / "a.im", tmp_path / "keywords.im"
    run("table-image", src, dst, json.dumps([shape, dtype, True, manager]))
    assert tables.table(str(src)).getcoldesc("map")["dataManagerType"] == manager
    images.image(str(dst)).putdata(np.full([1, 1, 1], 7.0))
    assert images.image(str(src)).getdata()[-1, -1, -1] == (np.prod(shape) - 1) % 1000003 - 500000
    got = run("saveas", src, dst, refused=True)
    assert got["error"] == f"saveas {dst}: invalid data type Array<{name}> for an image that stores Float"
    assert got["growth"] < 32 * MB, got["growth"]
    kept = images.image(str(dst)).getdata()
    assert kept.dtype == np.float32 and kept.tolist() == [[[7.0]]]


@pytest.mark.parametrize("columns", ["I S D", "S"])
def test_ascii_import_of_texts_stays_within_a_memory_bound(tmp_path, columns):
    # 2.4M strings in 25 or 35 MB of text; each stretch's texts are appended
    # after the stored ones, not stored again with them.
    # A stretch's texts cost 40 to 70 MB as str and buffered cells; all of
    # them would take more than 150 MB.
    repeats, rows = 120, 20000
    t = imported_within(tmp_path, 20e6, 96 * MB, "texts", repeats, columns)
    assert t.nrows() == rows * repeats
    got = t.getcol("S")
    want = [f"{'t' * (i % 37)}{i}" for i in range(rows)]
    for k in (0, 57, repeats - 1):
        assert got[k * rows:(k + 1) * rows] == want, k
    if columns != "S":
        assert np.array_equal(t.getcol("I", rows * 57, rows), np.arange(rows))
        assert np.array_equal(t.getcol("D", rows * 119, rows), np.arange(rows) / 7)
