"""End-to-end example: build a small MeasurementSet-like table, write it,
read it back, grow it in place, and look at its data managers."""
import os
import tempfile

import numpy as np

import quorvel
from quorvel import tables as tb

print(f"quorvel {quorvel.__version__}")

with tempfile.TemporaryDirectory() as tmp:
    path = os.path.join(tmp, "demo.ms")
    desc = tb.maketabdesc([
        tb.makescacoldesc("TIME", 0.0),
        tb.makescacoldesc("ANTENNA1", 0, datamanagertype="IncrementalStMan",
                          datamanagergroup="ISMData"),
        tb.makearrcoldesc("UVW", 0.0, shape=[3]),
        tb.makearrcoldesc("DATA", 0j, shape=[64, 4], valuetype="complex",
                          datamanagertype="TiledShapeStMan", datamanagergroup="TiledData"),
    ])
    nrow = 1000
    with tb.table(path, desc, nrow=nrow, _dminfo=tb.makedminfo(desc)) as t:
        t.putcol("TIME", 4.8e9 + np.arange(nrow) // 21 * 10.0)
        t.putcol("ANTENNA1", (np.arange(nrow) % 7).astype(np.int32))
        t.putcol("UVW", np.random.default_rng(1).normal(size=(nrow, 3)))
        t.putcol("DATA", (np.arange(nrow * 64 * 4) % 97).reshape(nrow, 64, 4).astype(np.complex64))
    print("files:", sorted(os.listdir(path)))

    r = tb.table(path, readonly=True)
    print(f"{r.nrows()} rows, columns {r.colnames()}")
    data = r.getcol("DATA")
    print("DATA", data.dtype, data.shape, "row 5, channel 0:", data[5, 0])
    print("TIME[:3]", r.getcol("TIME", 0, 3), "ANTENNA1[:8]", r.getcol("ANTENNA1", 0, 8))
    for key, dm in r.getdminfo().items():
        print(f"  {key}: {dm['TYPE']:<17} {dm['NAME']:<16} {dm['COLUMNS']}")

    # Writable handles of one directory share their buffered cells; a
    # read-only open flushes them first.
    w = tb.table(path, readonly=False)
    w.putcell("TIME", 0, 1.25)
    print("TIME[0] after an in-place patch:", tb.table(path, readonly=True).getcell("TIME", 0))

    # Appended rows grow the files in place on the next flush.
    size_before = os.path.getsize(os.path.join(path, "table.f2_TSM1"))
    w.addrows(100)
    w.putcol("TIME", np.full(100, 4.9e9), startrow=1000, nrow=100)
    w.flush()
    r = tb.table(path, readonly=True)
    print(f"after addrows: {r.nrows()} rows, TIME[1000] = {r.getcell('TIME', 1000)}, "
          f"DATA[1010] defaults to {r.getcell('DATA', 1010)[0, 0]}, "
          f"tile file {size_before} -> {os.path.getsize(os.path.join(path, 'table.f2_TSM1'))} bytes")

    # A MeasurementSet from the built-in schema, filled and queried with TaQL.
    ms_path = os.path.join(tmp, "schema.ms")
    ms = tb.default_ms(ms_path, tb.maketabdesc(tb.makearrcoldesc("DATA", 0j, shape=[8, 4])))
    ms.addrows(60)
    ms.putcol("ANTENNA1", (np.arange(60) % 6).astype(np.int32))
    ms.putcol("TIME", 4.8e9 + np.arange(60) * 10.0)
    ms.flush()
    print(f"default_ms: {ms.nrows()} rows, {len(ms.colnames())} columns, subtables "
          f"{sorted(os.path.basename(s) for s in ms.getsubtables())[:4]} ...")
    grouped = tb.taql("SELECT ANTENNA1, gcount() AS n, gmin(TIME) AS t0 FROM $1 "
                      "GROUPBY ANTENNA1 ORDERBY ANTENNA1", [ms])
    print("TaQL GROUPBY ANTENNA1:", grouped.getcol("ANTENNA1"), "counts", grouped.getcol("n"))
    late = ms.query("TIME > 4.8e9 + 300").sort("TIME DESC")
    print(f"query TIME > ...: {late.nrows()} rows, first TIME {late.getcell('TIME', 0)}")
    print("TaQL dates:", tb.taql("SELECT CDATETIME(MJD('2024-02-29 12:00')) AS d, "
                                 "HMS(1.0) AS h FROM $1 LIMIT 1", [ms]).getcell("d", 0))

    # ASCII export and import.
    ascii_path = os.path.join(tmp, "times.txt")
    tb.table(path, readonly=True).toascii(ascii_path, ["TIME", "ANTENNA1"])
    back = tb.tablefromascii(os.path.join(tmp, "times.tab"), ascii_path)
    print("ASCII round trip:", back.nrows(), "rows, TIME[1] =", back.getcell("TIME", 1))

    # Quantities and a sky direction seen from an observatory.
    from quorvel import quanta as qa
    from quorvel import measures as me
    print("quanta:", qa.quantity(1, "km") + qa.quantity(500, "m"),
          "|", qa.quantity("2020-01-01").get_value(), "d |", qa.quantity(90, "deg").canonical())
    m = me.measures()
    m.do_frame(m.position("WGS84", qa.quantity(-107.6184, "deg"), qa.quantity(34.0784, "deg"),
                          qa.quantity(2124, "m")))
    m.do_frame(m.epoch("UTC", qa.quantity(60000.25, "d")))
    azel = m.measure(m.direction("J2000", 1.0, 0.5), "AZEL")
    print(f"J2000 (1.0, 0.5) rad -> AZEL ({azel['m0']['value']:.6f}, {azel['m1']['value']:.6f}) rad")

    # An image table from a shape, written as FITS and read back.
    from quorvel import images
    im = images.image(os.path.join(tmp, "demo.im"), shape=[1, 1, 32, 32])
    im.putdata(np.arange(1024.0, dtype=np.float32).reshape(1, 1, 32, 32))
    fits_path = os.path.join(tmp, "demo.fits")
    im.tofits(fits_path)
    fits = images.image(fits_path)
    print(f"image {fits.shape()}, pixel (0, 0, 16, 16) -> world {fits.toworld((0, 0, 16, 16))}")

# The self-test battery.
quorvel.run_tests()
