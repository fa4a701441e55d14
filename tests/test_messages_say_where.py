"""Refusals say what and where, in the caller's words.

Each message names the column and row, the line and column of a text file,
the setter and what it takes, the pixel, the file that is cut short, or the
reason a conversion is not made, rather than an inner form (a flat element
number, a list of pairs, a parser's token).  Where a message hid a wrong
answer (a quantity's convert to a unit text) the answer is checked too.
"""
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import quorvel

tables = quorvel.tables
images = quorvel.images
quanta = quorvel.quanta
measures = quorvel.measures


@pytest.fixture(scope="module")
def cells(tmp_path_factory):
    """A table of a complex array column, a complex scalar column and a real
    array column, five rows."""
    path = str(tmp_path_factory.mktemp("msgs") / "t")
    t = tables.table(path, tables.maketabdesc([
        tables.makearrcoldesc("DATA", 0j, shape=[4, 2]),
        tables.makescacoldesc("S", 0j),
        tables.makearrcoldesc("A", 0.0, shape=[3]),
    ]), nrow=5)
    t.putcol("DATA", np.full((5, 4, 2), 1 + 1j))
    t.flush()
    return t


def ascii_import(tmp_path, text):
    src = tmp_path / "in.txt"
    src.write_text(text)
    return tables.tablefromascii(str(tmp_path / "a"), str(src))


def image_with(tmp_path, shape, value_at, value):
    """An image whose raster column holds Double, with `value` at pixel
    `value_at`: what a new image table (Float) may refuse to take."""
    made = str(tmp_path / "f.im")
    images.image(made, shape=list(shape))
    path = str(tmp_path / "d.im")
    t = tables.table(path, {"map": {"valueType": "double", "ndim": len(shape), "shape": list(shape)}}, 1)
    t.putkeywords({"coords": tables.table(made).getkeywords()["coords"]})
    data = np.zeros(shape)
    data[value_at] = value
    t.putcell("map", 0, data)
    t.close()
    with open(os.path.join(made, "table.info"), "rb") as f, open(os.path.join(path, "table.info"), "wb") as g:
        g.write(f.read())
    return images.image(path)


def open_cut(tmp_path, name):
    """Opens a table of 3000 rows whose data file `name` was cut to half its
    length before the open."""
    path = str(tmp_path / "cut")
    w = tables.table(path, tables.maketabdesc([tables.makearrcoldesc("A", 0.0, ndim=1)]), nrow=3000)
    for row in range(0, 3000, 7):
        w.putcell("A", row, np.arange(1.0 + row % 5))
    w.close()
    os.truncate(os.path.join(path, name), os.path.getsize(os.path.join(path, name)) // 2)
    return tables.table(path, readonly=True)


def taql(cells, text):
    return tables.taql(text, tables=[cells])


# (what is called, exception, the key words of its message)
CASES = [
    ("getcellslice past the cell", lambda t, p: t.getcellslice("A", 2, [1], [3]), RuntimeError,
     r"^column A: row 2: slice \[1\]\.\.\[3\] does not fit the cell shape \[3\]"),
    ("getcolslice blc after trc", lambda t, p: t.getcolslice("A", [2], [1], [], 1, 2), RuntimeError,
     r"^column A: row 1: slice \[2\]\.\.\[1\]"),
    ("getcolslice of too few axes", lambda t, p: t.getcolslice("DATA", [0], [1]), RuntimeError,
     r"^column DATA: row 0: .*blc has 1 and trc 1 entries for the 2 axes of the cell"),
    ("ascii type letter", lambda t, p: ascii_import(p, "A B C\nI Q D\n1 2 3.0\n"), ValueError,
     r"^ascii line 2, column B: unknown ascii type Q \(the type letters are D double"),
    ("ascii type line short", lambda t, p: ascii_import(p, "\nA B\nI\n1 2\n"), ValueError,
     r"^ascii lines 2 and 3: header/type column count mismatch \(2 names, 1 types\)$"),
    ("saveas of a pixel Float cannot hold",
     lambda t, p: image_with(p, (2, 3), (1, 2), 1e39).saveas(str(p / "s.im")), RuntimeError,
     r"^saveas .*s\.im: pixel \[1, 2\]: cannot store 1e\+39 in a Float image: outside the range of Float$"),
    ("putdata of a pixel Float cannot hold",
     lambda t, p: images.image(str(p / "n.im"), shape=[2, 3]).putdata(np.array([[0, 0, 0], [0, -1e300, 0]])),
     RuntimeError, r"^putdata: pixel \[1, 1\]: cannot store -1e\+300 in a Float image"),
    ("coordinate setter given a text",
     lambda t, p: images.image(str(p / "c.im"), shape=[2, 8, 8]).coordinates().set_referencevalue("abc"),
     TypeError, r"^set_referencevalue: value is the text 'abc'; it takes a list of one item per coordinate"),
    ("coordinate setter given a text item",
     lambda t, p: images.image(str(p / "c.im"), shape=[2, 8, 8]).coordinates().set_increment([1.0, "deg"]),
     TypeError, r"^set_increment: item 1 is the text 'deg'; an item is one number or a flat sequence"),
    ("coordinate setter given a number",
     lambda t, p: images.image(str(p / "c.im"), shape=[2, 8, 8]).coordinates().set_referencepixel(3.0),
     TypeError, r"^set_referencepixel: value is of type float, not a list; it takes a list"),
    ("amplitude of a complex array column", lambda t, p: taql(t, "SELECT amplitude(DATA) FROM $1"), RuntimeError,
     r"^TaQL error: amplitude\(DATA\): column DATA holds complex arrays, and TaQL here has no complex arrays"),
    ("abs of a complex array column", lambda t, p: taql(t, "SELECT abs(DATA) AS x FROM $1"), RuntimeError,
     r"^TaQL error: abs\(DATA\): column DATA holds complex arrays, and TaQL here has no complex arrays"),
    ("abs of a complex column", lambda t, p: taql(t, "SELECT ABS(S) AS x FROM $1"), RuntimeError,
     r"^TaQL error: ABS\(S\): column S holds complex numbers, .* AMPLITUDE, PHASE, REAL, IMAG and CONJ take"),
    ("SELECT without columns", lambda t, p: taql(t, "SELECT FROM $1"), RuntimeError,
     r"^TaQL parse error: the column list is missing after SELECT"),
    ("SELECT UNIQUE without columns", lambda t, p: taql(t, "select unique from $1 where S = 0"), RuntimeError,
     r"^TaQL parse error: the column list is missing after SELECT"),
    ("CREATE TABLE with ( )", lambda t, p: tables.taql(f"CREATE TABLE {p / 'p'} (A I4)"), RuntimeError,
     r"^TaQL parse error: CREATE TABLE .*p: the columns go in \[ \] here, as in CREATE TABLE .*p \[A I4, B R8\]"),
    ("GMST of a framed epoch", lambda t, p: sidereal("GMST"), RuntimeError,
     r"^conversion error: epoch UTC to GMST: sidereal times \(GMST, GAST, LAST, LMST, GMST1\) are not computed "
     r"here, whatever the frame holds \(a position set with do_frame does not help\)"),
    ("LAST of a framed epoch", lambda t, p: sidereal("last"), RuntimeError,
     r"^conversion error: epoch UTC to LAST: sidereal times"),
    ("StandardStMan file cut before the open", lambda t, p: open_cut(p, "table.f0"), RuntimeError,
     r"^storage error: .*cut/table\.f0: .*: it is cut short or damaged$"),
    ("array file cut before the open", lambda t, p: open_cut(p, "table.f0i").getvarcol("A"), RuntimeError,
     r"cut/table\.f0i: .*cut short or .*damaged"),
    ("convert to no unit", lambda t, p: quanta.quantity(5, "m").convert(5), TypeError,
     r"^convert: other must be a Quantity or a unit text such as 'km', not int$"),
    ("convert to a unit of another kind", lambda t, p: quanta.quantity(5, "m").convert("s"), RuntimeError,
     r"non-conforming|not conforming"),
]


def day(mjd):
    return quanta.quantity(mjd, "d")


def sidereal(target):
    """A UTC epoch converted to a sidereal time by a measures object whose
    frame holds a position and an epoch, both taken (do_frame returns True)."""
    m = measures.measures()
    assert m.do_frame(m.position("ITRF", *[quanta.quantity(v, "m") for v in (-1601185.4, -5041977.5, 3554875.9)]))
    assert m.do_frame(m.epoch("UTC", day(59000.5)))
    return m.measure(m.epoch("UTC", day(59000.5)), target)


@pytest.mark.parametrize("what, call, exc, match", CASES, ids=[c[0] for c in CASES])
def test_the_message_says_what_and_where(cells, tmp_path, what, call, exc, match):
    with pytest.raises(exc, match=match):
        call(cells, tmp_path)


def test_a_refused_ascii_file_or_pixel_leaves_nothing(tmp_path):
    with pytest.raises(ValueError):
        ascii_import(tmp_path, "A B\nI Q\n1 2\n")
    assert not os.path.lexists(tmp_path / "a")
    with pytest.raises(RuntimeError):
        image_with(tmp_path, (2, 2), (0, 1), -1e39).saveas(str(tmp_path / "s.im"))
    assert not os.path.lexists(tmp_path / "s.im")


@pytest.mark.parametrize("value, unit, target, want_value, want_unit", [
    (5.0, "m", "km", 0.005, "km"),
    (90.0, "deg", "rad", np.pi / 2, "rad"),
    (1.0, "d", "h", 24.0, "h"),
    (3.0, "km/s", "m/s", 3000.0, "m/s"),
])
def test_convert_takes_a_unit_text_as_a_quantity_of_that_unit(value, unit, target, want_value, want_unit):
    by_text = quanta.quantity(value, unit)
    by_text.convert(target)
    by_quantity = quanta.quantity(value, unit)
    by_quantity.convert(quanta.quantity(1.0, target))
    assert by_text.get_unit() == by_quantity.get_unit() == want_unit
    assert by_text.get_value() == by_quantity.get_value() == pytest.approx(want_value, rel=1e-15)


def test_convert_to_a_refused_unit_changes_nothing():
    q = quanta.quantity(5.0, "m")
    for target in ("s", "nosuchunit"):
        with pytest.raises(RuntimeError):
            q.convert(target)
        assert q.get_value() == 5.0 and q.get_unit() == "m"


CUT_UNDER_A_READER = textwrap.dedent("""
    import os, sys
    import numpy as np
    import quorvel
    tables = quorvel.tables
    path, kind, who = sys.argv[1], sys.argv[2], sys.argv[3]
    if kind == "tiled":
        col = tables.makearrcoldesc("A", 0.0, shape=[4], datamanagertype="TiledColumnStMan")
        values = np.arange(4 * 32000.0).reshape(32000, 4)
    else:
        col = tables.makescacoldesc("A", 0.0, datamanagertype=kind)
        values = np.arange(32000.0)
    w = tables.table(path, tables.maketabdesc([col]), nrow=32000)
    w.putcol("A", values)
    if who == "writer":
        w.flush()  # the writer's own handle reads the cut file
        r = w
    else:
        w.close()
        r = tables.table(path, readonly=True)
    assert np.array_equal(r.getcell("A", 31999), values[31999])
    name = max((n for n in os.listdir(path) if n.startswith("table.f")),
               key=lambda n: os.path.getsize(os.path.join(path, n)))
    os.truncate(os.path.join(path, name), os.path.getsize(os.path.join(path, name)) // 3)
    print(os.path.realpath(os.path.join(path, name)))
    for read in (lambda: tables.taql("SELECT max(A) AS m FROM $1", tables=[r]), lambda: r.getcol("A")):
        try:
            read()
            print("returned")
        except Exception as e:
            print(type(e).__name__, e)
""")


@pytest.mark.parametrize("kind, who", [("StandardStMan", "reader"), ("IncrementalStMan", "reader"),
                                       ("tiled", "reader"), ("StandardStMan", "writer"),
                                       ("IncrementalStMan", "writer"), ("tiled", "writer")])
def test_a_data_file_cut_under_a_reader_is_named_cut_short(tmp_path, kind, who):
    # In a child process, bounded in time: the file is cut under a mapping.
    done = subprocess.run([sys.executable, "-c", CUT_UNDER_A_READER, str(tmp_path / "t"), kind, who],
                          env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)),
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr[-3000:]
    cut, *said = done.stdout.splitlines()
    assert len(said) == 2, done.stdout
    for line in said:
        assert line.startswith(f"RuntimeError {cut}: ") and "cut short" in line, line


FLUSH_REFUSED_AT_COLLECTION = textwrap.dedent("""
    import gc, os, resource, signal, sys
    import numpy as np
    import quorvel
    tb = quorvel.tables
    path = sys.argv[1]
    tb.table(path, tb.maketabdesc([tb.makescacoldesc("A", 0.0)]), nrow=4).close()
    size = os.path.getsize(os.path.join(path, "table.f0"))
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    t = tb.table(path, readonly=False)
    t.addrows(200000)
    t.putcol("A", np.arange(200004, dtype=float))
    resource.setrlimit(resource.RLIMIT_FSIZE, (size + 4096, resource.RLIM_INFINITY))
    del t
    gc.collect()
    resource.setrlimit(resource.RLIMIT_FSIZE, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
    print("after", flush=True)
""")


def test_a_flush_refused_at_collection_says_where_it_was_ignored(tmp_path):
    # Python's own hook prints it: the first line says the exception was
    # ignored and where, the last names the table and why.
    path = tmp_path / "t.tab"
    done = subprocess.run([sys.executable, "-c", FLUSH_REFUSED_AT_COLLECTION, str(path)],
                          env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)),
                          capture_output=True, text=True, timeout=120)
    assert done.stdout.startswith("after"), done.stderr[-3000:]
    lines = done.stderr.splitlines()
    assert f"Exception ignored on the collection of a handle of table {path}:" in lines, done.stderr[-3000:]
    start = lines.index(f"Exception ignored on the collection of a handle of table {path}:")
    reported = [line for line in lines[start:] if line.startswith("RuntimeError: ")]
    assert reported and f"table {path}: its changes could not be written" in reported[0], done.stderr[-3000:]
    assert "File too large" in reported[0], done.stderr[-3000:]
